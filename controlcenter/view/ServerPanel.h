// VServerPanel: the server's Start/Continue, Pause and Stop buttons, their status lamps
// and the busy animation.
#pragma once

#include "controlcenter/view/DocTree.h"

#include <QColor>
#include <QPushButton>
#include <QRect>
#include <QTimer>
#include <QWidget>

class QGroupBox;

namespace cc {

class VServerPanel : public QWidget {
    Q_OBJECT
public:
    VServerPanel(VDocTreeList* list, QWidget* parent = nullptr);

    // Buttons and lamps from the list's stored server status; releases pressed buttons.
    void Refresh();
    void ReleaseButtons();
    // Commands 32792..32795: press the button of the request when it is enabled.
    void PressFor(int request);   // REQUEST_START ...
    bool IsButtonEnabled(int controlId) const;
    bool StartButtonReadsContinue() const;

    // Busy animation.
    void SetAnimate(bool animate);
    void ServerBusy();
    void ServerIdle();
    bool animationPlaying() const { return m_playing; }

    enum class Lamp { None, Green, Yellow, Red };
    Lamp litLamp() const { return m_lit; }
    QRect LampRect(int index) const;   // 0 over Start, 1 over Pause, 2 over Stop

    QPushButton* startButton() const { return m_start; }
    QPushButton* pauseButton() const { return m_pause; }
    QPushButton* stopButton() const { return m_stop; }
    void FocusFirstButton();

    QSize sizeHint() const override;

signals:
    void serverRequest(int request);   // REQUEST_START ...
    void focusTreePanel();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void OnButton(QPushButton* button);
    void StartPass();
    void OnPassEnded();
    void Layout();
    QRect AnimationRect() const;

    VDocTreeList* m_list;
    QGroupBox* m_group;
    QPushButton* m_start;
    QPushButton* m_pause;
    QPushButton* m_stop;
    Lamp m_lit = Lamp::None;

    bool m_animate = true;
    bool m_playing = false;
    bool m_stopRequested = false;
    int m_frame = 0;
    QTimer m_passTimer;    // one pass of the animation (timer id 1 of old)
    QTimer m_frameTimer;   // the frames of a pass
};

// Sets a caption with its "&" shown but no mnemonic of the button's own: the frame's
// accelerator table delivers those keys wherever the focus is.
void SetCaption(QPushButton* button, const QString& caption);

}  // namespace cc
