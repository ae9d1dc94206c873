// VStatusWaitDialog: shown while a server request waits for the server's answer.
#pragma once

#include <QDialog>
#include <QTimer>

class QLabel;

namespace cc {

class VStatusWaitDialog : public QDialog {
    Q_OBJECT
public:
    explicit VStatusWaitDialog(const QString& text, QWidget* parent = nullptr);
    int iconIndex() const { return m_icon; }   // 0..11: icons 152..162, then 151

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QLabel* m_text;
    QTimer m_timer;
    int m_icon = 0;
};

}  // namespace cc
