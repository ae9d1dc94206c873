// VMainFrame: the Control Center's main window: menus, toolbar, status bar, accelerators,
// window placement, its settings, the log browsers, help, options and About.
#pragma once

#include "controlcenter/common/ErrorReporter.h"
#include "controlcenter/common/RegistryGateway.h"
#include "controlcenter/common/Settings.h"
#include "controlcenter/frame/BrowserLaunch.h"
#include "controlcenter/view/MCVue.h"

#include <QHash>
#include <QMainWindow>
#include <QPointer>

#include <functional>

class QAction;
class QLabel;
class QMenu;
class QToolBar;

namespace cc {

// Makes a manager sheet (a modeless window) on the GUI thread; empty while the program
// has no such sheet, and the commands that open it stay disabled.
using SheetFactory = std::function<QWidget*(QWidget* frame, int treeNumber)>;

class VMainFrame : public QMainWindow {
    Q_OBJECT
public:
    // settings: loaded already; the frame saves them when it closes.
    explicit VMainFrame(const CCSettings& settings, QWidget* parent = nullptr);
    ~VMainFrame() override;

    // Builds the view; CC_FAILED when the list cannot be loaded (lastResult says why).
    int Create();
    std::int32_t lastResult() const { return m_lastResult; }

    // Places and shows the frame as the settings say.
    void ShowAsStored();

    void SetStatusText(const QString& text);
    QString statusText() const;
    // The command's action (menus, toolbar and accelerators share it).
    QAction* Command(int commandId) const { return m_commands.value(commandId); }
    void Execute(int commandId);
    // The enabled states of the commands as they are now.
    void UpdateCommands();

    void SetServerManagerFactory(SheetFactory factory);
    void SetTreeManagerFactory(SheetFactory factory);
    QWidget* serverManager() const { return m_serverManager; }
    QWidget* treeManager() const { return m_treeManager; }

    void OpenServerManager();
    void OpenTreeManager(int treeNumber);
    void LaunchBrowser(int kind);
    void ShowOptions();
    // Takes over the choices of an accepted options dialog.
    void ApplyOptions(bool closeBrowsers, bool largeButtons, bool animationDisabled);
    void ShowAbout();

    VMCVue* view() const { return m_view; }
    const CCSettings& settings() const { return m_settings; }
    const BrowserList& browsers() const { return m_browsers; }
    QToolBar* toolBar() const { return m_toolBar; }

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QAction* AddCommand(int commandId, const QString& text);
    void BuildCommands();
    void BuildMenus();
    void BuildToolBar();
    void BuildAccelerators();
    void ApplyToolbarSize();
    void TrackWindow();
    void ShowManagersFor(bool minimized);

    CCSettings m_settings;
    VRegistryGateway m_gateway;
    VErrorReporter m_reporter;
    VMCVue* m_view = nullptr;
    QToolBar* m_toolBar = nullptr;
    QLabel* m_statusLabel = nullptr;
    QHash<int, QAction*> m_commands;
    QMenu* m_treePopup = nullptr;
    QMenu* m_serverPopup = nullptr;
    BrowserList m_browsers;
    QString m_startupDirectory;
    SheetFactory m_serverManagerFactory;
    SheetFactory m_treeManagerFactory;
    QPointer<QWidget> m_serverManager;
    QPointer<QWidget> m_treeManager;
    std::int32_t m_lastResult = CC_NO_ERROR;
    bool m_closing = false;
};

}  // namespace cc
