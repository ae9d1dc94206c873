// VPLPropSheet: pages, the four buttons, the apply order and the cancel question.
#include "controlcenter/srvmgr/PLPropSheet.h"

#include "controlcenter/common/HelpTopics.h"
#include "controlcenter/common/StringTable.h"
#include "controlcenter/srvmgr/PLMGeneral.h"
#include "controlcenter/srvmgr/PLMLogs.h"
#include "controlcenter/srvmgr/PLMMime.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

namespace cc {


// Runs a modeless property sheet whose pages load when first shown and are written only when
// modified. Two bit masks drive it: m_needsLoading loses a page's bit once Load succeeds, while
// m_modified gains the bit when the page emits modified and loses it when Save succeeds. Tab
// changes go through Activate; the OK, Apply and Cancel handlers share Apply. The pages are
// created and listed before the signals are connected, because the connections loop over that
// list.
VPLPropSheet::VPLPropSheet(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("serverManager"));
    setWindowTitle(LoadString(IDS_SRVMGR_CAPTION));
    setModal(false);
    auto* layout = new QVBoxLayout(this);
    m_tabs = new QTabWidget(this);
    m_control = new VPLMGeneral(&m_gateway, &m_reporter, m_tabs);
    m_logs = new VPLMLogs(&m_gateway, &m_reporter, m_tabs);
    m_mime = new VPLMMime(&m_gateway, &m_reporter, m_tabs);
    m_pages = {{m_control, ControlBit, QStringLiteral("Control")},
               {m_mime, MimeBit, QStringLiteral("MIME")},
               {m_logs, LogsBit, QStringLiteral("Logs")}};
    // Tabs in the order Control, Logs, MIME; saving goes Control, MIME, Logs.
    m_tabs->addTab(m_control, QStringLiteral("Control"));
    m_tabs->addTab(m_logs, QStringLiteral("Logs"));
    m_tabs->addTab(m_mime, QStringLiteral("MIME"));
    layout->addWidget(m_tabs, 1);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* ok = new QPushButton(LoadString(IDS_SHEET_OK), this);
    ok->setObjectName(QStringLiteral("id57342"));
    auto* cancel = new QPushButton(LoadString(IDS_SHEET_CANCEL), this);
    cancel->setObjectName(QStringLiteral("id57341"));
    m_apply = new QPushButton(LoadString(IDS_SHEET_APPLY), this);
    m_apply->setObjectName(QStringLiteral("id57340"));
    m_apply->setEnabled(false);
    auto* help = new QPushButton(LoadString(IDS_SHEET_HELP), this);
    help->setObjectName(QStringLiteral("id57339"));
    for (QPushButton* button : {ok, cancel, m_apply, help}) {
        // With auto-default off, Enter presses OK even when another of the four buttons has the
        // focus.
        button->setAutoDefault(false);
        buttons->addWidget(button);
    }
    ok->setDefault(true);
    layout->addLayout(buttons);
    connect(ok, &QPushButton::clicked, this, &VPLPropSheet::OnOk);
    connect(cancel, &QPushButton::clicked, this, &VPLPropSheet::OnCancel);
    connect(m_apply, &QPushButton::clicked, this, &VPLPropSheet::OnApplyNow);
    connect(help, &QPushButton::clicked, this, [this] {
        if (const Page* page = PageAt(m_tabs->currentIndex())) ShowHelp(page->page->HelpContext());
    });
    for (const Page& page : m_pages) {
        // Each connection carries its own page's bit by value, so the signal need not say who sent
        // it.
        const int bit = page.bit;
        connect(page.page, &VSheetPage::modified, this, [this, bit] { SetModified(bit, true); });
    }
    connect(m_tabs, &QTabWidget::currentChanged, this, [this](int index) {
        if (Activate(index)) {
            m_shownIndex = index;
        } else {
            // Without the blocker, going back to the last good tab would emit currentChanged again
            // and re-enter this handler.
            const QSignalBlocker quiet(m_tabs);
            m_tabs->setCurrentIndex(m_shownIndex);
        }
    });
    // Adding the first tab made it current before the handler was connected, so the first page has
    // to be loaded by hand.
    Activate(0);
    resize(sizeHint().expandedTo(QSize(520, 340)));
}

// Matches by widget because the tab order differs from m_pages: tab 1 is Logs, which is
// m_pages[2]. An index without a tab gives null.
const VPLPropSheet::Page* VPLPropSheet::PageAt(int index) const {
    QWidget* widget = m_tabs->widget(index);
    for (const Page& page : m_pages) {
        if (page.page == widget) return &page;
    }
    return nullptr;
}

bool VPLPropSheet::Activate(int index) {
    const Page* page = PageAt(index);
    if (!page) return false;
    if (!(m_needsLoading & page->bit)) return true;
    if (!page->page->Load()) return false;
    // Cleared only after a successful Load, so a page that failed is tried again at the next
    // visit. From 7, showing Logs (4) leaves 3.
    m_needsLoading &= ~page->bit;
    return true;
}

void VPLPropSheet::SetModified(int bit, bool on) {
    m_modified = on ? (m_modified | bit) : (m_modified & ~bit);
    // Read before the button is disabled, since a disabled widget cannot keep the focus; OK then
    // receives it.
    const bool hadFocus = m_apply->hasFocus();
    m_apply->setEnabled(m_modified != 0);
    if (hadFocus && m_modified == 0) findChild<QPushButton*>(QStringLiteral("id57342"))->setFocus();
}

bool VPLPropSheet::Apply() {
    // Only the page in front is validated, before anything is written. A refusal returns false
    // without the message box below.
    if (const Page* current = PageAt(m_tabs->currentIndex()); current && !current->page->Validate()) return false;
    bool failed = false;
    for (const Page& page : m_pages) {   // Control, MIME, Logs
        if (!(m_modified & page.bit)) continue;
        // Pages saved before a failure stay saved. With all three modified (7) and MIME failing,
        // Control's bit is gone, 6 remains and Logs is not tried.
        if (!page.page->Save()) {
            failed = true;
            break;
        }
        SetModified(page.bit, false);
    }
    if (failed) PresentMessageBox({this, QMessageBox::Critical, LoadString(IDS_CAPTION), LoadString(IDS_APPLY_FAILED)});
    return !failed;
}

void VPLPropSheet::OnOk() {
    Apply();
    // Set before close() so that closeEvent lets the sheet go even if modified bits remain.
    m_closing = true;
    close();
}

void VPLPropSheet::OnApplyNow() {
    // A failed apply closes the sheet; its box has said what was not saved.
    if (!Apply()) {
        m_closing = true;
        close();
    }
}

void VPLPropSheet::OnCancel() {
    if (m_modified == 0) {
        m_closing = true;
        close();
        return;
    }
    const QMessageBox::StandardButton answer =
        QMessageBox::question(this, QString(), LoadString(IDS_SRV_CANCEL_QUESTION),
                              QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, QMessageBox::Yes);
    if (answer == QMessageBox::Cancel) return;
    // No skips the saving and drops the edits; Cancel has already returned with the sheet still
    // open.
    if (answer == QMessageBox::Yes) Apply();
    m_closing = true;
    close();
}

void VPLPropSheet::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_F1) {
        if (const Page* page = PageAt(m_tabs->currentIndex())) ShowHelp(page->page->HelpContext());
        return;
    }
    // Taken before QDialog sees it, whose default is to reject the dialog, so that Escape asks the
    // same question as the Cancel button.
    if (event->key() == Qt::Key_Escape) {
        OnCancel();
        return;
    }
    QDialog::keyPressEvent(event);
}

void VPLPropSheet::closeEvent(QCloseEvent* event) {
    // The window's close box asks as Cancel does.
    if (!m_closing && m_modified != 0) {
        event->ignore();
        OnCancel();
        return;
    }
    QDialog::closeEvent(event);
}

}  // namespace cc
