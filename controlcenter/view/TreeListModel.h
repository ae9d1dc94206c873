// The document tree list as a table model (one row per tree, in list order), the sort
// by a column's text and the delegate that draws a row.
#pragma once

#include "controlcenter/view/DocTree.h"

#include <QAbstractTableModel>
#include <QSortFilterProxyModel>
#include <QStyledItemDelegate>

namespace cc {

class TreeListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit TreeListModel(VDocTreeList* list, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    // The list changed as a whole (reload), or the tree at one position.
    void Refill();
    void RowChanged(int position);

    static constexpr int PositionRole = Qt::UserRole + 1;   // the row's list position

private:
    VDocTreeList* m_list;
};

// Sorting by a column compares the column's texts without regard to case, ascending.
class TreeSortModel : public QSortFilterProxyModel {
    Q_OBJECT
public:
    using QSortFilterProxyModel::QSortFilterProxyModel;

protected:
    bool lessThan(const QModelIndex& left, const QModelIndex& right) const override;
};

class TreeRowDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

}  // namespace cc
