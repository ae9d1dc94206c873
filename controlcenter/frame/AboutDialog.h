// The About box (dialog 100): the program's title and version.
#pragma once

#include <QDialog>

namespace cc {

class VAboutDialog : public QDialog {
    Q_OBJECT
public:
    explicit VAboutDialog(QWidget* parent = nullptr);
};

}  // namespace cc
