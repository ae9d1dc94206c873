// Compact storage of a log's records.
#include "logviewer/RecordStore.h"

#include <algorithm>
#include <cstring>

namespace logvista {
namespace {

// Packs records into byte blocks and finds their fields again without copying them. A chunk is
// filled record by record; the store then takes it whole and adds one small place per record, so a
// row number leads to a chunk and a record within it. The views handed out point into the chunk's
// bytes, so they hold only while the chunk lives and is not appended to.
constexpr unsigned char kLatin1Bit = 0x80;

// Copied bytewise because an end can lie at an odd address.
std::uint16_t ReadEnd(const char* at) {
    std::uint16_t value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

}  // namespace

// Fields "GET" and "/a" become the count 2, the ends 3 and 5, and the text "GET/a": 10 bytes in
// all. Fields beyond kMaxFields are dropped.
void RecordChunk::Append(std::span<const std::string_view> fields, bool latin1) {
    const std::size_t start = bytes.size();
    const std::size_t count = fields.size() < kMaxFields ? fields.size() : kMaxFields;
    try {
        // The record is counted only once all of it is there.
        if (offsets.size() == offsets.capacity()) offsets.reserve(std::max<std::size_t>(1024, 2 * offsets.capacity()));
        bytes.push_back(static_cast<char>(count | (latin1 ? kLatin1Bit : 0)));
        const std::size_t ends = bytes.size();
        bytes.resize(ends + 2 * count);
        std::uint16_t end = 0;
        for (std::size_t i = 0; i < count; ++i) {
            bytes.insert(bytes.end(), fields[i].begin(), fields[i].end());
            end = static_cast<std::uint16_t>(end + fields[i].size());
            // The place is worked out anew from `ends`, as the insert may have moved the block.
            std::memcpy(bytes.data() + ends + 2 * i, &end, sizeof end);
        }
    } catch (...) {
        // Cuts off the half-written record, leaving the chunk as it was before the call.
        bytes.resize(start);
        throw;
    }
    offsets.push_back(static_cast<std::uint32_t>(start));
}

int RecordChunk::FieldCount(std::size_t record) const {
    return static_cast<unsigned char>(bytes[offsets[record]]) & ~kLatin1Bit;
}

bool RecordChunk::IsLatin1(std::size_t record) const {
    return (static_cast<unsigned char>(bytes[offsets[record]]) & kLatin1Bit) != 0;
}

std::string_view RecordChunk::Field(std::size_t record, int index) const {
    const char* head = bytes.data() + offsets[record];
    const int count = static_cast<unsigned char>(*head) & ~kLatin1Bit;
    if (index < 0 || index >= count) return {};
    const char* texts = head + 1 + 2 * count;
    // A field begins where the one before it ends: for ends 3 and 5, field 1 is bytes 3 to 5 of
    // the texts, the last not included.
    const std::uint16_t begin = index == 0 ? 0 : ReadEnd(head + 1 + 2 * (index - 1));
    const std::uint16_t end = ReadEnd(head + 1 + 2 * index);
    return {texts + begin, static_cast<std::size_t>(end - begin)};
}

void RecordStore::Take(std::shared_ptr<const RecordChunk> chunk) {
    if (!chunk || chunk->size() == 0) return;
    const auto chunkIndex = static_cast<std::uint32_t>(chunks.size());
    rows.reserve(rows.size() + chunk->size());
    for (std::uint32_t i = 0; i < chunk->size(); ++i) rows.push_back({chunkIndex, i});
    chunks.push_back(std::move(chunk));
}

void RecordStore::Clear() {
    chunks.clear();
    rows.clear();
    rows.shrink_to_fit();
}

std::string_view RecordStore::Field(std::size_t row, int index) const {
    const RowPlace place = rows[row];
    return chunks[place.chunk]->Field(place.record, index);
}

bool RecordStore::IsLatin1(std::size_t row) const {
    const RowPlace place = rows[row];
    return chunks[place.chunk]->IsLatin1(place.record);
}

// Only the first `count` views are set; later ones may be left from an earlier record, which is
// why View stops at the count.
void RecordStore::Read(std::size_t row, Fields& fields) const {
    const RowPlace place = rows[row];
    const RecordChunk& chunk = *chunks[place.chunk];
    fields.count = chunk.FieldCount(place.record);
    for (int i = 0; i < fields.count; ++i) fields.views[i] = chunk.Field(place.record, i);
}

// Counts reserved room as well as used, at 4 bytes per record offset.
std::size_t RecordStore::ByteSize() const {
    std::size_t total = rows.capacity() * sizeof(RowPlace);
    for (const auto& chunk : chunks) total += chunk->bytes.capacity() + chunk->offsets.capacity() * 4;
    return total;
}

}  // namespace logvista
