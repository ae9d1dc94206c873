// The log browser's main window: menu, tool bar with the filter box, the list, the
// status bar, and what the commands do.
#pragma once

#include <QMainWindow>
#include <QPrinter>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <memory>

#include "logviewer/CLogVistaerDoc.h"

class QAction;
class QComboBox;
class QLineEdit;
class QMenu;

namespace logvista {

class CLogVistaerView;
class LogTableModel;

// What the window asks of the user, replaceable in tests.
struct FrameDialogs {
    std::function<void(QWidget* parent, const QString& text)> showMessage;
    std::function<QString(QWidget* parent)> chooseLogFile;  // empty: cancelled
};
FrameDialogs DefaultFrameDialogs();

class CMainFrame : public QMainWindow {
    Q_OBJECT
public:
    explicit CMainFrame(FrameDialogs dialogs = DefaultFrameDialogs(), QWidget* parent = nullptr);
    ~CMainFrame() override;

    // Opens a log and starts loading it; false (with message 129) when it is no log.
    bool OpenLog(const QString& path);
    void Refresh();
    void SetFollow(bool on);
    // Prints the report of the rows shown to `printer`; the number of pages.
    int PrintTo(QPrinter& printer);

    CLogVistaerDoc& Doc() { return *doc; }
    LogTableModel& Model() { return *model; }
    CLogVistaerView& View() { return *view; }
    QString StatusText() const;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void BuildActions();
    void BuildMenus();
    void BuildToolBar();
    void RestorePlacement();
    void SavePlacement();
    void CloseDocument();
    void UpdateRecentFiles(const QString& opened);
    void FillRecentMenu();
    void SetLoadingActions(bool loading);
    void OnLoadingStarted();
    void OnRecordsArrived(std::shared_ptr<const RecordChunk> chunk);
    void OnLoadingProgress();
    void OnLoadingEnded(const LoadSummary& summary);
    void OnHeaderClicked(int column);
    void ApplyFilter();
    void FillFilterColumns();
    void ShowStatus(const QString& text);
    void OpenFromDialog();
    void PrintFromDialog();
    void PrintPreview();
    void PrintSetup();
    void ShowHelp();
    void ShowAbout();

    FrameDialogs dialogs;
    std::unique_ptr<CLogVistaerDoc> doc;
    LogTableModel* model = nullptr;
    CLogVistaerView* view = nullptr;
    QPrinter printer;
    QStringList recentFiles;
    QString statusText;

    QMenu* fileMenu = nullptr;
    QMenu* recentMenu = nullptr;
    QAction* openAction = nullptr;
    QAction* printAction = nullptr;
    QAction* previewAction = nullptr;
    QAction* printSetupAction = nullptr;
    QAction* exitAction = nullptr;
    QAction* toolBarAction = nullptr;
    QAction* statusBarAction = nullptr;
    QAction* refreshAction = nullptr;
    QAction* followAction = nullptr;
    QAction* contentsAction = nullptr;
    QAction* aboutAction = nullptr;
    QAction* recentSeparator = nullptr;
    QList<QAction*> recentActions;
    QToolBar* toolBar = nullptr;
    QComboBox* filterColumn = nullptr;
    QLineEdit* filterText = nullptr;
    QTimer filterTimer;
};

// The log named by the command line: its first token, a quoted text or the text up to
// the first blank (a program that starts us with an argument vector gives it whole).
QString LogFileOfCommandLine(const QStringList& arguments);

}  // namespace logvista
