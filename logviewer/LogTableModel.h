// The table of records the list shows: the records in file order, or the ones the
// filter keeps, sorted by the sort slot of a column.
#pragma once

#include <QAbstractTableModel>

#include <memory>
#include <vector>

#include "logviewer/LogFilter.h"
#include "logviewer/LogKinds.h"
#include "logviewer/RecordStore.h"

namespace logvista {

class LogTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit LogTableModel(QObject* parent = nullptr);

    // A new log of `kind`: its columns, no records, no filter and no sort.
    void Reset(LogKind kind);
    // Drops every record, keeping the columns, the filter and the sort.
    void Clear();
    // Adds the chunk's records; the ones the filter keeps appear at their sorted place.
    void Append(std::shared_ptr<const RecordChunk> chunk);

    void SetFilter(const LogFilter& filter);
    // -1 for file order.
    int SortColumn() const { return sortColumn; }
    Qt::SortOrder SortOrder() const { return sortOrder; }

    LogKind Kind() const { return store.Kind(); }
    // The shown text of a cell, for printing.
    QString Text(int row, int column) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;

private:
    std::uint32_t RecordOf(int row) const { return identity ? static_cast<std::uint32_t>(row) : order[row]; }
    // Sorts `rows` by the current sort column, keeping file order among equal keys.
    void SortRows(std::vector<std::uint32_t>& rows) const;
    // Puts the current persistent indexes where their records now are.
    void MovePersistentIndexes(const std::vector<std::uint32_t>& oldOrder, bool oldIdentity);
    bool Keeps(std::uint32_t record) const;

    RecordStore store{LogKind::Access};
    std::vector<LogColumn> columns;
    LogFilter filter;
    int sortColumn = -1;
    Qt::SortOrder sortOrder = Qt::AscendingOrder;
    bool identity = true;                // the rows are the records in file order
    std::vector<std::uint32_t> order;    // else the records shown, in row order
};

}  // namespace logvista
