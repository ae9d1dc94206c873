// The host's window.
#include "cplapplet/VControlPanel.h"

#include <QIcon>
#include <QListWidget>
#include <QVBoxLayout>

// The built-in icon lives in this library's resources, which a static library must
// register itself.
static void RegisterHostResources() { Q_INIT_RESOURCE(cplhost); }

namespace ambercpl {

VControlPanel::VControlPanel(ControlPanelHost& applets, QWidget* parent) : QWidget(parent), host(applets) {
    RegisterHostResources();
    setObjectName(QStringLiteral("controlPanel"));
    setWindowTitle(QStringLiteral("Control Panel"));
    list = new QListWidget(this);
    list->setObjectName(QStringLiteral("appletList"));
    list->setViewMode(QListView::IconMode);
    list->setIconSize(QSize(48, 48));
    list->setGridSize(QSize(160, 96));
    list->setWordWrap(true);
    list->setMovement(QListView::Static);
    list->setResizeMode(QListView::Adjust);
    // The applet's icon as installed for the desktop, else the copy built in (an SVG,
    // drawn by Qt's SVG plug-in), else a plain computer.
    QIcon fallback(QStringLiteral(":/ambercpl.svg"));
    if (fallback.pixmap(48, 48).isNull()) fallback = style()->standardIcon(QStyle::SP_ComputerIcon);
    for (const AppletEntry& applet : host.Applets()) {
        auto* item = new QListWidgetItem(QIcon::fromTheme(QStringLiteral("ambercpl"), fallback),
                                         QString::fromUtf8(applet.name.c_str()), list);
        item->setToolTip(QString::fromUtf8(applet.info.c_str()));
        item->setStatusTip(QString::fromUtf8(applet.info.c_str()));
    }
    connect(list, &QListWidget::itemActivated, this,
            [this](QListWidgetItem* item) { host.Open(static_cast<std::size_t>(list->row(item))); });
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(list);
    resize(420, 260);
}

}  // namespace ambercpl
