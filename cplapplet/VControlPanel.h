// The host's window: the applets of one library as icons; opening one sends CPL_DBLCLK.
#pragma once

#include <QWidget>

#include "cplapplet/ControlPanelHost.h"

class QListWidget;

namespace ambercpl {

class VControlPanel : public QWidget {
    Q_OBJECT
public:
    // `host` must have loaded its library and outlive the window.
    explicit VControlPanel(ControlPanelHost& host, QWidget* parent = nullptr);

private:
    ControlPanelHost& host;
    QListWidget* list = nullptr;
};

}  // namespace ambercpl
