// The printed report of a log: the file name in capitals as title, the column titles,
// the rows in the list's order with the list's column widths, a page number below.
#pragma once

#include <QPrinter>
#include <QString>

#include <vector>

namespace logvista {

class LogTableModel;

// `widths` are the list's column widths in screen pixels at `screenDpi`; a column of
// width 0 is left out. Returns the number of pages printed.
int PrintReport(QPrinter& printer, const LogTableModel& model, const QString& fileName,
                const std::vector<int>& widths, int screenDpi);

}  // namespace logvista
