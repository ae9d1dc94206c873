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

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QLabel* m_text;
    QTimer m_timer;
    int m_icon = 0;
};

}  // namespace cc
