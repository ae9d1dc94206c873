// The server manager's Control page (dialog 202): shutdown behaviour and network time-out.
#pragma once

#include "controlcenter/common/ErrorReporter.h"
#include "controlcenter/common/RegistryGateway.h"
#include "controlcenter/srvmgr/SheetPage.h"

class QCheckBox;
class QSpinBox;

namespace cc {

class VPLMGeneral : public VSheetPage {
    Q_OBJECT
public:
    VPLMGeneral(VRegistryGateway* gateway, VErrorReporter* reporter, QWidget* parent = nullptr);
    bool Load() override;
    bool Save() override;
    int HelpContext() const override;

    QCheckBox* finishRequests() const { return m_finish; }
    QSpinBox* networkTimeOut() const { return m_timeOut; }

private:
    VRegistryGateway* m_gateway;
    VErrorReporter* m_reporter;
    QCheckBox* m_finish;
    QSpinBox* m_timeOut;
};

// ForceExit as the server reads it: 1 cuts the requests in progress when a tree or the
// server stops, 0 lets them finish. The box says "finish", so ticked stores 0.
inline std::int32_t ForceExitFor(bool finishRequests) { return finishRequests ? 0 : 1; }

}  // namespace cc
