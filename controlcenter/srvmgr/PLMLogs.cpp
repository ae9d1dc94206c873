// VPLMLogs: the log file names and options, the Debugging dialog, the host-name warning.
#include "controlcenter/srvmgr/PLMLogs.h"

#include "controlcenter/common/HelpTopics.h"
#include "controlcenter/common/Settings.h"
#include "controlcenter/common/StringTable.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include <cstring>

namespace cc {

namespace {

// Edits where the server writes its access, error and debug logs and what goes into them. Load()
// copies the server properties into the widgets and into m_debugLog and m_debugMask, which have no
// widget on the page itself. User changes emit modified(), and Save() reads the properties again,
// overlays this page's fields and writes them back. The debugging choices and the host-name
// question are asked through the askDebugging and askHostnameWarning callables. Whether to ask
// that question is a separate setting, read in the constructor and written in the destructor.
constexpr const char* HostnameWarningSetting = "Show Hostname Warning";

// strnlen bounds the read to the field, so one filled to its last byte without a terminator is
// still read within its limits.
QString Field(const char* text) { return QString::fromLocal8Bit(text, static_cast<qsizetype>(strnlen(text, RM_STRING_SIZE))); }

// Copies text into a 256-byte field; false when it does not fit.
bool Store(char (&field)[RM_STRING_SIZE], const QString& text) {
    // The limit applies to the encoded bytes, not to the characters: in a UTF-8 locale an accented
    // letter takes two of them. 255 bytes fit and 256 are refused, since one byte is kept for the
    // terminator.
    const QByteArray bytes = text.toLocal8Bit();
    if (bytes.size() >= RM_STRING_SIZE) return false;
    // Clearing the whole field supplies the terminator and removes the tail of a longer name
    // stored before.
    std::memset(field, 0, RM_STRING_SIZE);
    std::memcpy(field, bytes.constData(), static_cast<std::size_t>(bytes.size()));
    return true;
}

QPushButton* BrowseButton(QWidget* parent, int id) {
    auto* button = new QPushButton(QStringLiteral("..."), parent);
    button->setObjectName(QStringLiteral("id%1").arg(id));
    button->setFixedWidth(32);
    return button;
}

}  // namespace

// Mask bits that have no check box are set aside in m_otherBits, so that mask() can return them
// unchanged instead of dropping them when the user presses OK.
VDebuggingDialog::VDebuggingDialog(const QString& debugLog, std::int32_t mask, QWidget* parent)
    : QDialog(parent), m_otherBits(mask & ~(DebugCgiData | DebugHttp | DebugNetworkIo)) {
    setObjectName(QStringLiteral("id218"));
    setWindowTitle(QStringLiteral("Debugging"));
    auto* layout = new QVBoxLayout(this);
    auto* row = new QHBoxLayout;
    auto* label = new QLabel(QStringLiteral("Debug &log file:"), this);
    row->addWidget(label);
    m_log = new QLineEdit(debugLog, this);
    label->setBuddy(m_log);
    m_log->setObjectName(QStringLiteral("id1319"));
    m_log->setMinimumWidth(300);
    row->addWidget(m_log, 1);
    QPushButton* browse = BrowseButton(this, 1320);
    row->addWidget(browse);
    layout->addLayout(row);
    m_cgi = new QCheckBox(QStringLiteral("CGI &Script input and output data"), this);
    m_cgi->setObjectName(QStringLiteral("id1321"));
    m_http = new QCheckBox(QStringLiteral("HTT&P protocol"), this);
    m_http->setObjectName(QStringLiteral("id1322"));
    m_network = new QCheckBox(QStringLiteral("TCP/IP &Network IO"), this);
    m_network->setObjectName(QStringLiteral("id1323"));
    m_cgi->setChecked(mask & DebugCgiData);
    m_http->setChecked(mask & DebugHttp);
    m_network->setChecked(mask & DebugNetworkIo);
    for (QCheckBox* box : {m_cgi, m_http, m_network}) layout->addWidget(box);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Help, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(buttons, &QDialogButtonBox::helpRequested, this, [] { ShowHelp(HelpDebugging); });
    connect(browse, &QPushButton::clicked, this, [this] {
        // A save dialog lets the user name a log that does not exist yet. It opens in the folder
        // of the current name, which is "." for an empty name or one without a folder.
        const QString chosen = QFileDialog::getSaveFileName(this, LoadString(IDS_DEBUG_LOG_SELECTION),
                                                            QFileInfo(m_log->text()).path(),
                                                            QStringLiteral("Debug Log Files (*.wdb);;All Files (*)"));
        // An empty result means the file dialog was cancelled, so the typed name stays.
        if (!chosen.isEmpty()) m_log->setText(chosen);
    });
    layout->addWidget(buttons);
}

QString VDebuggingDialog::debugLog() const { return m_log->text(); }

// Rebuilds the mask from the boxes and the bits set aside: if DebugHttp and an unlisted bit came
// in and the HTTP box is now clear, only the unlisted bit goes out.
std::int32_t VDebuggingDialog::mask() const {
    return m_otherBits | (m_cgi->isChecked() ? DebugCgiData : 0) | (m_http->isChecked() ? DebugHttp : 0) |
           (m_network->isChecked() ? DebugNetworkIo : 0);
}

VHostnameWarningDialog::VHostnameWarningDialog(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("id216"));
    setWindowTitle(QStringLiteral("Tarnvale Pelorin 95/NT Notification"));
    auto* layout = new QVBoxLayout(this);
    auto* top = new QHBoxLayout;
    auto* icon = new QLabel(this);
    icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(32, 32));
    top->addWidget(icon, 0, Qt::AlignTop);
    auto* text = new QLabel(LoadString(IDS_HOSTNAME_WARNING), this);
    text->setWordWrap(true);
    text->setMinimumWidth(340);
    top->addWidget(text, 1);
    layout->addLayout(top);
    m_dontShow = new QCheckBox(QStringLiteral("&Don't show this message again"), this);
    m_dontShow->setObjectName(QStringLiteral("id1318"));
    layout->addWidget(m_dontShow);
    auto* buttons = new QDialogButtonBox(this);
    QPushButton* yes = buttons->addButton(QStringLiteral("YES"), QDialogButtonBox::AcceptRole);
    yes->setObjectName(QStringLiteral("id6"));
    QPushButton* no = buttons->addButton(QStringLiteral("NO"), QDialogButtonBox::RejectRole);
    no->setObjectName(QStringLiteral("id7"));
    // Makes NO the default button. Escape or closing the window also rejects the dialog, so YES
    // has to be chosen on purpose.
    no->setDefault(true);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}

bool VHostnameWarningDialog::dontShowAgain() const { return m_dontShow->isChecked(); }

VPLMLogs::VPLMLogs(VRegistryGateway* gateway, VErrorReporter* reporter, QWidget* parent)
    : VSheetPage(parent), m_gateway(gateway), m_reporter(reporter) {
    setObjectName(QStringLiteral("id204"));
    // Held in memory while the page lives; OnReverseDns() consults and changes it, and the
    // destructor stores it.
    m_hostnameWarning = ReadSetting(HostnameWarningSetting, 1) != 0;
    auto* layout = new QGridLayout(this);
    m_accessLog = new QLineEdit(this);
    m_accessLog->setObjectName(QStringLiteral("id1311"));
    m_errorLog = new QLineEdit(this);
    m_errorLog->setObjectName(QStringLiteral("id1312"));
    QPushButton* browseAccess = BrowseButton(this, 1310);
    QPushButton* browseError = BrowseButton(this, 1313);
    auto* accessLabel = new QLabel(QStringLiteral("&Access log file:"), this);
    accessLabel->setBuddy(m_accessLog);
    auto* errorLabel = new QLabel(QStringLiteral("Err&or log file:"), this);
    errorLabel->setBuddy(m_errorLog);
    layout->addWidget(accessLabel, 0, 0);
    layout->addWidget(m_accessLog, 0, 1);
    layout->addWidget(browseAccess, 0, 2);
    layout->addWidget(errorLabel, 1, 0);
    layout->addWidget(m_errorLog, 1, 1);
    layout->addWidget(browseError, 1, 2);
    m_reverseDns = new QCheckBox(QStringLiteral("&Replace IP address with host name in Access log records"), this);
    m_reverseDns->setObjectName(QStringLiteral("id1315"));
    m_accessTime = new QCheckBox(QStringLiteral("&Include request processing time in Access log records"), this);
    m_accessTime->setObjectName(QStringLiteral("id1314"));
    layout->addWidget(m_reverseDns, 2, 0, 1, 3);
    layout->addWidget(m_accessTime, 3, 0, 1, 3);
    auto* debug = new QPushButton(QStringLiteral("&Debug..."), this);
    debug->setObjectName(QStringLiteral("id1316"));
    layout->addWidget(debug, 4, 0, Qt::AlignLeft);
    layout->setRowStretch(5, 1);
    layout->setColumnStretch(1, 1);

    // The check box is read after either answer, so "don't show again" counts with NO as well.
    // Anything assigned in place of this callable must likewise set dontShowAgain whatever it
    // returns.
    askHostnameWarning = [this](bool& dontShowAgain) {
        VHostnameWarningDialog dialog(this);
        const bool yes = dialog.exec() == QDialog::Accepted;
        dontShowAgain = dialog.dontShowAgain();
        return yes;
    };
    // The arguments are written only after OK. On false they are as the caller passed them.
    askDebugging = [this](QString& debugLog, std::int32_t& mask) {
        VDebuggingDialog dialog(debugLog, mask, this);
        if (dialog.exec() != QDialog::Accepted) return false;
        debugLog = dialog.debugLog();
        mask = dialog.mask();
        return true;
    };

    // textEdited fires for typing but not for setText(), so Load() does not mark the page as
    // modified, and Browse() has to emit modified() itself.
    connect(m_accessLog, &QLineEdit::textEdited, this, &VSheetPage::modified);
    connect(m_errorLog, &QLineEdit::textEdited, this, &VSheetPage::modified);
    connect(m_accessTime, &QCheckBox::clicked, this, &VSheetPage::modified);
    // clicked rather than toggled: the setChecked() calls in Load() and OnReverseDns() would
    // otherwise raise the host-name question themselves.
    connect(m_reverseDns, &QCheckBox::clicked, this, &VPLMLogs::OnReverseDns);
    connect(debug, &QPushButton::clicked, this, &VPLMLogs::OnDebug);
    connect(browseAccess, &QPushButton::clicked, this, [this] { Browse(m_accessLog, IDS_ACCESS_LOG_SELECTION, 0); });
    connect(browseError, &QPushButton::clicked, this, [this] { Browse(m_errorLog, IDS_ERROR_LOG_SELECTION, 1); });
}

// Stored when the page is destroyed, whether or not Save() ran: the choice about the warning is
// the user's and not part of the server properties.
VPLMLogs::~VPLMLogs() { WriteSetting(HostnameWarningSetting, m_hostnameWarning ? 1 : 0); }

int VPLMLogs::HelpContext() const { return HelpLogsPage; }

bool VPLMLogs::Load() {
    ServerProps props{};
    // On failure the page returns before touching a widget or member, so earlier contents remain.
    if (m_gateway->GetServerProps(props) != 0) {
        m_reporter->Report(this, IDS_CC_LOAD_PROPS, m_gateway->lastResult());
        return false;
    }
    m_accessLog->setText(Field(props.accessLog));
    m_errorLog->setText(Field(props.errorLog));
    m_reverseDns->setChecked(props.reverseDNS != 0);
    m_accessTime->setChecked(props.accessTime != 0);
    // The debug values wait in members until OnDebug() passes them to the dialog; Save() writes
    // them even if that dialog was never opened.
    m_debugLog = Field(props.debugLog);
    m_debugMask = props.debugMask;
    return true;
}

bool VPLMLogs::Save() {
    // Starts from the properties as stored now, so fields belonging to other pages are written
    // back with their current values and not with those seen at Load().
    ServerProps props{};
    if (m_gateway->GetServerProps(props) != 0) {
        m_reporter->Report(this, IDS_CC_SAVE_LOGGING, m_gateway->lastResult());
        return false;
    }
    // A name too long for the store is refused before anything is written.
    const struct {
        char (*field)[RM_STRING_SIZE];
        QString text;
        const char* what;
    } names[] = {{&props.accessLog, m_accessLog->text(), "access log"},
                 {&props.errorLog, m_errorLog->text(), "error log"},
                 {&props.debugLog, m_debugLog, "debug log"}};
    // Store() fills only the local props. If the debug log name is refused after the first two
    // were copied, the stored properties are still untouched.
    for (const auto& name : names) {
        if (!Store(*name.field, name.text)) {
            PresentMessageBox({this, QMessageBox::Warning, LoadString(IDS_CAPTION),
                               QStringLiteral("The %1 file name is longer than 255 characters; the logging settings "
                                              "were not saved.")
                                   .arg(QLatin1String(name.what))});
            return false;
        }
    }
    props.accessTime = m_accessTime->isChecked() ? 1 : 0;
    props.reverseDNS = m_reverseDns->isChecked() ? 1 : 0;
    props.debugMask = m_debugMask;
    if (m_gateway->SetServerProps(props) != 0) {
        m_reporter->Report(this, IDS_CC_SAVE_LOGGING, m_gateway->lastResult());
        return false;
    }
    return true;
}

void VPLMLogs::OnReverseDns(bool checked) {
    // The question comes up only when the box is being ticked; clearing it goes straight to
    // modified().
    if (checked && m_hostnameWarning) {
        bool dontShowAgain = false;
        const bool yes = askHostnameWarning(dontShowAgain);
        // Kept before the answer is examined, so it also holds after NO. With the flag off, later
        // ticks in this page are accepted without a question.
        m_hostnameWarning = !dontShowAgain;
        if (!yes) {
            // NO puts the box back to its state before the click, so nothing has changed and
            // modified() is not emitted.
            m_reverseDns->setChecked(false);
            return;
        }
    }
    Q_EMIT modified();
}

void VPLMLogs::OnDebug() {
    // Works on copies, so a cancelled dialog cannot disturb the values that Save() will write.
    QString debugLog = m_debugLog;
    std::int32_t mask = m_debugMask;
    if (!askDebugging(debugLog, mask)) return;
    // OK without a change leaves the page unmodified.
    if (debugLog == m_debugLog && mask == m_debugMask) return;
    m_debugLog = debugLog;
    m_debugMask = mask;
    Q_EMIT modified();
}

void VPLMLogs::Browse(QLineEdit* field, int titleId, int filterIndex) {
    const QStringList filters = {QStringLiteral("Access Log Files (*.wac)"), QStringLiteral("Error Log Files (*.wer)"),
                                 QStringLiteral("All Files (*)")};
    // Preselects the filter that suits the field: 0 gives the access log pattern, 1 the error log
    // pattern. All three filters stay available in the dialog.
    QString selected = filters.value(filterIndex);
    const QString chosen = QFileDialog::getSaveFileName(this, LoadString(titleId), QFileInfo(field->text()).path(),
                                                        filters.join(QStringLiteral(";;")), &selected);
    if (chosen.isEmpty()) return;
    field->setText(chosen);
    // Needed because setText() does not fire textEdited; without it a browsed name would not count
    // as a change.
    Q_EMIT modified();
}

}  // namespace cc
