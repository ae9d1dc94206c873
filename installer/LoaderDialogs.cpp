// The loader's dialogs.
#include "installer/LoaderDialogs.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QVBoxLayout>

#include "installer/LoaderStrings.h"

namespace installer {
namespace {

// Builds the loader's two windows in code, taking their texts and ids from LoaderStrings.h; object
// names let the tests find the widgets. The loading window only displays. The retry window holds
// no loading logic: its creator passes in one function that tries a typed path and another that
// shows a message, and OnRetry joins the two. It closes accepted once a try succeeds and rejected
// through Exit, while a failed try leaves it open.
QString Text(const char* text) { return QString::fromUtf8(text); }

QLabel* IconLabel(QWidget* parent, QStyle::StandardPixmap icon) {
    auto* label = new QLabel(parent);
    label->setPixmap(parent->style()->standardIcon(icon).pixmap(32, 32));
    // Keeps the icon level with the first line when the text beside it wraps.
    label->setAlignment(Qt::AlignTop);
    return label;
}

}  // namespace

void CentreOnScreen(QWidget& dialog) {
    // The size must be settled first, because the centring below works from the frame's size.
    dialog.adjustSize();
    QScreen* screen = dialog.screen() ? dialog.screen() : QGuiApplication::primaryScreen();
    // With no screen at all the dialog stays where it is.
    if (!screen) return;
    QRect frame = dialog.frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    dialog.move(frame.topLeft());
}

VLoadingDialog::VLoadingDialog(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("loadingDialog"));
    setProperty("dialogId", strings::kLoadingDialogId);
    setWindowTitle(Text(strings::kLoadingTitle));
    // Not modal, so showing it does not hold up the loading.
    setModal(false);
    auto* layout = new QHBoxLayout(this);
    layout->addWidget(IconLabel(this, QStyle::SP_MessageBoxInformation));
    auto* text = new QLabel(Text(strings::kLoadingText), this);
    text->setObjectName(QStringLiteral("loadingText"));
    layout->addWidget(text, 1);
    setMinimumWidth(280);
    CentreOnScreen(*this);
}

VUnableToLoadDialog::VUnableToLoadDialog(RetryFunction retryFunction, MessageFunction messageFunction,
                                         QWidget* parent)
    : QDialog(parent), retry(std::move(retryFunction)), showMessage(std::move(messageFunction)) {
    setObjectName(QStringLiteral("unableToLoadDialog"));
    setProperty("dialogId", strings::kUnableDialogId);
    setWindowTitle(Text(strings::kUnableTitle));
    auto* layout = new QVBoxLayout(this);
    auto* top = new QHBoxLayout;
    top->addWidget(IconLabel(this, QStyle::SP_MessageBoxWarning));
    auto* explanation = new QLabel(Text(strings::kUnableText), this);
    explanation->setObjectName(QStringLiteral("explanation"));
    explanation->setWordWrap(true);
    top->addWidget(explanation, 1);
    layout->addLayout(top);
    auto* pathRow = new QHBoxLayout;
    auto* label = new QLabel(Text(strings::kLoadPathLabel), this);
    loadPath = new QLineEdit(this);
    loadPath->setObjectName(QStringLiteral("loadPath"));
    loadPath->setProperty("controlId", strings::kLoadPathEditId);
    label->setBuddy(loadPath);
    pathRow->addWidget(label);
    pathRow->addWidget(loadPath, 1);
    layout->addLayout(pathRow);
    auto* buttons = new QDialogButtonBox(this);
    QPushButton* retryButton = buttons->addButton(Text(strings::kRetry), QDialogButtonBox::AcceptRole);
    retryButton->setObjectName(QStringLiteral("retryButton"));
    retryButton->setProperty("controlId", strings::kRetryId);
    retryButton->setDefault(true);
    QPushButton* exitButton = buttons->addButton(Text(strings::kExit), QDialogButtonBox::RejectRole);
    exitButton->setObjectName(QStringLiteral("exitButton"));
    exitButton->setProperty("controlId", strings::kExitId);
    layout->addWidget(buttons);
    // Retry goes to OnRetry and not to accept(), since a click alone must not close the dialog;
    // only a successful outcome does.
    connect(retryButton, &QPushButton::clicked, this, &VUnableToLoadDialog::OnRetry);
    connect(exitButton, &QPushButton::clicked, this, &QDialog::reject);
    setMinimumWidth(460);
    loadPath->setFocus();
    // Comes after the whole layout is built, as adjustSize() measures the widgets present at that
    // moment.
    CentreOnScreen(*this);
}

void VUnableToLoadDialog::OnRetry() {
    const LoaderOutcome outcome = retry(loadPath->text().toStdString());
    if (outcome.ok) {
        accept();
        return;
    }
    // An outcome without a text fails silently, but the dialog still stays open.
    if (!outcome.message.empty()) showMessage(this, QString::fromStdString(outcome.message));
    loadPath->setFocus();
    // With the refused path selected, the next typing replaces it.
    loadPath->selectAll();
}

}  // namespace installer
