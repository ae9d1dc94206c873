// VAboutDialog: icon, title, version and a line on what the program is for.
#include "controlcenter/frame/AboutDialog.h"

#include "controlcenter/common/ControlIds.h"
#include "controlcenter/common/StringTable.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace cc {

// Builds the whole modal box in the constructor: the icon and a rich-text label side by side, with
// an OK button below that closes the dialog. Each widget and layout ends up owned by the dialog,
// so there is nothing to delete by hand.
VAboutDialog::VAboutDialog(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("id%1").arg(IDD_ABOUT));
    setWindowTitle(QStringLiteral("About Control Center"));
    auto* layout = new QVBoxLayout(this);
    auto* top = new QHBoxLayout;
    auto* icon = new QLabel(this);
    icon->setPixmap(QApplication::windowIcon().pixmap(48, 48));
    top->addWidget(icon, 0, Qt::AlignTop);
    auto* text = new QLabel(this);
    text->setObjectName(QStringLiteral("aboutText"));
    // The title is escaped because the label shows this string as rich text. Both values go into
    // one arg call, so a %2 inside the title would not be replaced by the version.
    text->setText(QStringLiteral("<b>%1</b><br>Version %2<br><br>Lists the document trees of this home and "
                                 "starts, stops, pauses and continues the server and each tree.")
                      .arg(LoadString(IDS_FRAME_TITLE).toHtmlEscaped(), QStringLiteral(PELORIN_VERSION)));
    text->setWordWrap(true);
    text->setMinimumWidth(320);
    top->addWidget(text, 1);
    layout->addLayout(top);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    layout->addWidget(buttons);
}

}  // namespace cc
