// The loader's two dialogs: 1090 while loading, 1091 when the loading failed and the
// user may type a load path to retry.
#pragma once

#include <QDialog>

#include <functional>
#include <string>

#include "installer/Loader.h"

class QLineEdit;

namespace installer {

// 1090: "Please wait..." with "Install is loading.", shown without blocking.
class VLoadingDialog : public QDialog {
    Q_OBJECT
public:
    explicit VLoadingDialog(QWidget* parent = nullptr);
};

// 1091: "Install is Unable to Load". Retry runs `retry` on the typed text; a failure
// shows its message and keeps the dialog open with the focus in the edit field, a
// success closes it accepted. Exit closes it rejected.
class VUnableToLoadDialog : public QDialog {
    Q_OBJECT
public:
    using RetryFunction = std::function<LoaderOutcome(const std::string& typed)>;
    using MessageFunction = std::function<void(QWidget* parent, const QString& text)>;
    VUnableToLoadDialog(RetryFunction retry, MessageFunction showMessage, QWidget* parent = nullptr);

private:
    void OnRetry();

    RetryFunction retry;
    MessageFunction showMessage;
    QLineEdit* loadPath = nullptr;
};

// Puts a dialog in the middle of its screen.
void CentreOnScreen(QWidget& dialog);

}  // namespace installer
