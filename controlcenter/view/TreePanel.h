// VTreePanel: the list of document trees with their URL, priority and status, and the
// Activate/Continue, Deactivate, Pause and Properties buttons.
#pragma once

#include "controlcenter/common/Settings.h"
#include "controlcenter/view/DocTree.h"
#include "controlcenter/view/TreeListModel.h"

#include <QPushButton>
#include <QTableView>
#include <QWidget>

#include <vector>

class QGroupBox;

namespace cc {

class VTreePanel : public QWidget {
    Q_OBJECT
public:
    // settings: where the column widths are kept (the frame's, saved at exit).
    VTreePanel(VDocTreeList* list, CCSettings* settings, QWidget* parent = nullptr);

    void Refill();
    void RowChanged(int position);
    // Button states from the selection and the statuses.
    void SetButtons();
    // The selected list positions, in row order on screen.
    std::vector<int> SelectedPositions() const;
    // The list position of the first selected row, else of the first row; -1 when empty.
    int PropertiesPosition() const;

    bool IsButtonEnabled(int controlId) const;
    bool FirstButtonReadsContinue() const;
    void SetPropertiesAvailable(bool available);

    QTableView* list() const { return m_view; }
    TreeListModel* model() const { return m_model; }
    TreeSortModel* sortModel() const { return m_sort; }
    QPushButton* activateButton() const { return m_activate; }
    QPushButton* deactivateButton() const { return m_deactivate; }
    QPushButton* pauseButton() const { return m_pause; }
    QPushButton* propertiesButton() const { return m_properties; }

signals:
    void activateClicked();
    void deactivateClicked();
    void pauseClicked();
    void propertiesClicked();
    void contextMenuWanted(const QPoint& globalPosition);
    void focusServerPanel();

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void Layout();
    void ApplyColumnWidths();
    void FillLastColumn();
    void OnSectionResized(int section, int oldSize, int newSize);

    VDocTreeList* m_list;
    CCSettings* m_settings;
    QGroupBox* m_group;
    QTableView* m_view;
    TreeListModel* m_model;
    TreeSortModel* m_sort;
    QPushButton* m_activate;
    QPushButton* m_deactivate;
    QPushButton* m_pause;
    QPushButton* m_properties;
    bool m_propertiesAvailable = true;
    bool m_widthsApplied = false;
    bool m_adjusting = false;
};

}  // namespace cc
