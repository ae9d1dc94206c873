// The list of records.
#include "logviewer/CLogVistaerView.h"

#include <QHeaderView>

#include "logviewer/LogTableModel.h"
#include "logviewer/LogVistaStrings.h"

namespace logvista {

CLogVistaerView::CLogVistaerView(LogTableModel* model, QWidget* parent) : QTableView(parent) {
    setObjectName(QStringLiteral("logList"));
    setProperty("controlId", strings::kListControlId);
    setModel(model);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setWordWrap(false);
    setShowGrid(false);
    setAlternatingRowColors(true);
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    // A million rows: every row as high as the font, no row numbers to lay out.
    verticalHeader()->hide();
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 4);
    horizontalHeader()->setSectionsClickable(true);
    horizontalHeader()->setHighlightSections(false);
    horizontalHeader()->setStretchLastSection(false);
    horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    horizontalHeader()->setMinimumSectionSize(0);
}

void CLogVistaerView::SetColumnWidths(LogKind kind, const std::optional<std::vector<int>>& stored) {
    const LogKindInfo& info = KindInfo(kind);
    for (int column = 0; column < static_cast<int>(info.columns.size()); ++column) {
        const int width = stored ? (*stored)[column] : info.columns[column].defaultWidth;
        setColumnWidth(column, width);
    }
}

std::vector<int> CLogVistaerView::ColumnWidths() const {
    std::vector<int> widths;
    const int count = model() ? model()->columnCount() : 0;
    for (int column = 0; column < count; ++column) widths.push_back(columnWidth(column));
    return widths;
}

}  // namespace logvista
