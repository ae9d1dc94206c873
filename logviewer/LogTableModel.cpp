// The table of records the list shows.
#include "logviewer/LogTableModel.h"

#include <algorithm>
#include <cstring>

namespace logvista {
namespace {

// The first sixteen bytes of a key as two numbers that compare as the bytes do.
struct KeyPrefix {
    // Bytes 0 to 7 with the first byte highest; `low` holds bytes 8 to 15 the same way.
    std::uint64_t high = 0;
    std::uint64_t low = 0;
};

// Shorter keys are padded with zero bytes, so "ab" (0x6162 then zeros) comes before "abc"
// (0x616263 then zeros). The bytes are unsigned so that values from 0x80 up are not sign-extended
// into the higher bits.
KeyPrefix PrefixOf(std::string_view key) {
    unsigned char bytes[16] = {};
    std::memcpy(bytes, key.data(), std::min<std::size_t>(key.size(), 16));
    KeyPrefix prefix;
    for (int i = 0; i < 8; ++i) prefix.high = (prefix.high << 8) | bytes[i];
    for (int i = 8; i < 16; ++i) prefix.low = (prefix.low << 8) | bytes[i];
    return prefix;
}

// The rest is held as an offset, not a pointer, because the block of keys can move in memory while
// it is still growing.
struct KeyedRow {
    KeyPrefix prefix;
    std::uint32_t record;
    std::size_t restOffset;  // of the bytes after the sixteenth in the block of keys
    std::uint32_t length;    // of the whole key
};

// Latin-1 turns each byte into one character, so bytes that are not valid UTF-8 still show as
// something distinct.
QString Decode(std::string_view text, bool latin1) {
    const auto size = static_cast<qsizetype>(text.size());
    return latin1 ? QString::fromLatin1(text.data(), size) : QString::fromUtf8(text.data(), size);
}

// Columns count from 0 and must follow the column order that KindInfo gives; data() right-aligns
// the ones named here.
bool IsNumberColumn(LogKind kind, int column) {
    return (kind == LogKind::Access && (column == 6 || column == 7)) || (kind == LogKind::Combined && column == 6);
}

}  // namespace

// Matches the kind the store starts with, so the headings and the cells agree even before the
// first Reset.
LogTableModel::LogTableModel(QObject* parent) : QAbstractTableModel(parent) {
    columns = KindInfo(LogKind::Access).columns;
}

void LogTableModel::Reset(LogKind kind) {
    beginResetModel();
    store = RecordStore(kind);
    columns = KindInfo(kind).columns;
    filter = {};
    sortColumn = -1;
    sortOrder = Qt::AscendingOrder;
    identity = true;
    order.clear();
    order.shrink_to_fit();
    endResetModel();
}

// The filter and sort stay, so `identity` is worked out again from them: with either set, later
// chunks must go through `order`.
void LogTableModel::Clear() {
    beginResetModel();
    store.Clear();
    identity = filter.IsEmpty() && sortColumn < 0;
    order.clear();
    endResetModel();
}

// Judges the stored record, so it can be called only after the store has taken the record's chunk.
bool LogTableModel::Keeps(std::uint32_t record) const {
    if (filter.IsEmpty()) return true;
    RecordStore::Fields fields;
    store.Read(record, fields);
    return filter.Matches(fields.View(store.Kind()));
}

void LogTableModel::Append(std::shared_ptr<const RecordChunk> chunk) {
    if (!chunk || chunk->size() == 0) return;
    // The first new record's number, which has to be read before the store grows.
    const auto first = static_cast<std::uint32_t>(store.size());
    if (identity) {
        // Qt counts the last row in: 50 records after 100 are rows 100 to 149. The store must grow
        // between the begin and end calls, because here rowCount is the store's size.
        beginInsertRows({}, static_cast<int>(first), static_cast<int>(first + chunk->size() - 1));
        store.Take(std::move(chunk));
        endInsertRows();
        return;
    }
    // Here rowCount comes from `order`, so the store can grow before any view is told.
    store.Take(std::move(chunk));
    std::vector<std::uint32_t> added;
    for (auto record = first; record < store.size(); ++record) {
        if (Keeps(record)) added.push_back(record);
    }
    if (added.empty()) return;
    // New records have higher numbers than those shown, so adding them at the end keeps file
    // order.
    if (sortColumn < 0) {
        const int at = static_cast<int>(order.size());
        beginInsertRows({}, at, at + static_cast<int>(added.size()) - 1);
        order.insert(order.end(), added.begin(), added.end());
        endInsertRows();
        return;
    }
    // New records go to their sorted places among the rows shown, after the rows of equal
    // key that are there already.
    SortRows(added);
    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    const LogKind kind = store.Kind();
    const int column = sortColumn;
    const bool descending = sortOrder == Qt::DescendingOrder;
    // The added key must stay valid through a whole binary search, so the shown rows are read into
    // their own fields and scratch text.
    RecordStore::Fields addedFields, shownFields;
    std::string addedScratch, shownScratch;
    std::vector<std::uint32_t> merged;
    merged.reserve(order.size() + added.size());
    auto from = order.begin();
    // The added rows are sorted, so each search can start where the last one ended. With keys 10,
    // 20, 20, 30 shown, an added 20 lands after the second 20, and an added 25 is then looked for
    // from there and lands before 30.
    for (std::uint32_t record : added) {
        store.Read(record, addedFields);
        const std::string_view key = SortKey(addedFields.View(kind), column, addedScratch);
        auto place = std::upper_bound(from, order.end(), key, [&](std::string_view wanted, std::uint32_t shown) {
            store.Read(shown, shownFields);
            const std::string_view shownKey = SortKey(shownFields.View(kind), column, shownScratch);
            return descending ? shownKey < wanted : wanted < shownKey;
        });
        merged.insert(merged.end(), from, place);
        merged.push_back(record);
        from = place;
    }
    merged.insert(merged.end(), from, order.end());
    std::vector<std::uint32_t> oldOrder = std::move(order);
    order = std::move(merged);
    // The new order must be in place first, since the rows are looked up through it.
    MovePersistentIndexes(oldOrder, false);
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

void LogTableModel::SortRows(std::vector<std::uint32_t>& rows) const {
    if (sortColumn < 0) {
        std::sort(rows.begin(), rows.end());
        return;
    }
    // Every key is made once, into one block, walking the records in file order (which
    // is also the order equal keys keep); the sort compares the first sixteen bytes as
    // numbers and only equal beginnings byte by byte.
    std::sort(rows.begin(), rows.end());
    const LogKind kind = store.Kind();
    const int column = sortColumn;
    std::vector<char> keys;
    std::vector<KeyedRow> keyed;
    keyed.reserve(rows.size());
    RecordStore::Fields fields;
    std::string scratch;
    for (std::uint32_t record : rows) {
        store.Read(record, fields);
        const std::string_view key = SortKey(fields.View(kind), column, scratch);
        // The offset is the block's size before this key's rest is appended, which is where that
        // rest will begin.
        KeyedRow row{PrefixOf(key), record, keys.size(), static_cast<std::uint32_t>(key.size())};
        if (key.size() > 16) keys.insert(keys.end(), key.begin() + 16, key.end());
        keyed.push_back(row);
    }
    const char* rest = keys.data();
    // Keys of 20 and 18 bytes with the same first sixteen leave 4 and 2 bytes; the first 2 are
    // compared, and if they match the shorter key comes first.
    auto less = [rest](const KeyedRow& a, const KeyedRow& b) {
        if (a.prefix.high != b.prefix.high) return a.prefix.high < b.prefix.high;
        if (a.prefix.low != b.prefix.low) return a.prefix.low < b.prefix.low;
        const std::uint32_t restA = a.length > 16 ? a.length - 16 : 0;
        const std::uint32_t restB = b.length > 16 ? b.length - 16 : 0;
        const std::uint32_t common = std::min(restA, restB);
        const int order = common == 0 ? 0 : std::memcmp(rest + a.restOffset, rest + b.restOffset, common);
        return order != 0 ? order < 0 : restA < restB;
    };
    if (sortOrder == Qt::DescendingOrder) {
        // Swapping the arguments, rather than reversing the result, keeps equal keys in file order
        // when descending too.
        std::stable_sort(keyed.begin(), keyed.end(), [&](const KeyedRow& a, const KeyedRow& b) { return less(b, a); });
    } else {
        std::stable_sort(keyed.begin(), keyed.end(), less);
    }
    for (std::size_t i = 0; i < keyed.size(); ++i) rows[i] = keyed[i].record;
}

// Each index is traced from its old row to a record, then to that record's row now. `order` and
// `identity` must already be the new ones, while `oldOrder` and `oldIdentity` describe the rows
// before the change.
void LogTableModel::MovePersistentIndexes(const std::vector<std::uint32_t>& oldOrder, bool oldIdentity) {
    const QModelIndexList persistent = persistentIndexList();
    if (persistent.isEmpty()) return;
    // -1 marks a record that is not shown; an index on it becomes invalid.
    std::vector<std::int32_t> rowOfRecord(store.size(), -1);
    for (std::size_t row = 0; row < static_cast<std::size_t>(rowCount()); ++row)
        rowOfRecord[RecordOf(static_cast<int>(row))] = static_cast<std::int32_t>(row);
    QModelIndexList moved;
    moved.reserve(persistent.size());
    for (const QModelIndex& index : persistent) {
        const std::uint32_t record =
            oldIdentity ? static_cast<std::uint32_t>(index.row()) : oldOrder[static_cast<std::size_t>(index.row())];
        const std::int32_t row = record < rowOfRecord.size() ? rowOfRecord[record] : -1;
        moved.push_back(row < 0 ? QModelIndex() : createIndex(row, index.column()));
    }
    changePersistentIndexList(persistent, moved);
}

void LogTableModel::sort(int column, Qt::SortOrder newOrder) {
    // A negative column passes and brings back file order.
    if (column >= static_cast<int>(columns.size())) return;
    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    const bool oldIdentity = identity;
    std::vector<std::uint32_t> oldOrder;
    if (!identity) oldOrder = order;
    sortColumn = column;
    sortOrder = newOrder;
    // While `identity` holds, `order` is not filled, so the record numbers are written out before
    // sorting.
    if (identity) {
        order.resize(store.size());
        for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    }
    SortRows(order);
    // Under a filter `order` is kept even in file order, as it also says which records are shown.
    identity = column < 0 && filter.IsEmpty();
    if (identity) order.clear();
    MovePersistentIndexes(oldOrder, oldIdentity);
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

// Tests the whole store again, so records hidden by the former filter can come back. Views see a
// model reset, while the sort is kept.
void LogTableModel::SetFilter(const LogFilter& newFilter) {
    beginResetModel();
    filter = newFilter;
    identity = filter.IsEmpty() && sortColumn < 0;
    order.clear();
    if (!identity) {
        for (std::uint32_t record = 0; record < store.size(); ++record) {
            if (Keeps(record)) order.push_back(record);
        }
        if (sortColumn >= 0) SortRows(order);
    }
    endResetModel();
}

QString LogTableModel::Text(int row, int column) const {
    if (row < 0 || row >= rowCount() || column < 0 || column >= columnCount()) return {};
    const std::uint32_t record = RecordOf(row);
    RecordStore::Fields fields;
    store.Read(record, fields);
    std::string scratch;
    return Decode(ShownText(fields.View(store.Kind()), column, scratch), store.IsLatin1(record));
}

// Rows have no children, so a valid parent has none.
int LogTableModel::rowCount(const QModelIndex& parent) const {
    if (parent.isValid()) return 0;
    return static_cast<int>(identity ? store.size() : order.size());
}

int LogTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(columns.size());
}

QVariant LogTableModel::data(const QModelIndex& index, int role) const {
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
    switch (role) {
    case Qt::DisplayRole:
    case Qt::ToolTipRole:
        return Text(index.row(), index.column());
    case Qt::TextAlignmentRole:
        if (IsNumberColumn(store.Kind(), index.column()))
            return QVariant::fromValue(Qt::Alignment(Qt::AlignRight | Qt::AlignVCenter));
        return {};
    default:
        return {};
    }
}

QVariant LogTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || section < 0 || section >= static_cast<int>(columns.size())) return {};
    if (role == Qt::DisplayRole) return QString::fromLatin1(columns[section].title);
    return {};
}

}  // namespace logvista
