// Compact storage of a log's records: each record's field texts side by side in large
// blocks, so that a million records cost their bytes and a few more, not a string each.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "logviewer/LogKinds.h"

namespace logvista {

// Records appended by one reader pass, handed whole from the reading thread to the
// window's thread.
class RecordChunk {
public:
    // Appends a record of `fields` (at most kMaxFields, each at most 65535 bytes, which
    // the reader guarantees). `latin1`: the bytes are not UTF-8 and are shown as Latin-1.
    void Append(std::span<const std::string_view> fields, bool latin1);

    std::size_t size() const { return offsets.size(); }
    // Gives back the room reserved for more records.
    void Shrink() {
        bytes.shrink_to_fit();
        offsets.shrink_to_fit();
    }
    std::size_t ByteSize() const { return bytes.size(); }

    // Field `index` of record `record`; empty past the record's fields.
    std::string_view Field(std::size_t record, int index) const;
    int FieldCount(std::size_t record) const;
    bool IsLatin1(std::size_t record) const;

private:
    friend class RecordStore;
    // Per record: one byte of field count (bit 7: Latin-1), the end of each field as
    // two bytes from the start of the texts, then the texts.
    std::vector<char> bytes;
    std::vector<std::uint32_t> offsets;
};

// All records of the open log, in file order.
class RecordStore {
public:
    explicit RecordStore(LogKind kind) : kind(kind) {}

    LogKind Kind() const { return kind; }
    std::size_t size() const { return rows.size(); }

    // Takes the chunk's records after the ones already there.
    void Take(std::shared_ptr<const RecordChunk> chunk);
    void Clear();

    std::string_view Field(std::size_t row, int index) const;
    bool IsLatin1(std::size_t row) const;

    // The record's fields as views, for the kind's text and key functions.
    struct Fields {
        std::array<std::string_view, kMaxFields> views;
        int count = 0;
        RecordView View(LogKind kind) const { return {kind, std::span(views.data(), static_cast<std::size_t>(count))}; }
    };
    void Read(std::size_t row, Fields& fields) const;

    std::size_t ByteSize() const;

private:
    struct RowPlace {
        std::uint32_t chunk;
        std::uint32_t record;
    };
    LogKind kind;
    std::vector<std::shared_ptr<const RecordChunk>> chunks;
    std::vector<RowPlace> rows;
};

}  // namespace logvista
