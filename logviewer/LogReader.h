// Reads whole lines of a log file from a saved position and turns them into records,
// on whatever thread calls it. A line is ended by CR LF, CR or LF; a last line without
// its end is left for the next read, since the server may be writing it.
#pragma once

#include <cstdint>
#include <vector>

#include "logviewer/LogKinds.h"
#include "logviewer/RecordStore.h"

namespace logvista {

// The longest line taken as a record; a longer one is left out. The server's lines
// have at most 1023 bytes.
inline constexpr std::size_t kMaxRecordLine = 65535;

// Where the next read begins: the byte offset of the next unread line and its number
// (counting from 1).
struct ReadPosition {
    std::uint64_t offset = 0;
    std::uint64_t lineNumber = 1;
};

// Lines that were left out, by cause, and the number of the first of them.
struct ReadProblems {
    std::uint64_t tooLong = 0;     // longer than kMaxRecordLine
    std::uint64_t notText = 0;     // a NUL or another control byte but tab
    std::uint64_t notWhole = 0;    // not the fields of a whole record of the kind
    std::uint64_t firstLine = 0;   // 0: none
    std::uint64_t latin1 = 0;      // records shown as Latin-1, not left out

    std::uint64_t LeftOut() const { return tooLong + notText + notWhole; }
    void Note(std::uint64_t& counter, std::uint64_t line) {
        ++counter;
        if (firstLine == 0) firstLine = line;
    }
    void Add(const ReadProblems& other);
};

enum class ReadStop {
    BatchFull,   // more lines may follow at once
    EndOfData,   // every whole line up to the file's end is read
    EmptyLine,   // an empty line ended the loading; the position is past it
    Failed,      // the file could not be read (errno in ReadOutcome::error)
};

struct ReadOutcome {
    ReadStop stop = ReadStop::EndOfData;
    bool unfinishedLine = false;  // bytes after the last whole line wait for their end
    int error = 0;
};

class LogReader {
public:
    explicit LogReader(LogKind kind) : kind(kind) {}

    // Reads from `position` on with pread (so a file that shrinks meanwhile gives a short
    // read, never a fault), appending at most `maxRecords` records to `chunk`, and moves
    // `position` past the lines it took or left out.
    ReadOutcome Read(int fd, ReadPosition& position, RecordChunk& chunk, ReadProblems& problems,
                     std::size_t maxRecords);

    // Forgets the buffered bytes (the file was replaced or shrank).
    void Reset() { bufferLength = 0; bufferStart = 0; }

private:
    enum class Fill { Data, EndOfFile, Failed };
    // Makes the buffer begin at `offset` and reads more after what it holds.
    Fill FillFrom(int fd, std::uint64_t offset, int& error);
    void TakeLine(std::string_view line, std::uint64_t lineNumber, RecordChunk& chunk, ReadProblems& problems);

    LogKind kind;
    std::vector<char> buffer;
    std::uint64_t bufferStart = 0;
    std::size_t bufferLength = 0;
};

// The first line of a file (at most kMaxRecordLine bytes), for telling its kind; false
// when it cannot be read or has no end within that length or at the file's end.
bool ReadFirstLine(int fd, std::string& line);

// Whether `text` is well-formed UTF-8.
bool IsUtf8(std::string_view text);

}  // namespace logvista
