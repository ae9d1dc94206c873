// VPLMGeneral: ForceExit and NetworkTimeOut, saved by read-modify-write.
#include "controlcenter/srvmgr/PLMGeneral.h"

#include "controlcenter/common/HelpTopics.h"
#include "controlcenter/common/StringTable.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QSpinBox>
#include <QVBoxLayout>

namespace cc {

// Edits two server properties, the handling of requests in progress at shutdown and the network
// time-out. Load() fills the widgets from the gateway without reporting a change, user edits emit
// modified(), and Save() reads the properties afresh, replaces these two and writes the whole set
// back.
VPLMGeneral::VPLMGeneral(VRegistryGateway* gateway, VErrorReporter* reporter, QWidget* parent)
    : VSheetPage(parent), m_gateway(gateway), m_reporter(reporter) {
    setObjectName(QStringLiteral("id202"));
    auto* layout = new QVBoxLayout(this);
    m_finish = new QCheckBox(QStringLiteral("&Finish processing requests in progress before deactivating a document tree."), this);
    m_finish->setObjectName(QStringLiteral("id1284"));
    layout->addWidget(m_finish);
    auto* form = new QFormLayout;
    m_timeOut = new QSpinBox(this);
    m_timeOut->setObjectName(QStringLiteral("id1283"));
    m_timeOut->setRange(0, 65535);
    m_timeOut->setSuffix(QStringLiteral(" s"));
    form->addRow(QStringLiteral("&Network timeout value:"), m_timeOut);
    layout->addLayout(form);
    layout->addStretch(1);
    // clicked fires for user actions and not for setChecked(), so this box needs no guard while
    // loading.
    connect(m_finish, &QCheckBox::clicked, this, &VSheetPage::modified);
    // Unlike clicked, valueChanged also fires for setValue(), so a plain Load() would mark the
    // page as modified if the page's signals were not blocked.
    connect(m_timeOut, &QSpinBox::valueChanged, this, [this] {
        if (!signalsBlocked()) Q_EMIT modified();
    });
}

int VPLMGeneral::HelpContext() const { return HelpControlPage; }

bool VPLMGeneral::Load() {
    ServerProps props{};
    if (m_gateway->GetServerProps(props) != 0) {
        PresentMessageBox({this, QMessageBox::Critical, LoadString(IDS_CAPTION),
                           CodeText(m_gateway->lastResult()).value_or(LoadString(IDS_NO_ERROR_INFO))});
        return false;
    }
    const QSignalBlocker quiet(this);
    // The box is the inverse of the property: 0 ticks it, any other value clears it.
    m_finish->setChecked(props.forceExit == 0);
    // A stored 70000 is shown as 65535, and the next Save() writes that shown value back.
    m_timeOut->setValue(std::clamp(props.networkTimeOut, 0, 65535));
    return true;
}

bool VPLMGeneral::Save() {
    ServerProps props{};
    // Only this page's two fields change: the others stay as stored now, whoever wrote them.
    if (m_gateway->GetServerProps(props) == 0) {
        props.forceExit = ForceExitFor(m_finish->isChecked());
        props.networkTimeOut = m_timeOut->value();
        if (m_gateway->SetServerProps(props) == 0) return true;
    }
    // Reached when either the read or the write failed; lastResult() then describes the call that
    // failed.
    PresentMessageBox({this, QMessageBox::Warning, LoadString(IDS_CAPTION),
                       QStringLiteral("The network time-out and the shutdown option were not saved.\n\n") +
                           CodeText(m_gateway->lastResult()).value_or(LoadString(IDS_NO_ERROR_INFO))});
    return false;
}

}  // namespace cc
