// The list of records: one table in report style over the whole client area.
#pragma once

#include <QTableView>

#include <optional>
#include <vector>

#include "logviewer/LogKinds.h"

namespace logvista {

class LogTableModel;

class CLogVistaerView : public QTableView {
    Q_OBJECT
public:
    CLogVistaerView(LogTableModel* model, QWidget* parent = nullptr);

    // Sets the widths of a newly opened log's columns: `stored` when there, else the
    // kind's defaults.
    void SetColumnWidths(LogKind kind, const std::optional<std::vector<int>>& stored);
    std::vector<int> ColumnWidths() const;
};

}  // namespace logvista
