// VErrorReporter and the texts of every result code.
#include "controlcenter/common/ErrorReporter.h"

#include "cfgmate/cfgmate.h"
#include "controlcenter/common/ResultCodes.h"
#include "controlcenter/common/StringTable.h"

#include <QWidget>

#include <cstring>
#include <new>
#include <string.h>

namespace cc {

namespace {

// String ids of the Control Center's codes 0x20000000..0x20000013, in code order.
constexpr int ControlCenterTextIds[] = {
    IDS_CC_NO_ERROR,     IDS_CC_EXCEPTION,        IDS_CC_BAD_STATUS_CHANGE, IDS_CC_BAD_MESSAGE,
    IDS_CC_SERVER_STATE, IDS_RM_NO_MESSAGE,       IDS_CC_START_COMPONENTS,  IDS_CC_BAD_TREE_MESSAGE,
    IDS_CC_TREE_STATE,   IDS_CC_ALREADY,          IDS_CC_CANNOT_SET,        IDS_CC_DESCRIPTIONS,
    IDS_CC_BAD_TREE_ID,  IDS_CC_NOT_STARTED,      IDS_CC_BAD_INDEX,         IDS_CC_NO_RESOURCES,
    IDS_CC_INTERNAL,     IDS_CC_MIME_DUPLICATE,   IDS_CC_LOAD_PROPS,        IDS_CC_SAVE_LOGGING,
};

// The registry manager's codes with a text: 0x10000000..0x1000001C, ids 59143 on.
constexpr std::int32_t LastTextedRegistryCode = 0x1000001C;

// The system's text for an error number, at most 512 characters; none when the system
// only knows the number.
std::optional<QString> SystemText(std::int32_t code) {
    // The extra byte is for the NUL after 512 characters. The text is read through the returned
    // pointer because the GNU strerror_r may return a string of its own and leave the buffer
    // unused.
    char buffer[513] = {};
    const char* text = strerror_r(code, buffer, sizeof buffer);
    if (!text || !*text || std::strncmp(text, "Unknown error", 13) == 0) return std::nullopt;
    return QString::fromLocal8Bit(text).left(512);
}

MessageBoxPresenter& Presenter() {
    // Being local to the function, the presenter is constructed on first use, whatever order the
    // program's other statics are set up in.
    static MessageBoxPresenter presenter;
    return presenter;
}

}  // namespace

// The registry manager's bit is tested first, so a code with both bits set is treated as one of
// its codes.
std::optional<QString> CodeText(std::int32_t code) {
    if (code & RegistryManagerBit) {
        // The ids run parallel to the codes: 0x1000001C gives IDS_RM_GENERIC + 28, and 0x1000001D
        // already gets the text for unexpected codes.
        if (code >= RM_ERR_GENERIC && code <= LastTextedRegistryCode) {
            return LoadString(IDS_RM_GENERIC + (code - RegistryManagerBit));
        }
        return LoadString(IDS_RM_UNEXPECTED);
    }
    if (code & ControlCenterBit) {
        // The low part of the code is the table index: 0x20000002 gives index 2,
        // IDS_CC_BAD_STATUS_CHANGE. Entries must therefore stay in code order.
        const std::int32_t index = code - ControlCenterBit;
        if (index >= 0 && index < static_cast<std::int32_t>(std::size(ControlCenterTextIds))) {
            return LoadString(ControlCenterTextIds[index]);
        }
        if (code == CC_NO_ERROR_INFO) return LoadString(IDS_NO_ERROR_INFO);
        return std::nullopt;
    }
    return SystemText(code);
}

void SetMessageBoxPresenter(MessageBoxPresenter presenter) { Presenter() = std::move(presenter); }

void PresentMessageBox(const MessageBoxRequest& request) {
    if (Presenter()) {
        Presenter()(request);
        return;
    }
    QMessageBox box(request.icon, request.caption, request.text, QMessageBox::Ok, request.owner);
    box.exec();
}

QString VErrorReporter::ComposeReport(int messageId, std::int32_t code) {
    try {
        // The code is recorded before any text is built, so lastResult() is right even when memory
        // runs out.
        m_lastResult = code;
        const QString first = FindString(messageId).value_or(LoadString(IDS_GENERIC_FAILURE));
        const QString second = CodeText(code).value_or(LoadString(IDS_NO_ERROR_INFO));
        m_caption = LoadString(IDS_CAPTION);
        m_text = first + QStringLiteral("\n\n") + second;
    } catch (const std::bad_alloc&) {
        // The empty text is the signal for Report to show no box.
        m_text.clear();
    }
    return m_text;
}

void VErrorReporter::Report(QWidget* owner, int messageId, std::int32_t code) {
    ComposeReport(messageId, code);
    if (m_text.isEmpty()) return;
    PresentMessageBox({owner, QMessageBox::Warning, m_caption, m_text});
}

void VErrorReporter::Message(QWidget* owner, int textId, int captionId, QMessageBox::Icon icon) {
    try {
        if (auto text = FindString(textId)) {
            m_text = *text;
        } else {
            // The number is now read as a result code, and this is the only path on which Message
            // changes lastResult().
            m_lastResult = textId;
            m_text = CodeText(textId).value_or(QString());
        }
        m_caption = LoadString(captionId);
    } catch (const std::bad_alloc&) {
        return;
    }
    PresentMessageBox({owner, icon, m_caption, m_text});
}

}  // namespace cc
