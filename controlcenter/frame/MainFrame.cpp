// VMainFrame: commands, bars, placement, settings, browsers, help and shutdown.
#include "controlcenter/frame/MainFrame.h"

#include "controlcenter/common/BarState.h"
#include "controlcenter/common/ControlIds.h"
#include "controlcenter/common/HelpTopics.h"
#include "controlcenter/common/StringTable.h"
#include "controlcenter/frame/AboutDialog.h"
#include "controlcenter/frame/OptionsDialog.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QShortcut>
#include <QStatusBar>
#include <QStyle>
#include <QTimer>
#include <QToolBar>
#include <QWindow>

namespace cc {

namespace {

// Runs the main window around one table of numbered commands. Menus, tool bar and popups trigger
// actions that end in Execute, which refreshes the enabled states through UpdateCommands before it
// acts on the view, the manager sheets, the browsers or a dialog. The constructor builds the
// commands and then the bars that show them; Create must follow, since it makes the view those
// commands work on. The frame keeps its own copy of the settings, updates it as the window and
// options change, and saves it in closeEvent.
constexpr int MinimumWidth = 431;
constexpr int MinimumHeight = 350;

QString LogFileOf(const ServerProps& props, int kind) {
    const char* field = kind == BROWSER_ACCESS ? props.accessLog : kind == BROWSER_DEBUG ? props.debugLog : props.errorLog;
    // The field is a fixed array of local 8-bit text; strnlen keeps the read inside RM_STRING_SIZE
    // even when no terminator is present.
    return QString::fromLocal8Bit(field, static_cast<qsizetype>(strnlen(field, RM_STRING_SIZE)));
}

}  // namespace

// The order matters: menus and tool bar look up actions made by BuildCommands, SetStatusText needs
// the label, and restoreState needs the tool bar to exist. The view is left to Create, which can
// report failure.
VMainFrame::VMainFrame(const CCSettings& settings, QWidget* parent) : QMainWindow(parent), m_settings(settings) {
    setObjectName(QStringLiteral("mainFrame"));
    setWindowTitle(LoadString(IDS_FRAME_TITLE));
    // Taken once, at most 512 characters, and used later as the working directory of every browser
    // started.
    m_startupDirectory = QDir::currentPath().left(512);
    // The style's frame width counts for both sides: with a width of 2 the minimum is 435 by 350.
    setMinimumSize(MinimumWidth + 2 * style()->pixelMetric(QStyle::PM_DefaultFrameWidth), MinimumHeight);
    BuildCommands();
    BuildMenus();
    BuildToolBar();
    m_statusLabel = new QLabel(this);
    m_statusLabel->setObjectName(QStringLiteral("statusText"));
    statusBar()->setObjectName(QStringLiteral("id%1").arg(ID_VIEW_STATUS_BAR));
    statusBar()->addWidget(m_statusLabel, 1);
    statusBar()->setVisible(m_settings.statusbarVisible != 0);
    SetStatusText(LoadString(IDS_READY));
    const QByteArray barState = LoadBarState();
    // restoreState finds bars by object name, so renaming "toolBar" would make stored layouts miss
    // it.
    if (!barState.isEmpty()) restoreState(barState);
    auto* refresh = new QTimer(this);
    refresh->setInterval(250);
    // The enabled states are polled four times a second, so the tool bar follows the panels'
    // buttons without a signal from them.
    connect(refresh, &QTimer::timeout, this, &VMainFrame::UpdateCommands);
    refresh->start();
}

// A sheet still open goes with the frame, after the frame's own parts: its close must not
// reach them.
VMainFrame::~VMainFrame() {
    // The sheets are children of the frame and are deleted by its base class, when the members
    // their destroyed handlers use are already gone. Cutting the connections here keeps those
    // handlers from running.
    m_closing = true;
    for (QWidget* sheet : {m_serverManager.data(), m_treeManager.data()}) {
        if (sheet) QObject::disconnect(sheet, nullptr, this, nullptr);
    }
}

// Second stage of construction; returns 0, or CC_FAILED with the view's code in lastResult.
// Signals, shortcuts and the first UpdateCommands come only after the view has been created,
// because they all reach into its panels.
int VMainFrame::Create() {
    m_view = new VMCVue(&m_settings, this);
    if (m_view->Create() != 0) {
        m_lastResult = m_view->lastResult();
        return CC_FAILED;
    }
    setCentralWidget(m_view);
    connect(m_view, &VMCVue::statusText, this, &VMainFrame::SetStatusText);
    connect(m_view, &VMCVue::openTreeManager, this, &VMainFrame::OpenTreeManager);
    connect(m_view, &VMCVue::bringFrameForward, this, [this] {
        raise();
        activateWindow();
    });
    connect(m_view->treePanel(), &VTreePanel::contextMenuWanted, this,
            [this](const QPoint& at) { UpdateCommands(); m_treePopup->popup(at); });
    m_view->serverPanel()->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(m_view->serverPanel(), &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        // The popups are not connected to aboutToShow as the menu bar's menus are, so the states
        // are refreshed before each one opens.
        UpdateCommands();
        // The signal gives a position inside the panel, while popup wants screen coordinates.
        m_serverPopup->popup(m_view->serverPanel()->mapToGlobal(at));
    });
    BuildAccelerators();
    UpdateCommands();
    return 0;
}

// Makes the single action of a command and files it under its number. Menus, popups and tool bar
// share that action, so one setEnabled or setChecked shows everywhere. The id is captured by
// value, and every trigger goes to Execute.
QAction* VMainFrame::AddCommand(int commandId, const QString& text) {
    auto* action = new QAction(text, this);
    action->setObjectName(QStringLiteral("id%1").arg(commandId));
    action->setStatusTip(CommandPrompt(commandId));
    action->setToolTip(CommandTip(commandId));
    connect(action, &QAction::triggered, this, [this, commandId] { Execute(commandId); });
    connect(action, &QAction::hovered, this, [this, commandId] {
        const QString prompt = CommandPrompt(commandId);
        // A command without a prompt leaves the text already shown in place.
        if (!prompt.isEmpty()) SetStatusText(prompt);
    });
    m_commands.insert(commandId, action);
    return action;
}

// Must run before BuildMenus and BuildToolBar, which fetch these actions by number. Titles may
// repeat, as "&Pause" does for a tree and for the server panel; only the number tells the commands
// apart.
void VMainFrame::BuildCommands() {
    QStyle* s = style();
    AddCommand(ID_SRVMGR, QStringLiteral("&Pelorin Management"))->setIcon(s->standardIcon(QStyle::SP_ComputerIcon));
    AddCommand(ID_TREEMGR, QStringLiteral("&Document Tree Management"))->setIcon(s->standardIcon(QStyle::SP_DirIcon));
    AddCommand(ID_ACCESS_LOG, QStringLiteral("&Access Log Browser"))
        ->setIcon(s->standardIcon(QStyle::SP_FileDialogDetailedView));
    AddCommand(ID_ERROR_LOG, QStringLiteral("&Error Log Browser"))->setIcon(s->standardIcon(QStyle::SP_MessageBoxWarning));
    AddCommand(ID_DEBUG_LOG, QStringLiteral("De&bug Log Browser"))
        ->setIcon(s->standardIcon(QStyle::SP_FileDialogContentsView));
    AddCommand(ID_OPTIONS, QStringLiteral("Control Center &Options"))
        ->setIcon(s->standardIcon(QStyle::SP_FileDialogInfoView));
    AddCommand(ID_SERVER_START, QStringLiteral("&Start Pelorin"));
    AddCommand(ID_SERVER_STOP, QStringLiteral("St&op Pelorin"));
    AddCommand(ID_SERVER_PAUSE, QStringLiteral("&Pause Pelorin"));
    AddCommand(ID_SERVER_CONTINUE, QStringLiteral("&Continue Pelorin"));
    AddCommand(ID_TREE_ACTIVATE, QStringLiteral("&Activate"));
    AddCommand(ID_TREE_DEACTIVATE, QStringLiteral("&Deactivate"));
    AddCommand(ID_TREE_PAUSE, QStringLiteral("&Pause"));
    AddCommand(ID_TREE_CONTINUE, QStringLiteral("&Continue"));
    AddCommand(ID_TREE_PROPERTIES, QStringLiteral("&Properties"));
    // The server panel's popup has commands of its own: these press the panel's buttons through
    // PressFor, while the ID_SERVER commands send the request to the view.
    AddCommand(ID_PANEL_START, QStringLiteral("&Start"));
    AddCommand(ID_PANEL_STOP, QStringLiteral("S&top"));
    AddCommand(ID_PANEL_PAUSE, QStringLiteral("&Pause"));
    AddCommand(ID_PANEL_CONTINUE, QStringLiteral("&Continue"));
    AddCommand(ID_PANEL_PROPERTIES, QStringLiteral("&Properties"));
    AddCommand(ID_FOCUS_SERVER_PANEL, LoadString(IDS_CMD_FOCUS_SERVER));
    AddCommand(ID_FOCUS_TREE_PANEL, LoadString(IDS_CMD_FOCUS_TREES));
    AddCommand(ID_APP_EXIT, QStringLiteral("E&xit"));
    // Its check mark is set in BuildToolBar, as the bar does not exist yet; the status bar's can
    // be taken from the settings at once.
    QAction* toolbar = AddCommand(ID_VIEW_TOOLBAR, QStringLiteral("&Toolbar"));
    toolbar->setCheckable(true);
    QAction* statusbar = AddCommand(ID_VIEW_STATUS_BAR, QStringLiteral("&Status Bar"));
    statusbar->setCheckable(true);
    statusbar->setChecked(m_settings.statusbarVisible != 0);
    AddCommand(ID_HELP_CONTENTS, QStringLiteral("&Contents"));
    AddCommand(ID_HELP_USING, QStringLiteral("&Using Help"));
    AddCommand(ID_HELP_CONTEXT, QStringLiteral("Help"));
    AddCommand(ID_HELP_CONTEXT_SHIFT, QStringLiteral("Help"));
    AddCommand(ID_APP_ABOUT, QStringLiteral("&About Control Center..."));
}

void VMainFrame::BuildMenus() {
    QMenuBar* bar = menuBar();
    QMenu* file = bar->addMenu(QStringLiteral("&File"));
    file->addAction(Command(ID_APP_EXIT));
    QMenu* server = bar->addMenu(QStringLiteral("&Pelorin"));
    for (int id : {ID_SERVER_START, ID_SERVER_STOP, ID_SERVER_PAUSE, ID_SERVER_CONTINUE}) server->addAction(Command(id));
    server->addSeparator();
    server->addAction(Command(ID_SRVMGR));
    QMenu* trees = bar->addMenu(QStringLiteral("&Document Trees"));
    for (int id : {ID_TREE_ACTIVATE, ID_TREE_DEACTIVATE, ID_TREE_PAUSE, ID_TREE_CONTINUE}) trees->addAction(Command(id));
    trees->addSeparator();
    trees->addAction(Command(ID_TREEMGR));
    QMenu* logs = bar->addMenu(QStringLiteral("&Logs"));
    for (int id : {ID_ACCESS_LOG, ID_ERROR_LOG, ID_DEBUG_LOG}) logs->addAction(Command(id));
    QMenu* view = bar->addMenu(QStringLiteral("&View"));
    view->addAction(Command(ID_VIEW_TOOLBAR));
    view->addAction(Command(ID_VIEW_STATUS_BAR));
    view->addSeparator();
    view->addAction(Command(ID_OPTIONS));
    QMenu* help = bar->addMenu(QStringLiteral("&Help"));
    help->addAction(Command(ID_HELP_CONTENTS));
    help->addAction(Command(ID_HELP_USING));
    help->addSeparator();
    help->addAction(Command(ID_APP_ABOUT));
    for (QMenu* menu : {file, server, trees, logs, view, help}) {
        // Refreshed on opening, so a menu does not show states left from the last timer tick.
        connect(menu, &QMenu::aboutToShow, this, &VMainFrame::UpdateCommands);
    }

    m_treePopup = new QMenu(QStringLiteral("Document Tree"), this);
    m_treePopup->setObjectName(QStringLiteral("treePopup"));
    for (int id : {ID_TREE_ACTIVATE, ID_TREE_DEACTIVATE, ID_TREE_PAUSE, ID_TREE_CONTINUE}) {
        m_treePopup->addAction(Command(id));
    }
    m_treePopup->addSeparator();
    m_treePopup->addAction(Command(ID_TREE_PROPERTIES));
    m_serverPopup = new QMenu(QStringLiteral("WebServer"), this);
    m_serverPopup->setObjectName(QStringLiteral("serverPopup"));
    for (int id : {ID_PANEL_START, ID_PANEL_STOP, ID_PANEL_PAUSE, ID_PANEL_CONTINUE}) m_serverPopup->addAction(Command(id));
    m_serverPopup->addSeparator();
    m_serverPopup->addAction(Command(ID_PANEL_PROPERTIES));
}

// Uses the actions already made, so a button and its menu entry are enabled together. The object
// name set here is the key under which saveState and restoreState know the bar.
void VMainFrame::BuildToolBar() {
    m_toolBar = new QToolBar(QStringLiteral("Toolbar"), this);
    m_toolBar->setObjectName(QStringLiteral("toolBar"));
    m_toolBar->addAction(Command(ID_SRVMGR));
    m_toolBar->addAction(Command(ID_TREEMGR));
    m_toolBar->addSeparator();
    m_toolBar->addAction(Command(ID_ACCESS_LOG));
    m_toolBar->addAction(Command(ID_ERROR_LOG));
    m_toolBar->addAction(Command(ID_DEBUG_LOG));
    m_toolBar->addSeparator();
    m_toolBar->addAction(Command(ID_OPTIONS));
    addToolBar(Qt::TopToolBarArea, m_toolBar);
    ApplyToolbarSize();
    Command(ID_VIEW_TOOLBAR)->setChecked(true);
    // The check mark follows the bar itself, so it stays right when the bar is hidden by something
    // other than this command.
    connect(m_toolBar, &QToolBar::visibilityChanged, this,
            [this](bool visible) { Command(ID_VIEW_TOOLBAR)->setChecked(visible); });
}

void VMainFrame::ApplyToolbarSize() {
    // Small 16-pixel images or large 32-pixel ones; the bar takes the height its buttons
    // need in the style in use (a fixed height cut the large buttons off).
    m_toolBar->setIconSize(m_settings.toolbarSize == 0 ? QSize(32, 32) : QSize(16, 16));
    m_toolBar->updateGeometry();
}

// Maps keys to two kinds of number: IDC numbers name buttons inside the view, ID numbers name
// commands. Two keys may share a target, as Alt+C and Alt+S both press the server's start button.
void VMainFrame::BuildAccelerators() {
    struct Accelerator {
        QKeySequence key;
        int id;
    };
    const Accelerator table[] = {
        {QKeySequence(Qt::ALT | Qt::Key_A), IDC_TREE_ACTIVATE},   {QKeySequence(Qt::ALT | Qt::Key_C), IDC_SERVER_START},
        {QKeySequence(Qt::ALT | Qt::Key_D), ID_FOCUS_TREE_PANEL}, {QKeySequence(Qt::ALT | Qt::Key_E), IDC_TREE_DEACTIVATE},
        {QKeySequence(Qt::CTRL | Qt::Key_I), ID_HELP_CONTENTS},   {QKeySequence(Qt::ALT | Qt::Key_N), IDC_TREE_ACTIVATE},
        {QKeySequence(Qt::ALT | Qt::Key_O), IDC_SERVER_STOP},     {QKeySequence(Qt::ALT | Qt::Key_P), IDC_SERVER_PAUSE},
        {QKeySequence(Qt::ALT | Qt::Key_R), IDC_TREE_PROPERTIES}, {QKeySequence(Qt::ALT | Qt::Key_S), IDC_SERVER_START},
        {QKeySequence(Qt::ALT | Qt::Key_U), IDC_TREE_PAUSE},      {QKeySequence(Qt::Key_F1), ID_HELP_CONTEXT},
        {QKeySequence(Qt::SHIFT | Qt::Key_F1), ID_HELP_CONTEXT_SHIFT}, {QKeySequence(Qt::ALT | Qt::Key_W), ID_FOCUS_SERVER_PANEL},
        {QKeySequence(Qt::CTRL | Qt::Key_X), ID_APP_EXIT},
    };
    for (const Accelerator& accelerator : table) {
        auto* shortcut = new QShortcut(accelerator.key, this);
        // The keys work only while the frame is the active window, not while a manager sheet is.
        shortcut->setContext(Qt::WindowShortcut);
        // Copied out of the loop, because the table is gone by the time a key is pressed.
        const int id = accelerator.id;
        connect(shortcut, &QShortcut::activated, this, [this, id] {
            // A panel button's key clicks it when it is enabled; any other is a command.
            if (auto* button = m_view->findChild<QPushButton*>(QStringLiteral("id%1").arg(id))) {
                // A disabled button still uses up its key; the return keeps the number from going
                // on to Execute.
                if (button->isEnabled()) button->click();
                return;
            }
            Execute(id);
        });
    }
}

// The one place where commands are carried out, whether from an action or a shortcut. The states
// are refreshed first, so a command that became unavailable since the last timer tick is dropped
// instead of acting on an old state.
void VMainFrame::Execute(int commandId) {
    UpdateCommands();
    QAction* action = Command(commandId);
    // A number without an action passes this test and ends in the default case, unless the switch
    // knows it.
    if (action && !action->isEnabled()) return;
    VServerPanel* server = m_view ? m_view->serverPanel() : nullptr;
    switch (commandId) {
    case ID_SRVMGR:
    case ID_PANEL_PROPERTIES: OpenServerManager(); break;
    case ID_TREEMGR: OpenTreeManager(-1); break;
    case ID_ACCESS_LOG: LaunchBrowser(BROWSER_ACCESS); break;
    case ID_ERROR_LOG: LaunchBrowser(BROWSER_ERROR); break;
    case ID_DEBUG_LOG: LaunchBrowser(BROWSER_DEBUG); break;
    case ID_OPTIONS: ShowOptions(); break;
    case ID_SERVER_START: m_view->ServerRequest(REQUEST_START); break;
    case ID_SERVER_STOP: m_view->ServerRequest(REQUEST_STOP); break;
    case ID_SERVER_PAUSE: m_view->ServerRequest(REQUEST_PAUSE); break;
    case ID_SERVER_CONTINUE: m_view->ServerRequest(REQUEST_CONTINUE); break;
    // Activate and Continue are one action to the view; UpdateCommands enables at most one of
    // them, depending on what the panel's first button reads.
    case ID_TREE_ACTIVATE:
    case ID_TREE_CONTINUE: m_view->TreeAction(TreeActivate); break;
    case ID_TREE_DEACTIVATE: m_view->TreeAction(TreeDeactivate); break;
    case ID_TREE_PAUSE: m_view->TreeAction(TreePause); break;
    case ID_TREE_PROPERTIES: m_view->Properties(); break;
    // The panel's commands go through its buttons. Server is null only before Create, when there
    // is no panel to open their popup.
    case ID_PANEL_START: server->PressFor(REQUEST_START); break;
    case ID_PANEL_STOP: server->PressFor(REQUEST_STOP); break;
    case ID_PANEL_PAUSE: server->PressFor(REQUEST_PAUSE); break;
    case ID_PANEL_CONTINUE: server->PressFor(REQUEST_CONTINUE); break;
    case ID_FOCUS_SERVER_PANEL: server->FocusFirstButton(); break;
    case ID_FOCUS_TREE_PANEL: m_view->treePanel()->list()->setFocus(Qt::ShortcutFocusReason); break;
    case ID_APP_EXIT: close(); break;
    // Toggles what is on the screen, not a stored flag; the check mark follows through
    // visibilityChanged.
    case ID_VIEW_TOOLBAR: m_toolBar->setVisible(!m_toolBar->isVisible()); break;
    case ID_VIEW_STATUS_BAR:
        // The setting is the master here: bar and check mark are both set from it, so the three
        // cannot drift apart.
        m_settings.statusbarVisible = m_settings.statusbarVisible ? 0 : 1;
        statusBar()->setVisible(m_settings.statusbarVisible != 0);
        Command(ID_VIEW_STATUS_BAR)->setChecked(m_settings.statusbarVisible != 0);
        break;
    case ID_HELP_CONTENTS: ShowHelp(HelpContents); break;
    case ID_HELP_USING: ShowHelp(HelpUsingHelp); break;
    case ID_HELP_CONTEXT:
    case ID_HELP_CONTEXT_SHIFT: ShowHelp(HelpMainWindow); break;
    case ID_APP_ABOUT: ShowAbout(); break;
    default: break;
    }
}

// Derives the commands' enabled states from the buttons in the two panels, so that menus and
// buttons agree. It only reads the panels and sets flags, which makes it cheap enough for the
// timer, each menu opening and each command.
void VMainFrame::UpdateCommands() {
    // Called by the factory setters before Create has made the view; Create calls again at its
    // end, so nothing is lost by returning.
    if (!m_view || !m_view->serverPanel()) return;
    const VServerPanel* server = m_view->serverPanel();
    const VTreePanel* trees = m_view->treePanel();
    const bool startEnabled = server->IsButtonEnabled(IDC_SERVER_START);
    // One button serves for both Start and Continue. When it is enabled and reads Continue,
    // ID_SERVER_CONTINUE is on and ID_SERVER_START is off; when it is disabled, both are off.
    const bool readsContinue = server->StartButtonReadsContinue();
    // While a server request is pending, all eight server and panel request commands are off, so a
    // second request cannot be given from a menu.
    const bool idle = !m_view->serverRequestPending();
    Command(ID_SERVER_START)->setEnabled(idle && startEnabled && !readsContinue);
    Command(ID_SERVER_CONTINUE)->setEnabled(idle && startEnabled && readsContinue);
    Command(ID_SERVER_STOP)->setEnabled(idle && server->IsButtonEnabled(IDC_SERVER_STOP));
    Command(ID_SERVER_PAUSE)->setEnabled(idle && server->IsButtonEnabled(IDC_SERVER_PAUSE));
    Command(ID_PANEL_START)->setEnabled(idle && startEnabled && !readsContinue);
    Command(ID_PANEL_CONTINUE)->setEnabled(idle && startEnabled && readsContinue);
    Command(ID_PANEL_STOP)->setEnabled(idle && server->IsButtonEnabled(IDC_SERVER_STOP));
    Command(ID_PANEL_PAUSE)->setEnabled(idle && server->IsButtonEnabled(IDC_SERVER_PAUSE));
    const bool activateEnabled = trees->IsButtonEnabled(IDC_TREE_ACTIVATE);
    // The tree panel's first button is split the same way, but without the pending test, which
    // concerns only server requests.
    Command(ID_TREE_ACTIVATE)->setEnabled(activateEnabled && !trees->FirstButtonReadsContinue());
    Command(ID_TREE_CONTINUE)->setEnabled(activateEnabled && trees->FirstButtonReadsContinue());
    Command(ID_TREE_DEACTIVATE)->setEnabled(trees->IsButtonEnabled(IDC_TREE_DEACTIVATE));
    Command(ID_TREE_PAUSE)->setEnabled(trees->IsButtonEnabled(IDC_TREE_PAUSE));
    // Without a factory there is no sheet to open, so the commands leading to it are off.
    const bool treeManager = static_cast<bool>(m_treeManagerFactory);
    const bool serverManager = static_cast<bool>(m_serverManagerFactory);
    Command(ID_TREE_PROPERTIES)->setEnabled(treeManager);
    Command(ID_TREEMGR)->setEnabled(treeManager);
    Command(ID_SRVMGR)->setEnabled(serverManager);
    Command(ID_PANEL_PROPERTIES)->setEnabled(serverManager);
    m_view->treePanel()->SetPropertiesAvailable(treeManager);
}

void VMainFrame::SetStatusText(const QString& text) { m_statusLabel->setText(text); }

QString VMainFrame::statusText() const { return m_statusLabel->text(); }

// May be called before or after Create: before, UpdateCommands returns early and Create picks the
// factory up.
void VMainFrame::SetServerManagerFactory(SheetFactory factory) {
    m_serverManagerFactory = std::move(factory);
    UpdateCommands();
}

void VMainFrame::SetTreeManagerFactory(SheetFactory factory) {
    m_treeManagerFactory = std::move(factory);
    UpdateCommands();
}

void VMainFrame::OpenServerManager() {
    // One sheet at a time: an open one is brought forward, shown first in case it was hidden with
    // a minimized frame.
    if (m_serverManager) {
        m_serverManager->show();
        m_serverManager->raise();
        m_serverManager->activateWindow();
        return;
    }
    if (!m_serverManagerFactory) return;
    SetStatusText(QStringLiteral("Opening WebServer Manager..."));
    QWidget* sheet = m_serverManagerFactory(this, -1);
    if (!sheet) {
        // A factory may return null; the "Opening" text must then not stay in the status bar.
        SetStatusText(LoadString(IDS_SRVMGR_CLOSED));
        return;
    }
    m_serverManager = sheet;
    sheet->setWindowTitle(LoadString(IDS_SRVMGR_CAPTION));
    // Closing the sheet deletes it, and only that deletion fires the destroyed handler below,
    // which reports the sheet as closed.
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    connect(sheet, &QObject::destroyed, this, [this] {
        // While the frame shuts down its own closing text stays up.
        if (!m_closing) SetStatusText(LoadString(IDS_SRVMGR_CLOSED));
    });
    sheet->show();
    sheet->raise();
    SetStatusText(LoadString(IDS_SRVMGR_OPENED));
}

// Works as OpenServerManager does, with a tree number for the factory; the menu command passes -1.
// If a sheet is already open it is brought forward as it is, and treeNumber is not used.
void VMainFrame::OpenTreeManager(int treeNumber) {
    if (m_treeManager) {
        m_treeManager->show();
        m_treeManager->raise();
        m_treeManager->activateWindow();
        return;
    }
    if (!m_treeManagerFactory) return;
    SetStatusText(QStringLiteral("Opening Document Tree Manager..."));
    QWidget* sheet = m_treeManagerFactory(this, treeNumber);
    if (!sheet) {
        SetStatusText(LoadString(IDS_TREEMGR_CLOSED));
        return;
    }
    m_treeManager = sheet;
    // The sheet names the tree it edits after the caption.
    if (sheet->windowTitle().isEmpty()) sheet->setWindowTitle(LoadString(IDS_TREEMGR_CAPTION));
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    connect(sheet, &QObject::destroyed, this, [this] {
        if (!m_closing) SetStatusText(LoadString(IDS_TREEMGR_CLOSED));
    });
    sheet->show();
    sheet->raise();
    SetStatusText(LoadString(IDS_TREEMGR_OPENED));
}

void VMainFrame::LaunchBrowser(int kind) {
    ServerProps props{};
    // The properties are read afresh for each launch, so a log path changed meanwhile is used.
    if (m_gateway.GetServerProps(props) != 0) {
        m_reporter.Report(this, IDS_BROWSER_FAILED, m_gateway.lastResult());
        return;
    }
    const int error = m_browsers.Launch(kind, LogFileOf(props, kind), m_startupDirectory,
                                        QCoreApplication::applicationDirPath());
    // Here the code is a system error number made by ErrnoOf, while the report above passes the
    // gateway's own code; both go out under the same message.
    if (error != 0) m_reporter.Report(this, IDS_BROWSER_FAILED, error);
}

void VMainFrame::ShowOptions() {
    VOptionsDialog dialog(m_settings, this);
    // The settings change only through ApplyOptions, so cancelling leaves them as they were.
    if (dialog.exec() != QDialog::Accepted) return;
    ApplyOptions(dialog.closeBrowsers(), dialog.largeButtons(), dialog.animationDisabled());
}

// Takes effect at once for the running window; the values reach the store when closeEvent saves
// them. Two options arrive turned round: animationDisabled clears animateWhenBusy, and large
// buttons are stored as 0.
void VMainFrame::ApplyOptions(bool closeBrowsers, bool largeButtons, bool animationDisabled) {
    m_settings.closeAccessLogBrowser = closeBrowsers ? 1 : 0;
    m_settings.animateWhenBusy = animationDisabled ? 0 : 1;
    m_view->serverPanel()->SetAnimate(m_settings.animateWhenBusy != 0);
    const std::int32_t size = largeButtons ? 0 : 1;
    // Any stored value other than 0 counts as small. With 5 stored and small chosen, 1 equals 1
    // and nothing changes; with large chosen, 0 differs from 1 and the images are resized.
    if (size != (m_settings.toolbarSize == 0 ? 0 : 1)) {
        m_settings.toolbarSize = size;
        ApplyToolbarSize();
    }
}

void VMainFrame::ShowAbout() {
    VAboutDialog about(this);
    about.exec();
}

// Applies the stored size, then the place, then the show state. The size must come first, because
// the test of the place uses the window's width and height.
void VMainFrame::ShowAsStored() {
    const QRect available = screen() ? screen()->availableGeometry() : QRect(0, 0, 1024, 768);
    QSize size(720, 520);
    // Both measures must be stored and positive, else 720 by 520 is used. On an available area of
    // 1920 by 1040, a stored 2500 by 600 becomes 1920 by 600.
    if (m_settings.width != DefaultPlacement && m_settings.height != DefaultPlacement && m_settings.width > 0 &&
        m_settings.height > 0) {
        size = QSize(std::min(m_settings.width, available.width()), std::min(m_settings.height, available.height()));
    }
    // The minimum wins over a smaller stored size: a height of 200 becomes 350.
    resize(size.expandedTo(minimumSize()));
    if (m_settings.left != DefaultPlacement && m_settings.top != DefaultPlacement) {
        // A stored place off every screen (another monitor, gone) falls back to the default.
        const QRect stored(m_settings.left, m_settings.top, width(), height());
        // Any overlap is enough. With an area from 0 to 1919 across, a left edge of 1900 is kept,
        // while 3000 is left to the window system.
        if (available.intersects(stored)) move(m_settings.left, m_settings.top);
    }
    switch (m_settings.showState) {
    case ShowMinimized: showMinimized(); break;
    case ShowMaximized: showMaximized(); break;
    default: show(); break;
    }
}

void VMainFrame::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    // Called after the base class; minimizing, maximizing and restoring arrive here, changes of
    // size in resizeEvent.
    if (event->type() == QEvent::WindowStateChange) TrackWindow();
}

void VMainFrame::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    TrackWindow();
}

// Keeps the settings in step with the window. Width and height are taken only in the normal state,
// so a maximized window keeps the size it had before for the next start.
void VMainFrame::TrackWindow() {
    // Events that come before the window is shown must not replace the stored show state, which
    // ShowAsStored still has to read.
    if (!isVisible() && !isMinimized()) return;
    if (isMinimized()) {
        m_settings.showState = ShowMinimized;
    } else if (isMaximized()) {
        m_settings.showState = ShowMaximized;
    } else {
        m_settings.showState = ShowNormal;
        m_settings.width = frameGeometry().width();
        m_settings.height = frameGeometry().height();
    }
    // Runs on every tracked change, resizing included, so ShowManagersFor must do nothing when the
    // sheets are already right.
    ShowManagersFor(isMinimized());
}

// Hides the open sheets with a minimized frame and shows them again once it is back; a sheet
// already visible is left alone.
void VMainFrame::ShowManagersFor(bool minimized) {
    for (QWidget* sheet : {m_serverManager.data(), m_treeManager.data()}) {
        if (!sheet) continue;
        if (minimized) sheet->hide();
        else if (!sheet->isVisible()) sheet->show();
    }
}

void VMainFrame::closeEvent(QCloseEvent* event) {
    // Set before the sheets are closed, and never cleared, because their destroyed handlers may
    // run later from the event loop.
    m_closing = true;
    SetStatusText(LoadString(IDS_SHUTTING_DOWN));
    // Painted at once: the steps below keep the event loop from running, and waiting for browsers
    // can take a while.
    m_statusLabel->repaint();
    // The place is taken only from a normal window; otherwise the one stored earlier stays.
    if (m_settings.showState == ShowNormal && !isMinimized() && !isMaximized()) {
        m_settings.left = frameGeometry().left();
        m_settings.top = frameGeometry().top();
    }
    SaveBarState(saveState());
    // With closeAccessLogBrowser set this closes browsers of all three logs, not just the access
    // log's; otherwise they keep running.
    m_browsers.Finish(m_settings.closeAccessLogBrowser != 0);
    for (QWidget* sheet : {m_treeManager.data(), m_serverManager.data()}) {
        if (sheet) sheet->close();
    }
    // Read while the frame is still on the screen, since a bar in a hidden window no longer counts
    // as visible.
    m_settings.toolbarVisible = m_toolBar->isVisible() ? 1 : 0;
    // Last of the settings steps, so the place and bar state gathered above are included.
    m_settings.Save();
    event->accept();
}

}  // namespace cc
