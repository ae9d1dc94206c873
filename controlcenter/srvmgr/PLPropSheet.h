// VPLPropSheet: the server manager, a modeless sheet with the Control, Logs and MIME
// pages, its own gateway and reporter.
#pragma once

#include "controlcenter/common/ErrorReporter.h"
#include "controlcenter/common/RegistryGateway.h"
#include "controlcenter/srvmgr/SheetPage.h"

#include <QDialog>

class QPushButton;
class QTabWidget;

namespace cc {

class VPLMGeneral;
class VPLMLogs;
class VPLMMime;

class VPLPropSheet : public QDialog {
    Q_OBJECT
public:
    // The modified and needs-loading bits of the pages.
    static constexpr int ControlBit = 1;
    static constexpr int MimeBit = 2;
    static constexpr int LogsBit = 4;

    explicit VPLPropSheet(QWidget* parent = nullptr);

    // Saves the modified pages in the order Control, MIME, Logs, stopping at the first
    // that fails (box 285 then); true when all were saved.
    bool Apply();
    int modifiedBits() const { return m_modified; }

    VPLMGeneral* controlPage() const { return m_control; }
    VPLMLogs* logsPage() const { return m_logs; }
    VPLMMime* mimePage() const { return m_mime; }
    QTabWidget* tabs() const { return m_tabs; }
    QPushButton* applyButton() const { return m_apply; }

    void OnOk();
    void OnApplyNow();
    void OnCancel();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    struct Page {
        VSheetPage* page;
        int bit;
        QString title;
    };
    void SetModified(int bit, bool on);
    bool Activate(int index);
    const Page* PageAt(int index) const;

    VRegistryGateway m_gateway;
    VErrorReporter m_reporter;
    QTabWidget* m_tabs;
    VPLMGeneral* m_control;
    VPLMLogs* m_logs;
    VPLMMime* m_mime;
    std::vector<Page> m_pages;
    QPushButton* m_apply;
    int m_modified = 0;
    int m_needsLoading = ControlBit | MimeBit | LogsBit;
    int m_shownIndex = 0;
    bool m_closing = false;
};

}  // namespace cc
