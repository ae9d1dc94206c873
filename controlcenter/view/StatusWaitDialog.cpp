// VStatusWaitDialog: the text of the request and a clock that turns once a second.
#include "controlcenter/view/StatusWaitDialog.h"

#include "controlcenter/common/ControlIds.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QtMath>

namespace cc {

namespace {
constexpr int IconSize = 32;
// Twelve positions at one a second: the hand moves 30 degrees a step and comes round in 12
// seconds.
constexpr int IconCount = 12;
}  // namespace

VStatusWaitDialog::VStatusWaitDialog(const QString& text, QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("id%1").arg(IDD_STATUS_WAIT));
    setWindowTitle(QStringLiteral("Pelorin Control"));
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    auto* layout = new QHBoxLayout(this);
    // The clock is painted, not a widget, so the layout has to keep its place free: it covers x 14
    // to 46 and the text starts at 60.
    layout->setContentsMargins(IconSize + 28, 18, 18, 18);
    m_text = new QLabel(text, this);
    m_text->setObjectName(QStringLiteral("waitText"));
    layout->addWidget(m_text);
    setMinimumSize(300, IconSize + 36);
    m_timer.setInterval(1000);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        m_icon = (m_icon + 1) % IconCount;
        // Repaints the clock's square only; it must match the rectangle in paintEvent.
        update(QRect(14, (height() - IconSize) / 2, IconSize, IconSize));
    });
    // Ticks from construction on, but the hand moves only while an event loop delivers the
    // timeouts.
    m_timer.start();
}

void VStatusWaitDialog::paintEvent(QPaintEvent* event) {
    QDialog::paintEvent(event);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF face(14, (height() - IconSize) / 2.0, IconSize, IconSize);
    painter.setPen(QPen(palette().windowText().color(), 1.5));
    painter.setBrush(Qt::white);
    painter.drawEllipse(face.adjusted(1, 1, -1, -1));
    const double angle = 2.0 * M_PI * m_icon / IconCount;
    const QPointF centre = face.center();
    // The angle counts clockwise from twelve o'clock, and y grows downwards, hence sine for x and
    // minus cosine for y. At m_icon 3 the angle is 90 degrees and the tip lies about 12 pixels to
    // the right of the centre.
    const QPointF tip(centre.x() + std::sin(angle) * IconSize * 0.38, centre.y() - std::cos(angle) * IconSize * 0.38);
    painter.setPen(QPen(QColor(0, 0, 128), 2.5, Qt::SolidLine, Qt::RoundCap));
    painter.drawLine(centre, tip);
}

}  // namespace cc
