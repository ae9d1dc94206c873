// VServerPanel: buttons, lamps and busy animation of the server control panel.
#include "controlcenter/view/ServerPanel.h"

#include "controlcenter/common/ControlIds.h"
#include "controlcenter/common/StringTable.h"

#include <QGroupBox>
#include <QKeyEvent>
#include <QPainter>
#include <QtMath>

namespace cc {

namespace {

constexpr int ButtonWidth = 80;
constexpr int ButtonHeight = 25;
constexpr int ButtonGap = 90;
constexpr int PanelWidth = 430;
constexpr int PanelHeight = 112;
constexpr int AnimationSize = 64;
constexpr int PassMs = 2100;
constexpr int FrameMs = 70;
// 2100 / 70 gives 30 frames, so m_frame runs from 0 to 29. The division is between integers: a
// pass length that is no multiple of FrameMs would lose its remainder here.
constexpr int FramesPerPass = PassMs / FrameMs;

const QColor Green(0, 255, 0);
const QColor Yellow(255, 255, 0);
const QColor Red(255, 0, 0);
const QColor Unlit(192, 192, 192);

// The parent owns the button. Its object name is made from the control id, so a button can be
// looked up by number.
QPushButton* MakeButton(QWidget* parent, int id, const QString& caption) {
    auto* button = new QPushButton(parent);
    button->setObjectName(QStringLiteral("id%1").arg(id));
    SetCaption(button, caption);
    button->resize(ButtonWidth, ButtonHeight);
    return button;
}

// A sunken frame 2 pixels outside rect: grey and white, black inside.
void DrawFrame(QPainter& painter, const QRect& rect) {
    // QRect's right and bottom are the last pixels inside it, so the sides differ: left and top
    // move out by 2 to hold a grey and a black line, right and bottom by 1 for the white line. A
    // button at (10, 10) of 80 x 25 ends at (89, 34), and its outer frame runs from (8, 8) to (90,
    // 35).
    const QRect outer = rect.adjusted(-2, -2, 1, 1);
    painter.setPen(QColor(128, 128, 128));
    painter.drawLine(outer.topLeft(), outer.topRight());
    painter.drawLine(outer.topLeft(), outer.bottomLeft());
    painter.setPen(Qt::white);
    painter.drawLine(outer.bottomLeft(), outer.bottomRight());
    painter.drawLine(outer.topRight(), outer.bottomRight());
    const QRect inner = outer.adjusted(1, 1, -1, -1);
    painter.setPen(Qt::black);
    painter.drawLine(inner.topLeft(), inner.topRight());
    painter.drawLine(inner.topLeft(), inner.bottomLeft());
}

}  // namespace

void SetCaption(QPushButton* button, const QString& caption) {
    button->setText(caption);
    // Must follow setText, which makes a shortcut of its own from the letter after "&". The other
    // way round the mnemonic would be back.
    button->setShortcut(QKeySequence());
}

// The list is not owned. Refresh already reads it here, so it must be valid at construction and
// outlive the panel.
VServerPanel::VServerPanel(VDocTreeList* list, QWidget* parent) : QWidget(parent), m_list(list) {
    setObjectName(QStringLiteral("id%1").arg(IDD_SERVER_PANEL));
    m_group = new QGroupBox(QStringLiteral("&Pelorin Control Panel"), this);
    m_start = MakeButton(this, IDC_SERVER_START, LoadString(IDS_BUTTON_START));
    m_pause = MakeButton(this, IDC_SERVER_PAUSE, QStringLiteral("&Pause"));
    m_stop = MakeButton(this, IDC_SERVER_STOP, QStringLiteral("St&op"));
    for (QPushButton* button : {m_start, m_pause, m_stop}) {
        // The filter sees the Tab and arrow keys before the button does and moves the focus
        // itself.
        button->installEventFilter(this);
        connect(button, &QPushButton::clicked, this, [this, button] { OnButton(button); });
    }
    // Single shot, because OnPassEnded decides after each pass whether another one starts.
    m_passTimer.setSingleShot(true);
    m_passTimer.setInterval(PassMs);
    connect(&m_passTimer, &QTimer::timeout, this, &VServerPanel::OnPassEnded);
    m_frameTimer.setInterval(FrameMs);
    connect(&m_frameTimer, &QTimer::timeout, this, [this] {
        m_frame = (m_frame + 1) % FramesPerPass;
        // The margin of 3 takes in the frame that DrawFrame puts outside the area, while the rest
        // of the panel is left out of the repaint 70 ms apart.
        update(AnimationRect().adjusted(-3, -3, 3, 3));
    });
    resize(sizeHint());
    // A hidden widget gets its resize event only when it is about to be shown, so the buttons are
    // placed here for callers that ask for a position earlier.
    Layout();
    Refresh();
}

QSize VServerPanel::sizeHint() const { return {PanelWidth, PanelHeight}; }

// Places the buttons from the lower right corner. At 430 x 112 the top is 112 - 22 - 25 = 65 and
// the first left edge 430 - 24 - 180 - 80 = 146, so Pause is at 236 and Stop at 326, ending 24
// pixels before the panel's edge.
void VServerPanel::Layout() {
    m_group->setGeometry(rect().adjusted(4, 0, -4, -4));
    const int top = height() - 22 - ButtonHeight;
    const int firstLeft = width() - 24 - 2 * ButtonGap - ButtonWidth;
    m_start->move(firstLeft, top);
    m_pause->move(firstLeft + ButtonGap, top);
    m_stop->move(firstLeft + 2 * ButtonGap, top);
}

void VServerPanel::resizeEvent(QResizeEvent*) { Layout(); }

// Centres the square in the space left of the Start button, then shifts it by 6 and 4 pixels. With
// Start at 146 it lies at (47, 28). It depends on the button's position, so Layout has to come
// first.
QRect VServerPanel::AnimationRect() const {
    const int spaceLeft = m_start->x();
    return {(spaceLeft - AnimationSize) / 2 + 6, (height() - AnimationSize) / 2 + 4, AnimationSize, AnimationSize};
}

// The lamp follows its button: for Start at (146, 65) it is 19 x 7 pixels at (175, 50). An index
// other than 0 or 1 gives the lamp over Stop.
QRect VServerPanel::LampRect(int index) const {
    const QPushButton* button = index == 0 ? m_start : index == 1 ? m_pause : m_stop;
    const QRect b = button->geometry();
    return {b.left() + (b.width() - 20) / 2 - 1, b.top() - 15, 19, 7};
}

void VServerPanel::Refresh() {
    const std::int32_t status = m_list->serverStatus();
    switch (status) {
    case CC_SRV_STARTED:
    case CC_SRV_CONTINUED:
        m_start->setEnabled(false);
        SetCaption(m_start, LoadString(IDS_BUTTON_START));
        m_pause->setEnabled(true);
        m_stop->setEnabled(true);
        m_lit = Lamp::Green;
        break;
    case CC_SRV_STOPPED:
    case CC_SRV_UNKNOWN:
        m_start->setEnabled(true);
        SetCaption(m_start, LoadString(IDS_BUTTON_START));
        m_pause->setEnabled(false);
        m_stop->setEnabled(false);
        // Stopped and unknown offer the same buttons; only the lamp tells them apart.
        m_lit = status == CC_SRV_STOPPED ? Lamp::Red : Lamp::None;
        break;
    case CC_SRV_PAUSED:
        m_start->setEnabled(true);
        SetCaption(m_start, LoadString(IDS_BUTTON_CONTINUE));
        m_pause->setEnabled(false);
        m_stop->setEnabled(true);
        m_lit = Lamp::Yellow;
        break;
    // With any other status the buttons keep their enabled state and captions from the last known
    // one, and only the lamps go out.
    default: m_lit = Lamp::None; break;
    }
    // Ends the pressed look that OnButton gave a button when its request went out.
    ReleaseButtons();
    update();
}

void VServerPanel::ReleaseButtons() {
    for (QPushButton* button : {m_start, m_pause, m_stop}) button->setDown(false);
}

bool VServerPanel::IsButtonEnabled(int controlId) const {
    switch (controlId) {
    case IDC_SERVER_START: return m_start->isEnabled();
    case IDC_SERVER_PAUSE: return m_pause->isEnabled();
    case IDC_SERVER_STOP: return m_stop->isEnabled();
    default: return false;
    }
}

// The caption doubles as state: Refresh sets it from the same two strings, and PressFor relies on
// it to tell Start from Continue.
bool VServerPanel::StartButtonReadsContinue() const { return m_start->text() == LoadString(IDS_BUTTON_CONTINUE); }

// The first button stands for two requests, and the stored status picks one, not the caption. In a
// status that fits neither, request stays 0 and nothing is sent.
void VServerPanel::OnButton(QPushButton* button) {
    if (!button->isEnabled()) return;
    int request = 0;
    if (button == m_start) {
        const std::int32_t status = m_list->serverStatus();
        if (status == CC_SRV_STOPPED || status == CC_SRV_UNKNOWN) request = REQUEST_START;
        else if (status == CC_SRV_PAUSED) request = REQUEST_CONTINUE;
    } else if (button == m_pause) {
        request = REQUEST_PAUSE;
    } else {
        request = REQUEST_STOP;
    }
    if (request == 0) return;
    // Qt has already raised the button when it emits clicked, so it is pressed again here and
    // stays down until ReleaseButtons. This comes before the signal: a slot that runs at once and
    // calls Refresh could otherwise not release it.
    button->setDown(true);
    emit serverRequest(request);
}

void VServerPanel::PressFor(int request) {
    QPushButton* button = request == REQUEST_PAUSE ? m_pause : request == REQUEST_STOP ? m_stop : m_start;
    // A button that is still down has a request on its way, so a second one is dropped.
    if (!button->isEnabled() || button->isDown()) return;
    // Start and Continue share a button, so the request must match what it reads now:
    // REQUEST_CONTINUE does nothing while the caption is Start, and the reverse.
    if (request == REQUEST_START && StartButtonReadsContinue()) return;
    if (request == REQUEST_CONTINUE && !StartButtonReadsContinue()) return;
    OnButton(button);
}

void VServerPanel::FocusFirstButton() {
    for (QPushButton* button : {m_start, m_pause, m_stop}) {
        if (button->isEnabled()) {
            button->setFocus(Qt::ShortcutFocusReason);
            return;
        }
    }
    // With all three disabled nothing here can take the focus, so the tree panel is asked to.
    emit focusTreePanel();
}

// Moves the focus among the enabled buttons without wrapping round. If Start is disabled, Tab on
// Pause goes to Stop, while Backtab on Pause finds nothing before it and hands the focus to the
// tree panel. The keys handled here return true, which keeps Qt's own focus chain from moving the
// focus a second time.
bool VServerPanel::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress) return QWidget::eventFilter(watched, event);
    const int key = static_cast<QKeyEvent*>(event)->key();
    const bool forward = key == Qt::Key_Tab || key == Qt::Key_Right || key == Qt::Key_Down;
    const bool backward = key == Qt::Key_Backtab || key == Qt::Key_Left || key == Qt::Key_Up;
    if (!forward && !backward) return QWidget::eventFilter(watched, event);
    QPushButton* order[] = {m_start, m_pause, m_stop};
    int index = 0;
    while (index < 3 && order[index] != watched) ++index;
    for (int step = forward ? index + 1 : index - 1; step >= 0 && step < 3; step += forward ? 1 : -1) {
        if (order[step]->isEnabled()) {
            order[step]->setFocus(forward ? Qt::TabFocusReason : Qt::BacktabFocusReason);
            return true;
        }
    }
    emit focusTreePanel();
    return true;
}

// Switching off cuts the running pass short, unlike ServerIdle. Switching on starts nothing by
// itself; the next ServerBusy does.
void VServerPanel::SetAnimate(bool animate) {
    m_animate = animate;
    if (!animate && m_playing) {
        m_passTimer.stop();
        m_frameTimer.stop();
        m_playing = false;
        m_stopRequested = false;
        m_frame = 0;
        update();
    }
}

void VServerPanel::ServerBusy() {
    // Withdraws a stop asked for during the running pass, so OnPassEnded goes on with another pass
    // instead of ending.
    m_stopRequested = false;
    if (!m_animate || m_playing) return;
    StartPass();
}

// Only leaves a note for OnPassEnded, so the globe finishes its turn: idle after 500 ms still
// plays to 2100 ms. If nothing is playing, the note stays until the next ServerBusy clears it.
void VServerPanel::ServerIdle() { m_stopRequested = true; }

void VServerPanel::StartPass() {
    m_playing = true;
    m_frame = 0;
    m_passTimer.start();
    // A minimized window needs no repaints, but the pass timer runs all the same, so busy and idle
    // keep working. The window is looked at again when the next pass starts.
    if (!window()->isMinimized()) m_frameTimer.start();
}

void VServerPanel::OnPassEnded() {
    m_playing = false;
    m_frameTimer.stop();
    if (!m_stopRequested && m_animate) {
        StartPass();
    } else {
        m_stopRequested = false;
        m_frame = 0;
    }
    update();
}

void VServerPanel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    for (QPushButton* button : {m_start, m_pause, m_stop}) DrawFrame(painter, button->geometry());
    // Both arrays are in LampRect's order: Start, Pause, Stop. Lamp::None matches no entry, which
    // leaves all three unlit.
    const QColor lit[] = {Green, Yellow, Red};
    const Lamp lamps[] = {Lamp::Green, Lamp::Yellow, Lamp::Red};
    for (int i = 0; i < 3; ++i) {
        const QRect lamp = LampRect(i);
        DrawFrame(painter, lamp);
        painter.fillRect(lamp, m_lit == lamps[i] ? lit[i] : Unlit);
    }
    // The animation: a globe of meridians that turns while the server is busy.
    const QRect area = AnimationRect();
    DrawFrame(painter, area);
    painter.fillRect(area, QColor(0, 0, 128));
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF globe = QRectF(area).adjusted(8, 8, -8, -8);
    painter.setPen(QPen(QColor(0, 255, 255), 1.5));
    painter.setBrush(QColor(0, 64, 160));
    painter.drawEllipse(globe);
    painter.setBrush(Qt::NoBrush);
    // One pass is one full turn. The three meridians lie 60 degrees apart and each is an ellipse
    // whose half width is |cos(phase)| of the globe's 24 pixels: 24, 12 and 12 at frame 0. The
    // same picture comes back every 60 degrees, that is every 5 frames, so going from frame 29 to
    // frame 0 shows no jump.
    const double turn = 2.0 * M_PI * m_frame / FramesPerPass;
    for (int meridian = 0; meridian < 3; ++meridian) {
        const double phase = turn + meridian * M_PI / 3.0;
        const double halfWidth = std::abs(std::cos(phase)) * globe.width() / 2.0;
        painter.drawEllipse(QRectF(globe.center().x() - halfWidth, globe.top(), 2 * halfWidth, globe.height()));
    }
    painter.drawLine(QPointF(globe.left(), globe.center().y()), QPointF(globe.right(), globe.center().y()));
}

}  // namespace cc
