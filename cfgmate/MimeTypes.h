// The MIME type table of this process: loaded at attach, reloaded on request.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace cfgmate {

// One line of the MIME type file: "extension TAB type TAB encoding", where a run of
// TABs counts as one separator and missing fields are empty.
struct MimeLine {
    std::array<char, 256> text{};      // the line without its line feed, NUL-terminated
    std::uint16_t typeStart = 0;       // first character after the first run of TABs, 0: none
    std::uint16_t encodingStart = 0;   // first character after the second run of TABs, 0: none
    std::uint16_t extensionLength = 0; // characters before the first TAB (or the whole line)

    static MimeLine FromText(std::string_view line);
    std::string_view Extension() const;
    std::string_view Type() const;
    std::string_view Encoding() const;
};

// The table, its lines in the reverse of the file's order: the file's last line is
// looked at first, so the last matching line of the file wins.
class MimeTable {
public:
    // Splits a file's contents into lines of at most 255 characters (a longer line
    // becomes several), drops the line feeds (and the carriage return of a CR LF) and
    // skips lines with no character at all.
    static MimeTable Parse(std::string_view content);

    std::size_t Size() const { return lines.size(); }
    const MimeLine& Line(std::size_t index) const { return lines[index]; }

    // The first line whose extension field is a prefix of extension, ignoring case;
    // null when none is.
    const MimeLine* Match(std::string_view extension) const;

private:
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    void BuildIndex();

    std::vector<MimeLine> lines;
    // The first line for each extension field, lower-cased: a lookup tries each prefix
    // of the extension (at most the longest field's length) instead of every line.
    std::unordered_map<std::string, std::size_t, TextHash, std::equal_to<>> firstLine;
    std::size_t longestExtension = 0;
};

// The file as the table is written: "%s\t%s\t%s\n" per entry, in the order given. A
// line that would be longer than the 255 characters the reader takes leaves out the TABs
// of its empty trailing fields.
struct MimeFileLine {
    std::string_view extension, type, encoding;
};
std::string FormatMimeFile(const std::vector<MimeFileLine>& lines);

// Replaces the file at path with content so that it holds either the old or the new
// bytes whatever happens: a temporary file in the same folder, written, flushed to disk,
// then renamed over the old one. Returns 0 or a Win32 error code; on an error the old
// file is left as it was.
std::int32_t WriteFileReplacing(const std::string& path, std::string_view content);

// Loads the table from the file named by the MIMETypes setting. RM_OK, or
// RM_ERR_MIME_NOT_FOUND when the setting is missing; a file that cannot be opened is
// not an error.
std::int32_t LoadMimeTypeList();
// Reloads the table (RM_MIME_RELOAD); called by the queue watcher.
void ReloadMimeTypeList();
// Frees the table at detach.
void FreeMimeTypeList();

}  // namespace cfgmate
