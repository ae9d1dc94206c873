// The log browser's main window.
#include "logviewer/CMainFrame.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QPageSetupDialog>
#include <QPrintDialog>
#include <QPrintPreviewDialog>
#include <QScreen>
#include <QStatusBar>
#include <QToolBar>
#include <QUrl>

#include <cerrno>
#include <new>

#include "logviewer/CLogVistaerView.h"
#include "logviewer/LogReport.h"
#include "logviewer/LogTableModel.h"
#include "logviewer/LogVistaSettings.h"
#include "logviewer/LogVistaStrings.h"

namespace logvista {
namespace {

// Builds the main window and ties its actions, filter and record table to the log document.
// OpenLog closes the log before, lets the document check the new file, fits the model, columns and
// filter list to its kind and starts a load; the document's signals then fill the model and drive
// the status bar. Which actions are enabled follows from whether a log is open and a load runs.
// Typing in the filter goes through a timer, so the table is not filtered anew at each key. Column
// widths are stored when a log is closed, the window's placement when the window is.
constexpr int kDotsBeforeRestart = 50;
constexpr int kFilterDelayMs = 300;

QString Tr(const char* text) { return QString::fromUtf8(text); }

// The status bar's report of what a load left out or noticed, after the count.
QString ProblemText(const LoadSummary& summary) {
    QStringList parts;
    const ReadProblems& problems = summary.problems;
    if (problems.LeftOut() > 0) {
        QStringList causes;
        if (problems.tooLong) causes << QStringLiteral("%1 too long").arg(problems.tooLong);
        if (problems.notText) causes << QStringLiteral("%1 not text").arg(problems.notText);
        if (problems.notWhole) causes << QStringLiteral("%1 not a whole record").arg(problems.notWhole);
        parts << QStringLiteral("%1 lines left out (%2), the first at line %3")
                     .arg(problems.LeftOut())
                     .arg(causes.join(QStringLiteral(", ")))
                     .arg(problems.firstLine);
    }
    // Reported apart from the lines left out, since these lines are shown.
    if (problems.latin1) parts << QStringLiteral("%1 not UTF-8, shown as Latin-1").arg(problems.latin1);
    if (summary.truncated) parts << QStringLiteral("the file had shrunk and was read again from its start");
    if (summary.followedRotation) parts << QStringLiteral("the log was replaced and is read from its new file");
    if (summary.endedByEmptyLine) parts << QStringLiteral("stopped at an empty line");
    if (summary.unfinishedLine) parts << QStringLiteral("the last line is not finished yet");
    if (summary.error) parts << QStringLiteral("reading failed: %1").arg(QString::fromLocal8Bit(std::strerror(summary.error)));
    return parts.join(QStringLiteral("; "));
}

QAction* MakeAction(QObject* parent, const char* text, const char* name) {
    auto* action = new QAction(Tr(text), parent);
    action->setObjectName(QString::fromLatin1(name));
    return action;
}

}  // namespace

// The two dialogs the frame calls through replaceable functions, so that its creator can pass
// others. Both are called without a check that they are set. chooseLogFile gives an empty string
// when the user cancels, which OpenFromDialog takes as nothing to open.
FrameDialogs DefaultFrameDialogs() {
    FrameDialogs dialogs;
    dialogs.showMessage = [](QWidget* parent, const QString& text) {
        QMessageBox::warning(parent, Tr(strings::kAppTitle), text);
    };
    dialogs.chooseLogFile = [](QWidget* parent) {
        QFileDialog dialog(parent, Tr(strings::kOpenTitle));
        dialog.setNameFilter(Tr(strings::kOpenFilter));
        dialog.setFileMode(QFileDialog::ExistingFile);
        return dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty() ? dialog.selectedFiles().first()
                                                                                       : QString();
    };
    return dialogs;
}

// Takes the first argument as the path, unless it starts with a quote that came through as part of
// the text. Then the arguments are joined again with single spaces and the path runs to the next
// quote: `"a` and `b.log"` become `"a b.log"`, the closing quote is at 8, and the 7 characters
// from 1 on give `a b.log`. With no closing quote, the rest of the line is the path.
QString LogFileOfCommandLine(const QStringList& arguments) {
    if (arguments.isEmpty()) return {};
    const QString& first = arguments.first();
    if (!first.startsWith(QLatin1Char('"'))) return first;
    const QString line = arguments.join(QLatin1Char(' '));
    const qsizetype close = line.indexOf(QLatin1Char('"'), 1);
    return close < 0 ? line.mid(1) : line.mid(1, close - 1);
}

CMainFrame::CMainFrame(FrameDialogs frameDialogs, QWidget* parent)
    : QMainWindow(parent), dialogs(std::move(frameDialogs)), doc(std::make_unique<CLogVistaerDoc>()) {
    setObjectName(QStringLiteral("mainFrame"));
    setWindowTitle(Tr(strings::kAppTitle));
    setWindowIcon(QIcon::fromTheme(QStringLiteral("logvista")));
    model = new LogTableModel(this);
    view = new CLogVistaerView(model, this);
    setCentralWidget(view);

    // The menus and the tool bar take actions that must exist by then, and the tool bar reads the
    // column titles from the model created above.
    BuildActions();
    BuildMenus();
    BuildToolBar();
    ShowStatus(Tr(strings::kReady));
    SetLoadingActions(false);
    refreshAction->setEnabled(false);

    connect(doc.get(), &CLogVistaerDoc::loadingStarted, this, &CMainFrame::OnLoadingStarted);
    connect(doc.get(), &CLogVistaerDoc::recordsArrived, this, &CMainFrame::OnRecordsArrived);
    connect(doc.get(), &CLogVistaerDoc::recordsDropped, this, [this] { model->Clear(); });
    connect(doc.get(), &CLogVistaerDoc::loadingProgress, this, &CMainFrame::OnLoadingProgress);
    connect(doc.get(), &CLogVistaerDoc::loadingEnded, this, &CMainFrame::OnLoadingEnded);
    connect(view->horizontalHeader(), &QHeaderView::sectionClicked, this, &CMainFrame::OnHeaderClicked);

    filterTimer.setSingleShot(true);
    filterTimer.setInterval(kFilterDelayMs);
    connect(&filterTimer, &QTimer::timeout, this, &CMainFrame::ApplyFilter);

    recentFiles = ReadRecentFiles();
    FillRecentMenu();
    // The size used when RestorePlacement finds no usable stored one. The restore comes last, as
    // it sets the tool bar and the actions built above.
    resize(900, 560);
    RestorePlacement();
}

CMainFrame::~CMainFrame() = default;

void CMainFrame::BuildActions() {
    openAction = MakeAction(this, "&Open...", "openAction");
    openAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
    connect(openAction, &QAction::triggered, this, &CMainFrame::OpenFromDialog);
    printAction = MakeAction(this, "&Print...", "printAction");
    printAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_P));
    connect(printAction, &QAction::triggered, this, &CMainFrame::PrintFromDialog);
    previewAction = MakeAction(this, "Print Pre&view", "previewAction");
    connect(previewAction, &QAction::triggered, this, &CMainFrame::PrintPreview);
    printSetupAction = MakeAction(this, "P&rint Setup...", "printSetupAction");
    connect(printSetupAction, &QAction::triggered, this, &CMainFrame::PrintSetup);
    exitAction = MakeAction(this, "E&xit", "exitAction");
    connect(exitAction, &QAction::triggered, this, &QWidget::close);

    // Its toggled signal is connected in BuildToolBar, because the tool bar does not exist yet.
    // The status bar's can be connected here, since statusBar() creates the bar when first asked.
    toolBarAction = MakeAction(this, "&Toolbar", "toolBarAction");
    toolBarAction->setCheckable(true);
    toolBarAction->setChecked(true);
    statusBarAction = MakeAction(this, "&Status Bar", "statusBarAction");
    statusBarAction->setCheckable(true);
    statusBarAction->setChecked(true);
    connect(statusBarAction, &QAction::toggled, this, [this](bool on) { statusBar()->setVisible(on); });

    refreshAction = MakeAction(this, "&Refresh!", "refreshAction");
    refreshAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_R));
    // Tool buttons show the icon text, so the exclamation mark stays in the menu bar.
    refreshAction->setIconText(Tr("Refresh"));
    connect(refreshAction, &QAction::triggered, this, &CMainFrame::Refresh);
    followAction = MakeAction(this, "&Follow", "followAction");
    followAction->setCheckable(true);
    followAction->setToolTip(Tr("Refresh by itself whenever the log grows"));
    connect(followAction, &QAction::toggled, this, &CMainFrame::SetFollow);

    contentsAction = MakeAction(this, "&Contents", "contentsAction");
    connect(contentsAction, &QAction::triggered, this, &CMainFrame::ShowHelp);
    aboutAction = MakeAction(this, "&About LogVistaer...", "aboutAction");
    connect(aboutAction, &QAction::triggered, this, &CMainFrame::ShowAbout);
}

void CMainFrame::BuildMenus() {
    QMenuBar* bar = menuBar();
    bar->setProperty("menuId", strings::kMenuId);
    fileMenu = bar->addMenu(Tr("&File"));
    fileMenu->addAction(openAction);
    fileMenu->addSeparator();
    fileMenu->addAction(printAction);
    fileMenu->addAction(previewAction);
    fileMenu->addAction(printSetupAction);
    fileMenu->addSeparator();
    // FillRecentMenu inserts its entries before this separator and hides it when there are none.
    recentSeparator = fileMenu->addSeparator();  // after the recent files, when there are any
    fileMenu->addAction(exitAction);

    QMenu* viewMenu = bar->addMenu(Tr("&View"));
    viewMenu->addAction(toolBarAction);
    viewMenu->addAction(statusBarAction);
    viewMenu->addSeparator();
    viewMenu->addAction(followAction);

    // Placed on the bar itself and not in a menu, so one click on it refreshes.
    bar->addAction(refreshAction);

    QMenu* helpMenu = bar->addMenu(Tr("&Help"));
    helpMenu->addAction(contentsAction);
    helpMenu->addSeparator();
    helpMenu->addAction(aboutAction);
}

void CMainFrame::BuildToolBar() {
    toolBar = addToolBar(Tr("Toolbar"));
    toolBar->setObjectName(QStringLiteral("toolBar"));
    toolBar->setMovable(false);
    toolBar->addAction(openAction);
    toolBar->addAction(printAction);
    toolBar->addAction(refreshAction);
    toolBar->addAction(followAction);
    toolBar->addSeparator();
    toolBar->addWidget(new QLabel(Tr(" Filter: "), toolBar));
    filterColumn = new QComboBox(toolBar);
    filterColumn->setObjectName(QStringLiteral("filterColumn"));
    filterColumn->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    toolBar->addWidget(filterColumn);
    filterText = new QLineEdit(toolBar);
    filterText->setObjectName(QStringLiteral("filterText"));
    filterText->setClearButtonEnabled(true);
    filterText->setPlaceholderText(Tr("text, 4xx, or 2026-12-01..2026-12-24"));
    filterText->setMinimumWidth(240);
    toolBar->addWidget(filterText);
    // textEdited reports the user's typing but not changes made by code, so the clear() in OpenLog
    // does not start the timer. Return skips the delay.
    connect(filterText, &QLineEdit::textEdited, this, [this] { filterTimer.start(); });
    connect(filterText, &QLineEdit::returnPressed, this, &CMainFrame::ApplyFilter);
    connect(filterColumn, &QComboBox::currentIndexChanged, this, [this] { filterTimer.start(); });
    connect(toolBarAction, &QAction::toggled, toolBar, &QToolBar::setVisible);
    FillFilterColumns();
}

void CMainFrame::FillFilterColumns() {
    // Clearing and filling the list changes its current index, which would start the filter timer
    // through currentIndexChanged.
    const QSignalBlocker blocker(filterColumn);
    filterColumn->clear();
    // Each entry carries its model column as data, with -1 for all columns. The place in the list
    // will not do: if column 0 has no title it is skipped, and column 1 then stands at place 1
    // instead of 2.
    filterColumn->addItem(Tr("All columns"), -1);
    for (int column = 0; column < model->columnCount(); ++column) {
        const QString title = model->headerData(column, Qt::Horizontal).toString().trimmed();
        if (!title.isEmpty()) filterColumn->addItem(title, column);
    }
}

void CMainFrame::ApplyFilter() {
    // Return may come while the timer still runs; without the stop the same filter would be
    // applied a second time.
    filterTimer.stop();
    const int column = filterColumn->currentData().toInt();
    const QByteArray text = filterText->text().toUtf8();
    model->SetFilter(LogFilter(model->Kind(), column, std::string_view(text.constData(), text.size())));
}

void CMainFrame::ShowStatus(const QString& text) {
    // Kept apart from the status bar, whose message can be replaced for a while by an action's
    // status tip. OnLoadingProgress builds its next text from this copy.
    statusText = text;
    statusBar()->showMessage(text);
}

QString CMainFrame::StatusText() const { return statusText; }

bool CMainFrame::OpenLog(const QString& path) {
    // An absolute path gives a file the same text however it was named relative to the current
    // directory, so UpdateRecentFiles can find its earlier entry by comparing strings.
    const QString absolute = QFileInfo(path).absoluteFilePath();
    // Done before the new file is tried, so that the old log's column widths are stored under its
    // own kind. If the open then fails, no log is open and the table is empty.
    CloseDocument();
    if (!doc->Open(absolute)) {
        refreshAction->setEnabled(false);
        dialogs.showMessage(this, Tr(strings::kNoLogInformation));
        return false;
    }
    // The model must have the new kind's columns before widths are set on them and before the
    // filter list is read from their titles.
    model->Reset(doc->Kind());
    view->SetColumnWidths(doc->Kind(), ReadColumnWidths(doc->Kind()));
    view->horizontalHeader()->setSortIndicatorShown(false);
    FillFilterColumns();
    filterText->clear();
    // Both values go in with one arg() call, so a file name that itself contains "%2" is left as
    // it is.
    setWindowTitle(QStringLiteral("%1 - %2").arg(QFileInfo(absolute).fileName(), Tr(strings::kAppTitle)));
    UpdateRecentFiles(absolute);
    doc->SetFollow(followAction->isChecked());
    doc->Load();
    return true;
}

void CMainFrame::CloseDocument() {
    if (!doc->IsOpen()) return;
    // The widths are read from the view while it still shows this log's columns.
    WriteColumnWidths(doc->Kind(), view->ColumnWidths());
    doc->Close();
    model->Reset(model->Kind());
    refreshAction->setEnabled(false);
    // Close emits no loadingEnded, so after a load cut short the actions are set here; with no log
    // open they are all disabled.
    SetLoadingActions(false);
}

void CMainFrame::Refresh() {
    if (doc->IsOpen()) doc->Load();
}

// The action's check mark decides. A call that differs from it sets the mark and leaves the work
// to the nested call; a click has already changed the mark when it arrives, so it goes straight to
// the document.
void CMainFrame::SetFollow(bool on) {
    if (followAction->isChecked() != on) {
        followAction->setChecked(on);  // comes back here through toggled
        return;
    }
    doc->SetFollow(on);
}

// Printing waits for the end of a load, while records are still being added to the model. The open
// state is read from the document, so this has to be called after it has opened or closed.
void CMainFrame::SetLoadingActions(bool loading) {
    const bool open = doc->IsOpen();
    refreshAction->setEnabled(open && !loading);
    printAction->setEnabled(open && !loading);
    previewAction->setEnabled(open && !loading);
}

void CMainFrame::OnLoadingStarted() {
    ShowStatus(Tr(strings::kLoading));
    SetLoadingActions(true);
}

void CMainFrame::OnRecordsArrived(std::shared_ptr<const RecordChunk> chunk) {
    try {
        model->Append(std::move(chunk));
    } catch (const std::bad_alloc&) {
        // Stop comes before the message because a message box runs an event loop of its own, in
        // which the reader would go on delivering. Batches already queued can still arrive.
        doc->Stop();
        dialogs.showMessage(this, Tr(strings::kLowMemory));
    }
}

void CMainFrame::OnLoadingProgress() {
    const QString loading = Tr(strings::kLoading);
    // Adds a dot for each batch, up to 50; the next one starts again from the bare text. Any other
    // status text is replaced by it.
    QString text = statusText.startsWith(loading) ? statusText + QLatin1Char('.') : loading;
    if (text.size() > loading.size() + kDotsBeforeRestart) text = loading;
    ShowStatus(text);
}

void CMainFrame::OnLoadingEnded(const LoadSummary& summary) {
    // Counts the records of this load, not those in the table: a refresh that finds 5 new records
    // reports 5.
    QString text = Tr(strings::kRecordsLoaded).arg(summary.records);
    const QString problems = ProblemText(summary);
    if (!problems.isEmpty()) text += QStringLiteral("; ") + problems;
    ShowStatus(text);
    SetLoadingActions(false);
    if (summary.error == ENOMEM) dialogs.showMessage(this, Tr(strings::kLowMemory));
}

void CMainFrame::OnHeaderClicked(int column) {
    QHeaderView* header = view->horizontalHeader();
    if (doc->IsLoading()) {
        // The header moves its sort arrow by itself on a click. As no sort takes place during a
        // load, the arrow is put back to the column the model is sorted by, or hidden when there
        // is none.
        header->setSortIndicatorShown(model->SortColumn() >= 0);
        if (model->SortColumn() >= 0) header->setSortIndicator(model->SortColumn(), model->SortOrder());
        dialogs.showMessage(this, Tr(strings::kStillLoading));
        return;
    }
    // A column sorts ascending at its first click and changes direction at each further one; a
    // click on another column starts again with ascending.
    const Qt::SortOrder order = model->SortColumn() == column && model->SortOrder() == Qt::AscendingOrder
                                    ? Qt::DescendingOrder
                                    : Qt::AscendingOrder;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    model->sort(column, order);
    QApplication::restoreOverrideCursor();
    header->setSortIndicatorShown(true);
    header->setSortIndicator(column, order);
}

void CMainFrame::UpdateRecentFiles(const QString& opened) {
    // Removing the path before putting it in front moves a known file to the top instead of
    // listing it twice.
    recentFiles.removeAll(opened);
    recentFiles.prepend(opened);
    while (recentFiles.size() > kRecentFileCount) recentFiles.removeLast();
    WriteRecentFiles(recentFiles);
    FillRecentMenu();
}

void CMainFrame::FillRecentMenu() {
    for (QAction* action : recentActions) {
        fileMenu->removeAction(action);
        // Deleted later and not at once, because OpenLog may have been called from this very
        // action's triggered signal, which is still being delivered.
        action->deleteLater();
    }
    recentActions.clear();
    QAction* before = recentSeparator;
    for (int i = 0; i < recentFiles.size(); ++i) {
        // The slot captures this copy of the path, so it does not depend on the list, which is
        // reordered at each open.
        const QString file = recentFiles[i];
        // The ampersand makes the number the entry's keyboard mnemonic. The path is put in last,
        // so percent signs in it are not taken for place markers.
        auto* action = new QAction(QStringLiteral("&%1 %2").arg(i + 1).arg(QDir::toNativeSeparators(file)), fileMenu);
        action->setObjectName(QStringLiteral("recentFile%1").arg(i + 1));
        connect(action, &QAction::triggered, this, [this, file] { OpenLog(file); });
        fileMenu->insertAction(before, action);
        recentActions.push_back(action);
    }
    recentSeparator->setVisible(!recentActions.isEmpty());
}

void CMainFrame::OpenFromDialog() {
    const QString chosen = dialogs.chooseLogFile(this);
    if (!chosen.isEmpty()) OpenLog(chosen);
}

int CMainFrame::PrintTo(QPrinter& target) {
    // Column widths are in screen pixels, so the screen's resolution is passed along with them; 96
    // stands in when the window has no screen.
    const int dpi = screen() ? static_cast<int>(screen()->logicalDotsPerInchX()) : 96;
    return PrintReport(target, *model, doc->Path(), view->ColumnWidths(), dpi);
}

void CMainFrame::PrintFromDialog() {
    // Print, preview and page setup share one printer object, so paper and margins chosen in one
    // hold for the others.
    QPrintDialog dialog(&printer, this);
    if (dialog.exec() == QDialog::Accepted) PrintTo(printer);
}

void CMainFrame::PrintPreview() {
    QPrintPreviewDialog dialog(&printer, this);
    // Qt emits this whenever the preview needs its pages, again after a change of layout for
    // example, so the report may be drawn several times for one preview.
    connect(&dialog, &QPrintPreviewDialog::paintRequested, this, [this](QPrinter* target) { PrintTo(*target); });
    dialog.exec();
}

void CMainFrame::PrintSetup() {
    QPageSetupDialog dialog(&printer, this);
    dialog.exec();
}

void CMainFrame::ShowHelp() {
    const QString dir = QCoreApplication::applicationDirPath();
    // Both places are relative to the program's directory: from /opt/x/bin the first is
    // /opt/x/share/pelorin/help/logvista.html. The first that exists is opened, with its ".." and
    // symbolic links resolved.
    const QStringList places = {dir + QStringLiteral("/../share/pelorin/help/logvista.html"),
                                dir + QStringLiteral("/../share/doc/pelorin/logvista.html")};
    for (const QString& place : places) {
        if (QFileInfo::exists(place)) {
            QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(place).canonicalFilePath()));
            return;
        }
    }
    dialogs.showMessage(this, Tr("The help pages are not installed."));
}

void CMainFrame::ShowAbout() {
    QMessageBox::about(this, Tr("About LogVistaer"),
                       Tr("LogVistaer\nThe Pelorin log browser: access, error and debug logs in columns."));
}

void CMainFrame::RestorePlacement() {
    const std::optional<WindowPlacement> placement = ReadWindowPlacement();
    // With no stored placement, or one without a positive size, the window keeps the size and the
    // visible bars the constructor gave it.
    if (!placement || placement->width <= 0 || placement->height <= 0) return;
    setGeometry(placement->left, placement->top, placement->width, placement->height);
    toolBarAction->setChecked(placement->toolBarState == kBarVisible);
    statusBarAction->setChecked(placement->statusBarState == kBarVisible);
    // Set directly as well, since toggled is not emitted when setChecked finds the state
    // unchanged.
    toolBar->setVisible(toolBarAction->isChecked());
    statusBar()->setVisible(statusBarAction->isChecked());
    // Comes after setGeometry, so that the stored rectangle is the one the window returns to when
    // it leaves the maximised state.
    if (placement->windowState == kShowMaximized) setWindowState(Qt::WindowMaximized);
    // A window that was minimised when closed comes back normal, as it does on Windows.
}

void CMainFrame::SavePlacement() {
    WindowPlacement placement;
    // For a maximised window this is the rectangle it would return to, not the whole screen. The
    // current geometry serves when Qt has no normal one.
    const QRect normal = normalGeometry().isValid() ? normalGeometry() : geometry();
    placement.top = normal.top();
    placement.left = normal.left();
    placement.width = normal.width();
    placement.height = normal.height();
    placement.windowState = isMaximized() ? kShowMaximized : isMinimized() ? kShowMinimized : kShowNormal;
    // Taken from the action and not from the bar's visibility, which also depends on whether the
    // window itself is shown.
    placement.toolBarState = toolBarAction->isChecked() ? kBarVisible : kBarHidden;
    placement.statusBarState = statusBarAction->isChecked() ? kBarVisible : kBarHidden;
    WriteWindowPlacement(placement);
}

void CMainFrame::closeEvent(QCloseEvent* event) {
    // Stores the column widths and ends a running load, waiting for the reading thread, before the
    // window goes.
    CloseDocument();
    SavePlacement();
    event->accept();
}

}  // namespace logvista
