// VErrorReporter: a message id (what failed) and a result code (why) as one warning box.
#pragma once

#include <QMessageBox>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

class QWidget;

namespace cc {

// The text of a result code: the registry manager's codes (bit 28), the Control Center's
// own (bit 29), else the operating system's text for an error number; none when there is none.
std::optional<QString> CodeText(std::int32_t code);

// One message box as the reporter shows it. The default shows a QMessageBox modally;
// tests put a recorder here.
struct MessageBoxRequest {
    QWidget* owner = nullptr;
    QMessageBox::Icon icon = QMessageBox::Warning;
    QString caption;
    QString text;
};
using MessageBoxPresenter = std::function<void(const MessageBoxRequest&)>;
void SetMessageBoxPresenter(MessageBoxPresenter presenter);   // empty: the default again
void PresentMessageBox(const MessageBoxRequest& request);

class VErrorReporter {
public:
    // The two paragraphs of a report: the text of messageId (290 when it has none), an
    // empty line, the text of code (291 when it has none).
    QString ComposeReport(int messageId, std::int32_t code);
    // Shows the report as a warning box owned by owner, caption 144.
    void Report(QWidget* owner, int messageId, std::int32_t code);
    // Shows the text textId (the code text of the number textId when the table has no such
    // string) with the caption captionId and the icon.
    void Message(QWidget* owner, int textId, int captionId, QMessageBox::Icon icon);

    std::int32_t lastResult() const { return m_lastResult; }
    const QString& text() const { return m_text; }
    const QString& caption() const { return m_caption; }

private:
    std::int32_t m_lastResult = 0x20000000;
    QString m_text;
    QString m_caption;
};

}  // namespace cc
