// The printed report of a log.
#include "logviewer/LogReport.h"

#include <QFileInfo>
#include <QFont>
#include <QFontMetrics>
#include <QPainter>

#include "logviewer/LogTableModel.h"

namespace logvista {
namespace {

// Lays out a log's rows as printed pages, working in printer pixels from the top left of the
// printable area. The list's screen widths are first turned into a fixed set of column places,
// which the headings and the rows on each page then share. A running row index carries over from
// page to page, so a page starts where the last one ran out of room. Texts come from the model's
// headerData and Text and are cut with an ellipsis to their column.
constexpr int kColumnGap = 20;  // between columns, in screen pixels

// The style hint lets Qt fall back to another sans serif face where the named family is not
// installed.
QFont ReportFont(int pointSize, bool bold) {
    QFont font(QStringLiteral("DejaVu Sans"), pointSize);
    font.setStyleHint(QFont::SansSerif);
    font.setBold(bold);
    return font;
}

}  // namespace

int PrintReport(QPrinter& printer, const LogTableModel& model, const QString& fileName,
                const std::vector<int>& widths, int screenDpi) {
    QPainter painter;
    // With no page started the count returned is 0, which tells the caller that nothing was
    // printed.
    if (!painter.begin(&printer)) return 0;
    const QRect page = printer.pageLayout().paintRectPixels(printer.resolution()).translated(
        -printer.pageLayout().paintRectPixels(printer.resolution()).topLeft());

    const QFont titleFont = ReportFont(12, true);
    const QFont headFont = ReportFont(8, true);
    const QFont bodyFont = ReportFont(8, false);
    // Measured against the printer, since the same point size gives far more pixels there than on
    // the screen.
    const int titleHeight = QFontMetrics(titleFont, &printer).height();
    const int lineHeight = QFontMetrics(bodyFont, &printer).height();
    const int footerHeight = lineHeight * 2;

    // Column places across the page, in the list's proportions; a report wider than the
    // page is narrowed as a whole rather than losing its last columns.
    int listWidth = 0;
    // A hidden column adds neither its width nor a gap, and widths beyond the model's columns are
    // ignored.
    for (int column = 0; column < model.columnCount() && column < static_cast<int>(widths.size()); ++column) {
        if (widths[column] > 0) listWidth += widths[column] + kColumnGap;
    }
    double scale = static_cast<double>(printer.resolution()) / (screenDpi > 0 ? screenDpi : 96);
    // At 600 dpi against a 96 dpi screen the scale is 6.25. Columns of 100 and 200 give a list
    // width of 340 with their gaps, so 2125 pixels; on a page 1700 wide the scale drops to 5,
    // placing them at 0 (500 wide) and 600 (1000 wide).
    if (listWidth > 0 && listWidth * scale > page.width()) scale = static_cast<double>(page.width()) / listWidth;
    struct Place {
        int column;
        int left;
        int width;
    };
    std::vector<Place> places;
    int x = 0;
    for (int column = 0; column < model.columnCount() && column < static_cast<int>(widths.size()); ++column) {
        if (widths[column] <= 0) continue;
        const int width = std::min(static_cast<int>(widths[column] * scale), page.width() - x);
        if (width <= 0) break;
        places.push_back({column, x, width});
        x += width + static_cast<int>(kColumnGap * scale);
    }

    const QString title = QFileInfo(fileName).fileName().toUpper();
    const int rows = model.rowCount();
    int row = 0;
    int pageNumber = 0;
    // The body runs before the test, so a log without rows still gives one page with title and
    // headings.
    do {
        if (pageNumber > 0) printer.newPage();
        ++pageNumber;
        int y = 0;
        painter.setFont(titleFont);
        painter.drawText(QRect(0, y, page.width(), titleHeight), Qt::AlignHCenter | Qt::AlignVCenter, title);
        y += titleHeight + lineHeight;
        painter.setFont(headFont);
        for (const Place& place : places) {
            const QString text = model.headerData(place.column, Qt::Horizontal).toString();
            painter.drawText(QRect(place.left, y, place.width, lineHeight), Qt::AlignLeft | Qt::AlignVCenter,
                             painter.fontMetrics().elidedText(text, Qt::ElideRight, place.width));
        }
        y += lineHeight;
        // The rule ends at x, which includes the gap after the last column; with no columns placed
        // it spans the page.
        painter.drawLine(0, y, x > 0 ? std::min(x, page.width()) : page.width(), y);
        y += lineHeight / 4;
        painter.setFont(bodyFont);
        // Taken after setFont, because the painter's metrics follow its current font.
        const QFontMetrics metrics = painter.fontMetrics();
        // Two lines stay free at the bottom: the page number takes the last, the other keeps it
        // apart from the rows.
        while (row < rows && y + lineHeight <= page.height() - footerHeight) {
            for (const Place& place : places) {
                painter.drawText(QRect(place.left, y, place.width, lineHeight), Qt::AlignLeft | Qt::AlignVCenter,
                                 metrics.elidedText(model.Text(row, place.column), Qt::ElideRight, place.width));
            }
            y += lineHeight;
            ++row;
        }
        painter.drawText(QRect(0, page.height() - lineHeight, page.width(), lineHeight), Qt::AlignHCenter,
                         QStringLiteral("- %1 -").arg(pageNumber));
    } while (row < rows);
    painter.end();
    return pageNumber;
}

}  // namespace logvista
