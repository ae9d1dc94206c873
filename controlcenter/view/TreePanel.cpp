// VTreePanel: the tree list, its columns, its buttons and their states.
#include "controlcenter/view/TreePanel.h"

#include "controlcenter/common/ControlIds.h"
#include "controlcenter/common/StringTable.h"
#include "controlcenter/view/ServerPanel.h"

#include <QContextMenuEvent>
#include <QGroupBox>
#include <QHeaderView>
#include <QKeyEvent>

#include <algorithm>

namespace cc {

namespace {

constexpr int ButtonWidth = 80;
constexpr int ButtonHeight = 25;
// From left edge to left edge, leaving 10 pixels between buttons. Four buttons take 3 * 90 + 80 =
// 350 pixels, the width Layout centres.
constexpr int ButtonGap = 90;
constexpr int ListMargin = 14;
constexpr int ListTop = 24;
// Together they make 1, so freshly worked out columns fill the list and do not exceed it.
constexpr double ColumnShares[4] = {0.28, 0.39, 0.15, 0.18};

QPushButton* MakeButton(QWidget* parent, int id, const QString& caption) {
    auto* button = new QPushButton(parent);
    button->setObjectName(QStringLiteral("id%1").arg(id));
    SetCaption(button, caption);
    button->resize(ButtonWidth, ButtonHeight);
    return button;
}

}  // namespace

VTreePanel::VTreePanel(VDocTreeList* list, CCSettings* settings, QWidget* parent)
    : QWidget(parent), m_list(list), m_settings(settings) {
    setObjectName(QStringLiteral("id%1").arg(IDD_TREE_PANEL));
    m_group = new QGroupBox(QStringLiteral("&Document Tree Control Panel"), this);
    m_model = new TreeListModel(list, this);
    m_sort = new TreeSortModel(this);
    // The view sees the list through two models, so its row numbers are those of the sort model;
    // SelectedPositions turns them into list positions.
    m_sort->setSourceModel(m_model);
    m_view = new QTableView(this);
    m_view->setObjectName(QStringLiteral("id%1").arg(IDC_TREE_LIST));
    // Has to come before the connection to selectionModel() below, because setModel gives the view
    // a new selection model.
    m_view->setModel(m_sort);
    m_view->setItemDelegate(new TreeRowDelegate(m_view));
    m_view->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_view->setSelectionMode(QAbstractItemView::SingleSelection);
    m_view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_view->setShowGrid(false);
    m_view->setWordWrap(false);
    m_view->verticalHeader()->hide();
    m_view->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    m_view->verticalHeader()->setDefaultSectionSize(m_view->fontMetrics().height() + 4);
    m_view->horizontalHeader()->setHighlightSections(false);
    m_view->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    m_view->horizontalHeader()->setSortIndicatorShown(false);
    m_view->horizontalHeader()->setSectionsClickable(true);
    m_view->setContextMenuPolicy(Qt::DefaultContextMenu);
    m_view->installEventFilter(this);
    // Key presses reach the view itself but context menu events its viewport, so eventFilter is
    // needed on both.
    m_view->viewport()->installEventFilter(this);
    // Until a header is clicked the rows stay in list order. Each click sorts ascending; a second
    // click on the same column does not reverse it.
    connect(m_view->horizontalHeader(), &QHeaderView::sectionClicked, this,
            [this](int section) { m_sort->sort(section, Qt::AscendingOrder); });
    connect(m_view->horizontalHeader(), &QHeaderView::sectionResized, this, &VTreePanel::OnSectionResized);
    connect(m_view->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { SetButtons(); });
    connect(m_view, &QTableView::doubleClicked, this, [this] {
        // A double click does not pass through the Properties button, so the flag that disables
        // the button is checked here too.
        if (m_propertiesAvailable) emit propertiesClicked();
    });

    m_activate = MakeButton(this, IDC_TREE_ACTIVATE, LoadString(IDS_BUTTON_ACTIVATE));
    m_deactivate = MakeButton(this, IDC_TREE_DEACTIVATE, QStringLiteral("D&eactivate"));
    m_pause = MakeButton(this, IDC_TREE_PAUSE, QStringLiteral("Pa&use"));
    m_properties = MakeButton(this, IDC_TREE_PROPERTIES, QStringLiteral("P&roperties"));
    connect(m_activate, &QPushButton::clicked, this, &VTreePanel::activateClicked);
    connect(m_deactivate, &QPushButton::clicked, this, &VTreePanel::deactivateClicked);
    connect(m_pause, &QPushButton::clicked, this, &VTreePanel::pauseClicked);
    connect(m_properties, &QPushButton::clicked, this, &VTreePanel::propertiesClicked);
    SetButtons();
}

void VTreePanel::Refill() {
    m_model->Refill();
    // A model reset drops the selection without a selectionChanged signal, so the buttons have to
    // be set here.
    SetButtons();
}

void VTreePanel::RowChanged(int position) {
    m_model->RowChanged(position);
    // The status of the selected tree may have changed while the selection stayed the same, which
    // sends no signal.
    SetButtons();
}

// The selection model promises no order, so the rows are sorted by their place on screen first. If
// the sorted view shows list position 3 in its first row and that row is selected, the pair is (0,
// 3) and the result 3.
std::vector<int> VTreePanel::SelectedPositions() const {
    std::vector<std::pair<int, int>> rows;   // (row on screen, list position)
    for (const QModelIndex& index : m_view->selectionModel()->selectedRows()) {
        rows.emplace_back(index.row(), index.data(TreeListModel::PositionRole).toInt());
    }
    std::sort(rows.begin(), rows.end());
    std::vector<int> positions;
    for (const auto& row : rows) positions.push_back(row.second);
    return positions;
}

int VTreePanel::PropertiesPosition() const {
    if (m_sort->rowCount() == 0) return -1;
    const std::vector<int> selected = SelectedPositions();
    if (!selected.empty()) return selected.front();
    // Row 0 of the sort model is the top row on screen, which need not be the first tree of the
    // list.
    return m_sort->index(0, 0).data(TreeListModel::PositionRole).toInt();
}

void VTreePanel::SetButtons() {
    const std::vector<int> selected = SelectedPositions();
    // The position is checked against the size because the list may already be shorter than the
    // rows the view still shows. In this branch the first button keeps its caption, whatever it
    // reads.
    if (selected.empty() || m_list->serverStatus() != CC_SRV_STARTED || selected.front() >= m_list->size()) {
        m_activate->setEnabled(false);
        m_deactivate->setEnabled(false);
        m_pause->setEnabled(false);
    } else {
        switch (m_list->at(selected.front()).status()) {
        case TS_ACTIVE:
            m_activate->setEnabled(false);
            SetCaption(m_activate, LoadString(IDS_BUTTON_ACTIVATE));
            m_deactivate->setEnabled(true);
            m_pause->setEnabled(true);
            break;
        case TS_INACTIVE:
        case TS_UNKNOWN:
            m_activate->setEnabled(true);
            SetCaption(m_activate, LoadString(IDS_BUTTON_ACTIVATE));
            m_deactivate->setEnabled(false);
            m_pause->setEnabled(false);
            break;
        case TS_PAUSED:
            m_activate->setEnabled(true);
            // For a paused tree the Activate button becomes Continue; FirstButtonReadsContinue
            // tells the two apart by this text.
            SetCaption(m_activate, LoadString(IDS_BUTTON_TREE_CONTINUE));
            m_deactivate->setEnabled(true);
            m_pause->setEnabled(false);
            break;
        default: break;   // on its way: unchanged until the answer
        }
    }
    // Properties depends neither on the selection nor on the server's status: with nothing
    // selected, PropertiesPosition falls back to the first row.
    m_properties->setEnabled(m_propertiesAvailable);
}

bool VTreePanel::IsButtonEnabled(int controlId) const {
    switch (controlId) {
    case IDC_TREE_ACTIVATE: return m_activate->isEnabled();
    case IDC_TREE_DEACTIVATE: return m_deactivate->isEnabled();
    case IDC_TREE_PAUSE: return m_pause->isEnabled();
    case IDC_TREE_PROPERTIES: return m_properties->isEnabled();
    default: return false;
    }
}

bool VTreePanel::FirstButtonReadsContinue() const {
    return m_activate->text() == LoadString(IDS_BUTTON_TREE_CONTINUE);
}

void VTreePanel::SetPropertiesAvailable(bool available) {
    m_propertiesAvailable = available;
    m_properties->setEnabled(available);
}

void VTreePanel::resizeEvent(QResizeEvent*) { Layout(); }

void VTreePanel::Layout() {
    m_group->setGeometry(rect().adjusted(4, 0, -4, -4));
    // The list ends 67 pixels above the lower edge and the buttons start at 53, a gap of 14. The
    // lower bound of 0 keeps a very small panel from giving a negative size.
    m_view->setGeometry(ListMargin, ListTop, std::max(0, width() - 2 * ListMargin),
                        std::max(0, height() - ListTop - 67));
    const int top = height() - 53;
    // Centres the row of buttons but keeps it 14 pixels from the left: a width of 500 gives 75, a
    // width of 300 gives 14 and lets the last button run out of view.
    const int left = std::max((width() - 350) / 2, 14);
    m_activate->move(left, top);
    m_deactivate->move(left + ButtonGap, top);
    m_pause->move(left + 2 * ButtonGap, top);
    m_properties->move(left + 3 * ButtonGap, top);
    // Done once, at the first layout with a real width; later resizes must not undo the widths the
    // user has set.
    if (!m_widthsApplied && width() > 0) ApplyColumnWidths();
    FillLastColumn();
}

void VTreePanel::ApplyColumnWidths() {
    m_widthsApplied = true;
    // setColumnWidth emits sectionResized before it returns. The flag makes OnSectionResized pass
    // over these changes, so it neither stores them nor calls FillLastColumn halfway through the
    // loop.
    m_adjusting = true;
    // The shares of the list's inner width, so the four columns fit it without a scroll bar.
    const int client = m_view->width() - 2 * m_view->frameWidth();
    for (int column = 0; column < 4; ++column) {
        // A reference, so a width worked out here goes into the settings too. For an inner width
        // of 500 the four are 140, 195, 75 and 90; fractions are cut off, and FillLastColumn gives
        // the pixels left over to the last column.
        std::int32_t& stored = m_settings->columnWidth[column];
        // A width of 0 (never set) or one no screen could show is worked out afresh.
        if (stored <= 0 || stored > 10000) stored = static_cast<std::int32_t>(client * ColumnShares[column]);
        m_view->setColumnWidth(column, stored);
    }
    m_adjusting = false;
}

// Widens the last column over the empty space at the right and never narrows it. With a viewport
// of 600, 410 used by the first three and a last column of 90, it becomes 190. Columns that are
// too wide together stay as they are, and the list scrolls.
void VTreePanel::FillLastColumn() {
    if (!m_widthsApplied) return;
    const int client = m_view->viewport()->width();
    int used = 0;
    for (int column = 0; column < 3; ++column) used += m_view->columnWidth(column);
    const int last = m_view->columnWidth(3);
    if (used + last < client) {
        m_adjusting = true;
        m_view->setColumnWidth(3, client - used);
        m_settings->columnWidth[3] = client - used;
        m_adjusting = false;
    }
}

void VTreePanel::OnSectionResized(int section, int oldSize, int newSize) {
    // Columns 0 to 3 are the ones the settings have a place for.
    if (m_adjusting || section < 0 || section > 3) return;
    m_settings->columnWidth[section] = newSize;
    // Only a narrower column can open a gap at the right. Making the last column itself narrower
    // is undone the same way when it would leave one.
    if (newSize < oldSize) FillLastColumn();
}

bool VTreePanel::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_view && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Tab) {
            // Tab leaves the list for the server panel instead of moving from cell to cell.
            emit focusServerPanel();
            return true;
        }
        // Swallowed, so that neither the view nor a parent widget acts on these keys.
        if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape) return true;
    }
    if (watched == m_view->viewport() && event->type() == QEvent::ContextMenu) {
        // The position is passed on in screen coordinates, so the receiver can open its menu there
        // without knowing the viewport.
        emit contextMenuWanted(static_cast<QContextMenuEvent*>(event)->globalPos());
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace cc
