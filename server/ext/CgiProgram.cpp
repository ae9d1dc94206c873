// Program associations and binary types of CGI programs.
#include "server/ext/CgiProgram.h"
#include "server/http/TextUtil.h"

namespace sorvane {
namespace {

// Works out how a CGI program is started from its path and the first bytes of its file, which the
// caller has already read. ChooseCgiCommand tries the extension, then the ELF magic, then the "#!"
// line. Only an ELF choice leaves the binary type unknown; on NT the caller fills it in with
// BinaryTypeOf before FlavourForBinaryType uses it. No state is kept between calls.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::string_view CgiExtension(std::string_view path) {
    // A dot in a folder name gives an odd result that matches no script type: "/a.b/run" yields
    // ".b/run".
    const std::size_t dot = path.rfind('.');
    return dot == std::string_view::npos ? std::string_view() : path.substr(dot);
}

std::vector<std::string> ParseInterpreterLine(std::string_view head) {
    if (head.size() < 2 || head[0] != '#' || head[1] != '!') return {};
    std::string_view line = head.substr(2);
    line = line.substr(0, line.find('\n'));
    // IsBlank does not count '\r', so left here it would end up in the last word.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    while (!line.empty() && IsBlank(line.front())) line.remove_prefix(1);
    while (!line.empty() && IsBlank(line.back())) line.remove_suffix(1);
    if (line.empty()) return {};
    std::size_t end = 0;
    while (end < line.size() && !IsBlank(line[end])) ++end;
    std::vector<std::string> words{std::string(line.substr(0, end))};
    std::string_view option = line.substr(end);
    while (!option.empty() && IsBlank(option.front())) option.remove_prefix(1);
    // The rest stays one word: "#!/usr/bin/env python -u" gives "/usr/bin/env" and "python -u".
    if (!option.empty()) words.emplace_back(option);
    return words;
}

// The literal is split because 'E' is a hex digit and would be read into the \x7f escape.
bool IsElfImage(std::string_view head) { return head.size() >= 4 && head.substr(0, 4) == "\x7f" "ELF"; }

CommandChoice ChooseCgiCommand(std::string_view physicalPath, std::string_view head, bool isNT,
                               CgiCommand& command) {
    command = CgiCommand{};
    const std::string_view extension = CgiExtension(physicalPath);
    // Tested before the bytes, so a ".bat" file that starts with "#!" still runs through /bin/sh.
    if (EqualsNoCase(extension, ".bat") || EqualsNoCase(extension, ".cmd")) {
        command.argv = {"/bin/sh", std::string(physicalPath)};
        command.binaryType = kBinary32Bit;
        command.commandInterpreter = true;
        command.batchMode = !isNT;
        return CommandChoice::Chosen;
    }
    // argv stays empty here, which ExecuteCgi takes as the physical path itself.
    if (IsElfImage(head)) return CommandChoice::Chosen;   // runs itself, type still unknown
    std::vector<std::string> interpreter = ParseInterpreterLine(head);
    if (interpreter.empty()) return CommandChoice::NoAssociation;
    command.argv = std::move(interpreter);
    command.argv.emplace_back(physicalPath);
    command.binaryType = kBinary32Bit;
    return CommandChoice::Chosen;
}

int BinaryTypeOf(std::string_view head) {
    if (IsElfImage(head) || !ParseInterpreterLine(head).empty()) return kBinary32Bit;
    return kBinaryUnknown;
}

TargetKind FlavourForBinaryType(TargetKind targetKind, int binaryType, bool isNT) {
    if (!isNT) return targetKind;
    if (binaryType == kBinaryDos || binaryType == kBinaryPif) return TargetKind::Cgi;
    if (binaryType == kBinary16Bit) return TargetKind::WinCgi;
    return targetKind;
}

}  // namespace sorvane
