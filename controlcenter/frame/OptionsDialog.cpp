// VOptionsDialog: the three choices and the Help button (context 9).
#include "controlcenter/frame/OptionsDialog.h"

#include "controlcenter/common/ControlIds.h"
#include "controlcenter/common/HelpTopics.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

namespace cc {

namespace {
// Puts the toolbar, log browser and animation choices into widgets seeded from a settings object,
// and reports through three accessors what the user left in them. Settings are read only in the
// constructor and not written here, so cancelling changes nothing and an accepted dialog takes
// effect only when its caller reads the accessors and applies them.
QString IdName(int id) { return QStringLiteral("id%1").arg(id); }
}  // namespace

VOptionsDialog::VOptionsDialog(const CCSettings& settings, QWidget* parent) : QDialog(parent) {
    setObjectName(IdName(IDD_OPTIONS));
    setWindowTitle(QStringLiteral("Control Center Options"));
    auto* layout = new QVBoxLayout(this);
    m_closeBrowsers = new QCheckBox(QStringLiteral("&Close all log browsers upon exit."), this);
    m_closeBrowsers->setObjectName(IdName(IDC_OPTIONS_CLOSE_BROWSERS));
    m_closeBrowsers->setChecked(settings.closeAccessLogBrowser != 0);
    layout->addWidget(m_closeBrowsers);

    auto* toolbar = new QGroupBox(QStringLiteral("Toolbar"), this);
    auto* toolbarLayout = new QVBoxLayout(toolbar);
    // Both radio buttons have the group box as parent, which makes them exclusive, so
    // largeButtons() can answer from m_large alone. A toolbarSize of 0 checks large and any other
    // value checks small.
    m_large = new QRadioButton(QStringLiteral("&Display large buttons in toolbar."), toolbar);
    m_large->setObjectName(IdName(IDC_OPTIONS_LARGE_BUTTONS));
    m_small = new QRadioButton(QStringLiteral("Display &small buttons in toolbar."), toolbar);
    m_small->setObjectName(IdName(IDC_OPTIONS_SMALL_BUTTONS));
    (settings.toolbarSize == 0 ? m_large : m_small)->setChecked(true);
    toolbarLayout->addWidget(m_large);
    toolbarLayout->addWidget(m_small);
    layout->addWidget(toolbar);

    m_noAnimation = new QCheckBox(QStringLiteral("Disable the server status animation on the &Pelorin Control Panel."), this);
    m_noAnimation->setObjectName(IdName(IDC_OPTIONS_NO_ANIMATION));
    // The box says "disable" while the setting says "animate", so the sense is inverted:
    // animateWhenBusy 0 ticks it and 1 leaves it clear.
    m_noAnimation->setChecked(settings.animateWhenBusy == 0);
    layout->addWidget(m_noAnimation);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Help, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // Help is tied to neither accept() nor reject(), so the dialog stays open with its choices
    // intact.
    connect(buttons, &QDialogButtonBox::helpRequested, this, [] { ShowHelp(HelpOptions); });
    layout->addWidget(buttons);
}

bool VOptionsDialog::closeBrowsers() const { return m_closeBrowsers->isChecked(); }
bool VOptionsDialog::largeButtons() const { return m_large->isChecked(); }
bool VOptionsDialog::animationDisabled() const { return m_noAnimation->isChecked(); }

}  // namespace cc
