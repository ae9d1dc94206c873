// TreeListModel, its sort and its row delegate.
#include "controlcenter/view/TreeListModel.h"

#include "controlcenter/common/StringTable.h"

#include <QApplication>
#include <QPainter>

namespace cc {

// Keeps no copy of the rows: each call reads the list as it is then, so the list must outlive the
// model.
TreeListModel::TreeListModel(VDocTreeList* list, QObject* parent) : QAbstractTableModel(parent), m_list(list) {}

int TreeListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : m_list->size(); }

int TreeListModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 4; }

QVariant TreeListModel::data(const QModelIndex& index, int role) const {
    // A view may still ask for a row after the list has shrunk and before Refill; it gets an empty
    // value.
    if (!index.isValid() || index.row() >= m_list->size()) return {};
    const VDocTree& tree = m_list->at(index.row());
    // Asked through the sort model this still gives the row in the list, which is how VTreePanel
    // gets from a sorted row back to its tree.
    if (role == PositionRole) return index.row();
    // The tool tip carries the same text as the cell, in full, where the delegate may have
    // shortened it.
    if (role != Qt::DisplayRole && role != Qt::ToolTipRole) return {};
    switch (index.column()) {
    case 0: return tree.name();
    case 1: return tree.url();
    case 2: return tree.priorityText();
    case 3: return tree.statusText();
    default: return {};
    }
}

QVariant TreeListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    static const int ids[] = {IDS_COL_TREE, IDS_COL_URL, IDS_COL_PRIORITY, IDS_COL_STATUS};
    return section >= 0 && section < 4 ? QVariant(LoadString(ids[section])) : QVariant();
}

// The list has changed already; the pair of calls makes the sort model and the view read
// everything again. It also clears the view's selection.
void TreeListModel::Refill() {
    beginResetModel();
    endResetModel();
}

void TreeListModel::RowChanged(int position) {
    if (position < 0 || position >= m_list->size()) return;
    // DisplayRole is what the sort model sorts by, so a row whose text changed in the sorted
    // column can move to a new place.
    emit dataChanged(index(position, 0), index(position, 3), {Qt::DisplayRole});
}

bool TreeSortModel::lessThan(const QModelIndex& left, const QModelIndex& right) const {
    const int order = QString::compare(left.data().toString(), right.data().toString(), Qt::CaseInsensitive);
    if (order != 0) return order < 0;
    // Equal texts fall back to list order, which keeps their order fixed: "Docs" at position 0
    // stays before "docs" at position 3.
    return left.row() < right.row();
}

void TreeRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    QStyleOptionViewItem item = option;
    // Fills the copy with the cell's text and state; the option passed in does not carry the text.
    initStyleOption(&item, index);
    const bool selected = item.state & QStyle::State_Selected;
    painter->save();
    painter->fillRect(item.rect, selected ? item.palette.highlight() : item.palette.base());
    painter->setPen(selected ? item.palette.highlightedText().color() : item.palette.text().color());
    const QRect textRect = item.rect.adjusted(4, 0, -4, 0);
    const QString text = item.fontMetrics.elidedText(item.text, Qt::ElideRight, textRect.width());
    painter->drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text);
    if ((item.state & QStyle::State_HasFocus) && index.column() == 0) {
        painter->setPen(QPen(item.palette.text().color(), 1, Qt::DotLine));
        // A one pixel pen draws the right and bottom lines one pixel beyond the rectangle, so it
        // is made smaller to stay within the cell.
        painter->drawRect(item.rect.adjusted(0, 0, -1, -1));
    }
    painter->restore();
}

}  // namespace cc
