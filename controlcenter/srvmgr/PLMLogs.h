// The server manager's Logs page (dialog 204) with its Debugging dialog (218) and the
// host-name warning (216).
#pragma once

#include "controlcenter/common/ErrorReporter.h"
#include "controlcenter/common/RegistryGateway.h"
#include "controlcenter/srvmgr/SheetPage.h"

#include <QDialog>

#include <functional>

class QCheckBox;
class QLineEdit;

namespace cc {

// Debug mask bits the Debugging dialog edits.
inline constexpr std::int32_t DebugCgiData = 0x40;
inline constexpr std::int32_t DebugHttp = 0x1000;
inline constexpr std::int32_t DebugNetworkIo = 0x2000;

class VDebuggingDialog : public QDialog {
    Q_OBJECT
public:
    VDebuggingDialog(const QString& debugLog, std::int32_t mask, QWidget* parent = nullptr);
    QString debugLog() const;
    // The three boxes' bits; the bits of categories the dialog does not show stay.
    std::int32_t mask() const;

private:
    std::int32_t m_otherBits;
    QLineEdit* m_log;
    QCheckBox* m_cgi;
    QCheckBox* m_http;
    QCheckBox* m_network;
};

// The warning before host names replace addresses in the access log; true for YES.
// dontShowAgain receives the state of its check box.
class VHostnameWarningDialog : public QDialog {
    Q_OBJECT
public:
    explicit VHostnameWarningDialog(QWidget* parent = nullptr);
    bool dontShowAgain() const;

private:
    QCheckBox* m_dontShow;
};

class VPLMLogs : public VSheetPage {
    Q_OBJECT
public:
    VPLMLogs(VRegistryGateway* gateway, VErrorReporter* reporter, QWidget* parent = nullptr);
    ~VPLMLogs() override;
    bool Load() override;
    bool Save() override;
    int HelpContext() const override;

    QLineEdit* accessLog() const { return m_accessLog; }
    QLineEdit* errorLog() const { return m_errorLog; }
    QCheckBox* reverseDns() const { return m_reverseDns; }
    QCheckBox* accessTime() const { return m_accessTime; }
    QString debugLog() const { return m_debugLog; }
    std::int32_t debugMask() const { return m_debugMask; }
    bool hostnameWarning() const { return m_hostnameWarning; }

    // How the page asks its two dialogs (tests answer instead of a person): the warning
    // returns YES and sets dontShowAgain; the debugging dialog returns OK with its values.
    std::function<bool(bool& dontShowAgain)> askHostnameWarning;
    std::function<bool(QString& debugLog, std::int32_t& mask)> askDebugging;

private:
    void OnReverseDns(bool checked);
    void OnDebug();
    void Browse(QLineEdit* field, int titleId, int filterIndex);

    VRegistryGateway* m_gateway;
    VErrorReporter* m_reporter;
    QLineEdit* m_accessLog;
    QLineEdit* m_errorLog;
    QCheckBox* m_reverseDns;
    QCheckBox* m_accessTime;
    QString m_debugLog;
    std::int32_t m_debugMask = 0;
    bool m_hostnameWarning = true;
};

}  // namespace cc
