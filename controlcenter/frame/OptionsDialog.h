// The options dialog (dialog 133): closing the log browsers, toolbar size, animation.
#pragma once

#include "controlcenter/common/Settings.h"

#include <QDialog>

class QCheckBox;
class QRadioButton;

namespace cc {

class VOptionsDialog : public QDialog {
    Q_OBJECT
public:
    VOptionsDialog(const CCSettings& settings, QWidget* parent = nullptr);

    bool closeBrowsers() const;
    bool largeButtons() const;
    bool animationDisabled() const;

private:
    QCheckBox* m_closeBrowsers;
    QRadioButton* m_large;
    QRadioButton* m_small;
    QCheckBox* m_noAnimation;
};

}  // namespace cc
