// The list of records.
#include "logviewer/CLogVistaerView.h"

#include <QHeaderView>

#include <algorithm>

#include "logviewer/LogTableModel.h"
#include "logviewer/LogVistaStrings.h"

namespace logvista {
namespace {

constexpr int kTitleRoom = 24;  // a title's margins and the sort arrow

}  // namespace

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
    horizontalHeader()->setStretchLastSection(true);
    horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    horizontalHeader()->setMinimumSectionSize(0);
}

void CLogVistaerView::SetColumnWidths(LogKind kind, const std::optional<std::vector<int>>& stored) {
    const LogKindInfo& info = KindInfo(kind);
    // The default widths suit a font whose digits are six pixels wide; they grow with
    // the font in use, and never leave a column's title cut.
    const double scale = std::max(1.0, fontMetrics().horizontalAdvance(QStringLiteral("0123456789")) / 60.0);
    for (int column = 0; column < static_cast<int>(info.columns.size()); ++column) {
        int width = info.columns[column].defaultWidth;
        if (stored) {
            width = (*stored)[column];
        } else if (width > 0) {
            width = std::max(static_cast<int>(width * scale), 
                                              horizontalHeader()->fontMetrics().horizontalAdvance(
                                                  QString::fromLatin1(info.columns[column].title)) +
                                                  kTitleRoom);
        }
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
