// Reads whole lines of a log file and turns them into records.
#include "logviewer/LogReader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace logvista {
namespace {

// Reads a log in large blocks and cuts it into lines, which become records in the caller's chunk.
// Read looks for line ends in the buffer and has FillFrom bring in more when it runs out; TakeLine
// then checks a line, splits it and appends it, or counts it among the problems. The position
// moves only past lines whose end has been seen, so a half-written line is read again next time.
// The buffer keeps its bytes between calls, so Reset is needed when the file behind them is
// replaced.
constexpr std::size_t kBufferSize = 1 << 20;

// The first CR or LF in [begin, end), or end.
const char* FindLineEnd(const char* begin, const char* end) {
    const std::size_t length = static_cast<std::size_t>(end - begin);
    const char* lf = static_cast<const char*>(std::memchr(begin, '\n', length));
    // The search for a CR stops at the LF; without that limit, each line of a file with plain LF
    // ends would cost a scan of the whole rest of the buffer.
    const std::size_t upTo = lf ? static_cast<std::size_t>(lf - begin) : length;
    const char* cr = static_cast<const char*>(std::memchr(begin, '\r', upTo));
    if (cr) return cr;
    return lf ? lf : end;
}

bool IsText(std::string_view line) {
    for (char c : line) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes from 0x80 up pass, as they may be UTF-8 or Latin-1; TakeLine tells these apart
        // later.
        if ((byte < 0x20 && byte != '\t') || byte == 0x7f) return false;
    }
    return true;
}

}  // namespace

void ReadProblems::Add(const ReadProblems& other) {
    tooLong += other.tooLong;
    notText += other.notText;
    notWhole += other.notWhole;
    latin1 += other.latin1;
    // A number already held wins, so problems must be added in the order of the file for it to
    // name the first line.
    if (firstLine == 0) firstLine = other.firstLine;
}

bool IsUtf8(std::string_view text) {
    const auto* at = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = at + text.size();
    while (at < end) {
        if (*at < 0x80) {
            ++at;
            continue;
        }
        int more;
        std::uint32_t code;
        // The lead byte tells how many bytes follow: 0xC3 fits this first mask, so one more is
        // due.
        if ((*at & 0xe0) == 0xc0) {
            more = 1;
            code = *at & 0x1f;
        } else if ((*at & 0xf0) == 0xe0) {
            more = 2;
            code = *at & 0x0f;
        } else if ((*at & 0xf8) == 0xf0) {
            more = 3;
            code = *at & 0x07;
        } else {
            return false;
        }
        // The sequence takes `more` + 1 bytes in all; one cut off by the end is refused before
        // anything beyond the text is read.
        if (end - at <= more) return false;
        for (int i = 1; i <= more; ++i) {
            if ((at[i] & 0xc0) != 0x80) return false;
            code = (code << 6) | (at[i] & 0x3f);
        }
        static constexpr std::uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
        // Refuses codes written longer than needed, surrogates and codes past U+10FFFF. The bytes
        // C0 80, for example, give 0, below the 0x80 that a two-byte sequence must reach.
        if (code < kLeast[more] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return false;
        at += more + 1;
    }
    return true;
}

LogReader::Fill LogReader::FillFrom(int fd, std::uint64_t offset, int& error) {
    if (buffer.size() < kBufferSize) buffer.resize(kBufferSize);
    // The buffer holds `bufferLength` bytes of the file from `bufferStart` on. An offset outside
    // that stretch discards them; one inside it moves the unread rest to the front.
    if (offset < bufferStart || offset > bufferStart + bufferLength) {
        bufferStart = offset;
        bufferLength = 0;
    } else if (offset > bufferStart) {
        const std::size_t drop = static_cast<std::size_t>(offset - bufferStart);
        std::memmove(buffer.data(), buffer.data() + drop, bufferLength - drop);
        bufferLength -= drop;
        bufferStart = offset;
    }
    // With no room left, pread would be asked for 0 bytes and return 0, which would pass for the
    // end of the file.
    if (bufferLength == buffer.size()) return Fill::Data;
    while (true) {
        const ssize_t got = ::pread(fd, buffer.data() + bufferLength, buffer.size() - bufferLength,
                                    static_cast<off_t>(bufferStart + bufferLength));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            error = errno;
            return Fill::Failed;
        }
        if (got == 0) return Fill::EndOfFile;
        bufferLength += static_cast<std::size_t>(got);
        return Fill::Data;
    }
}

void LogReader::TakeLine(std::string_view line, std::uint64_t lineNumber, RecordChunk& chunk,
                         ReadProblems& problems) {
    if (line.size() > kMaxRecordLine) {
        problems.Note(problems.tooLong, lineNumber);
        return;
    }
    if (!IsText(line)) {
        problems.Note(problems.notText, lineNumber);
        return;
    }
    LineFields fields = SplitFields(line, kind == LogKind::Combined);
    if (!IsWholeRecord(kind, fields)) {
        problems.Note(problems.notWhole, lineNumber);
        return;
    }
    if (kind == LogKind::Combined) {
        // The combined format writes a missing referer or agent as a quoted "-".
        for (int i = 0; i < fields.count; ++i) {
            if (fields.fields[i] == "-") fields.fields[i] = {};
        }
    }
    if (kind == LogKind::Debug && fields.count == 1) {
        // The start banner, shown in the third column.
        fields.fields[2] = fields.fields[0];
        // Emptied only after the copy above, or the banner would be lost.
        fields.fields[0] = fields.fields[1] = {};
        fields.count = 3;
    }
    // Judged over the whole line, so one ill-formed byte marks the record as a whole.
    const bool latin1 = !IsUtf8(line);
    if (latin1) ++problems.latin1;
    chunk.Append(std::span(fields.fields.data(), static_cast<std::size_t>(fields.count)), latin1);
}

ReadOutcome LogReader::Read(int fd, ReadPosition& position, RecordChunk& chunk, ReadProblems& problems,
                            std::size_t maxRecords) {
    ReadOutcome outcome;
    std::size_t taken = 0;
    bool skippingLongLine = false;  // the line at `position` is too long; looking for its end
    // Runs ahead of `position`, so that bytes already searched for a line's end are not searched
    // again after a refill.
    std::uint64_t scanFrom = position.offset;
    while (taken < maxRecords) {
        // Bytes of the buffer from where the search for a line's end goes on.
        if (scanFrom < bufferStart || scanFrom >= bufferStart + bufferLength) {
            // A line that may still become a record must stay in the buffer from its first byte;
            // of a too long one only the end matters, so its earlier bytes can go.
            Fill fill = FillFrom(fd, skippingLongLine ? scanFrom : position.offset, outcome.error);
            if (fill == Fill::Failed) {
                outcome.stop = ReadStop::Failed;
                return outcome;
            }
            if (fill == Fill::EndOfFile || scanFrom >= bufferStart + bufferLength) {
                outcome.stop = ReadStop::EndOfData;
                // `position` still marks the start of the unfinished line, so a later call begins
                // there again, even when the line is too long.
                outcome.unfinishedLine = skippingLongLine || bufferStart + bufferLength > position.offset;
                return outcome;
            }
        }
        const char* data = buffer.data();
        const char* scan = data + (scanFrom - bufferStart);
        const char* end = data + bufferLength;
        const char* lineEnd = FindLineEnd(scan, end);
        if (lineEnd == end) {
            scanFrom = bufferStart + bufferLength;
            // Gives up on a line once more than 65536 bytes of it are held without an end. A too
            // long line whose end is already in the buffer is caught by TakeLine instead.
            if (!skippingLongLine && scanFrom - position.offset > kMaxRecordLine + 1) skippingLongLine = true;
            continue;
        }
        // A CR as the last byte held: its LF may still come.
        std::size_t endLength = 1;
        if (*lineEnd == '\r') {
            // Taking the CR alone would leave a following LF to look like an empty line, which
            // ends the loading.
            if (lineEnd + 1 == end) {
                scanFrom = bufferStart + static_cast<std::uint64_t>(lineEnd - data);
                Fill fill = FillFrom(fd, skippingLongLine ? scanFrom : position.offset, outcome.error);
                if (fill == Fill::Failed) {
                    outcome.stop = ReadStop::Failed;
                    return outcome;
                }
                if (fill == Fill::EndOfFile) {
                    outcome.stop = ReadStop::EndOfData;
                    outcome.unfinishedLine = true;
                    return outcome;
                }
                continue;
            }
            if (lineEnd[1] == '\n') endLength = 2;
        }
        const std::uint64_t lineEndOffset = bufferStart + static_cast<std::uint64_t>(lineEnd - data);
        const std::uint64_t lineNumber = position.lineNumber;
        if (skippingLongLine) {
            problems.Note(problems.tooLong, lineNumber);
        } else {
            std::string_view line(data + (position.offset - bufferStart),
                                  static_cast<std::size_t>(lineEndOffset - position.offset));
            if (line.empty()) {
                // Moving past the empty line lets the next call go on behind it instead of
                // stopping there again.
                position.offset = lineEndOffset + endLength;
                ++position.lineNumber;
                outcome.stop = ReadStop::EmptyLine;
                return outcome;
            }
            const std::size_t before = chunk.size();
            TakeLine(line, lineNumber, chunk, problems);
            // TakeLine may leave the line out, so the growth of the chunk is counted; lines left
            // out do not use up `maxRecords`.
            taken += chunk.size() - before;
        }
        skippingLongLine = false;
        position.offset = lineEndOffset + endLength;
        ++position.lineNumber;
        scanFrom = position.offset;
    }
    outcome.stop = ReadStop::BatchFull;
    return outcome;
}

bool ReadFirstLine(int fd, std::string& line) {
    // Room for the longest line and a CR LF after it.
    line.assign(kMaxRecordLine + 2, '\0');
    std::size_t length = 0;
    while (length < line.size()) {
        const ssize_t got = ::pread(fd, line.data() + length, line.size() - length, static_cast<off_t>(length));
        if (got < 0 && errno == EINTR) continue;
        // An error ends the loop just as the end of the file does, and the bytes read so far are
        // judged.
        if (got <= 0) break;
        length += static_cast<std::size_t>(got);
    }
    // Without a CR or LF this is the end of the data, so a single line that lacks its end is
    // accepted here, unlike in Read. An empty first line gives false.
    const char* end = FindLineEnd(line.data(), line.data() + length);
    const std::size_t lineLength = static_cast<std::size_t>(end - line.data());
    if (lineLength > kMaxRecordLine) return false;
    line.resize(lineLength);
    return lineLength > 0;
}

}  // namespace logvista
