// VDocGeneralPage: loading, the root check, and the save of the whole TreeProps record.
#include "controlcenter/treemgr/DocGeneralPage.h"

#include "controlcenter/common/ErrorReporter.h"
#include "controlcenter/common/HelpTopics.h"
#include "controlcenter/common/StringTable.h"
#include "controlcenter/treemgr/DirectoryDialog.h"
#include "controlcenter/treemgr/OffThread.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cstring>

namespace cc {

namespace {

// Edits the main record of one document tree and stores it as a whole. Load fills the fields with
// the page's signals blocked, Record turns the fields back into a TreeProps, and Save writes that
// off the GUI thread, reading the stored record back after a failure to name the setting that
// stopped it. A new root directory has to pass Validate, which compares the typed text with
// m_storedRoot and m_acceptedRoot before it asks. The host list is built on first use by
// hostEntries, which must have run before a host is selected or recorded.
void Show(QWidget* owner, QMessageBox::Icon icon, const QString& text) {
    PresentMessageBox({owner, icon, LoadString(IDS_TREEMGR_BOX_CAPTION), text});
}

// Cuts the text to capacity - 1 bytes of the local encoding, so 300 bytes for a 256-byte field
// leave 255 and the terminator. The capacity must be at least 1, or the subtraction wraps round.
void CopyText(char* field, std::size_t capacity, const QString& text) {
    const QByteArray bytes = text.toLocal8Bit();
    const std::size_t length = std::min<std::size_t>(static_cast<std::size_t>(bytes.size()), capacity - 1);
    std::memcpy(field, bytes.constData(), length);
    field[length] = '\0';
}

// strnlen stops at the field's end, so a field filled to its last byte without a terminator is
// still read within bounds.
template <std::size_t N>
QString TextOf(const char (&field)[N]) {
    return QString::fromLocal8Bit(field, static_cast<qsizetype>(strnlen(field, N)));
}

}  // namespace

// Builds the question without running it; the caller executes it and owns it. No is the default
// button, so a hasty Enter keeps the old root.
std::unique_ptr<QMessageBox> MakeRootChangeBox(QWidget* parent) {
    auto box = std::make_unique<QMessageBox>(
        QMessageBox::Question, LoadString(IDS_TREEMGR_BOX_CAPTION),
        QStringLiteral("The document tree root directory has been changed.\n\n"
                       "Changing the root directory can invalidate security properties "
                       "and directory listing properties and cause a loss of data.\n\n"
                       "Do you want to apply this change?"),
        QMessageBox::Yes | QMessageBox::No, parent);
    box->setObjectName(QStringLiteral("id200"));
    box->setDefaultButton(QMessageBox::No);
    QPushButton* help = box->addButton(LoadString(IDS_SHEET_HELP), QMessageBox::HelpRole);
    // Help answers without closing the question.
    help->disconnect();
    QObject::connect(help, &QPushButton::clicked, help, [] { ShowHelp(HelpTreeGeneral); });
    return box;
}

VDocGeneralPage::VDocGeneralPage(HostLookups lookups, QWidget* parent) : VTreePage(parent), m_lookups(std::move(lookups)) {
    setObjectName(QStringLiteral("id131"));
    // Both questions are replaceable function members. Whatever closes this box other than Yes
    // counts as a refusal.
    askRootChange = [this] { return MakeRootChangeBox(this)->exec() == QMessageBox::Yes; };
    chooseDirectory = [this](const QString& start) {
        VDirectoryDialog dialog(start, HelpTreeGeneral, this);
        // directory() holds a path even after Cancel, so the dialog's result decides; an empty
        // string tells the caller that nothing was chosen.
        return dialog.exec() == QDialog::Accepted ? dialog.directory() : QString();
    };

    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    m_name = new QLineEdit(this);
    m_name->setObjectName(QStringLiteral("id1016"));
    m_name->setMaxLength(255);
    form->addRow(QStringLiteral("Document tree na&me:"), m_name);
    auto* rootRow = new QHBoxLayout;
    m_root = new QLineEdit(this);
    m_root->setObjectName(QStringLiteral("id1017"));
    m_root->setMaxLength(255);
    m_browse = new QPushButton(QStringLiteral("..."), this);
    m_browse->setObjectName(QStringLiteral("id1024"));
    m_browse->setAutoDefault(false);
    m_browse->setFixedWidth(m_browse->fontMetrics().horizontalAdvance(QStringLiteral("....")) + 16);
    rootRow->addWidget(m_root, 1);
    rootRow->addWidget(m_browse);
    auto* rootLabel = new QLabel(QStringLiteral("&Root directory:"), this);
    rootLabel->setBuddy(m_root);
    form->addRow(rootLabel, rootRow);
    m_admin = new QLineEdit(this);
    m_admin->setObjectName(QStringLiteral("id1018"));
    m_admin->setMaxLength(255);
    form->addRow(QStringLiteral("Admin &E-Mail address:"), m_admin);
    auto* hostRow = new QHBoxLayout;
    m_host = new QComboBox(this);
    m_host->setObjectName(QStringLiteral("id1022"));
    m_host->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    m_port = new QSpinBox(this);
    m_port->setObjectName(QStringLiteral("id1019"));
    m_port->setRange(0, 65535);
    hostRow->addWidget(m_host, 1);
    hostRow->addWidget(new QLabel(QStringLiteral(":"), this));
    hostRow->addWidget(m_port);
    auto* hostLabel = new QLabel(QStringLiteral("H&ost address : Port:"), this);
    hostLabel->setBuddy(m_host);
    form->addRow(hostLabel, hostRow);
    m_connections = new QSpinBox(this);
    m_connections->setObjectName(QStringLiteral("id1020"));
    m_connections->setRange(0, 65535);
    form->addRow(QStringLiteral("Maximum &connections:"), m_connections);
    m_priority = new QComboBox(this);
    m_priority->setObjectName(QStringLiteral("id1023"));
    m_priority->addItems({QStringLiteral("Highest"), QStringLiteral("Above Normal"), QStringLiteral("Normal"),
                          QStringLiteral("Below Normal"), QStringLiteral("Lowest")});
    form->addRow(QStringLiteral("Execution &priority:"), m_priority);
    layout->addLayout(form);
    m_autoStart = new QCheckBox(QStringLiteral("Acti&vate document tree automatically upon Pelorin startup"), this);
    m_autoStart->setObjectName(QStringLiteral("id1014"));
    m_physicalPath = new QCheckBox(QStringLiteral("Re&turn physical path to client if the requested URL does not exist"), this);
    m_physicalPath->setObjectName(QStringLiteral("id1015"));
    layout->addWidget(m_autoStart);
    layout->addWidget(m_physicalPath);
    layout->addStretch(1);

    // textEdited, clicked and activated fire for the user's actions only, so filling these fields
    // from code does not mark the page as changed.
    for (QLineEdit* edit : {m_name, m_root, m_admin}) connect(edit, &QLineEdit::textEdited, this, &VSheetPage::modified);
    for (QCheckBox* box : {m_autoStart, m_physicalPath}) connect(box, &QCheckBox::clicked, this, &VSheetPage::modified);
    for (QComboBox* box : {m_host, m_priority}) connect(box, &QComboBox::activated, this, &VSheetPage::modified);
    for (QSpinBox* box : {m_port, m_connections}) {
        // valueChanged also fires for setValue, unlike the signals above. Load and ResetForNewTree
        // therefore block the page's own signals, and that is what this test looks at.
        connect(box, &QSpinBox::valueChanged, this, [this] {
            if (!signalsBlocked()) Q_EMIT modified();
        });
    }
    connect(m_browse, &QPushButton::clicked, this, [this] {
        const QString chosen = chooseDirectory(m_root->text());
        if (chosen.isEmpty()) return;
        m_root->setText(chosen);
        // setText sends no textEdited, so the change is announced here.
        Q_EMIT modified();
        Validate();
    });
    m_root->installEventFilter(this);
}

int VDocGeneralPage::HelpContext() const { return HelpTreeGeneral; }

bool VDocGeneralPage::eventFilter(QObject* watched, QEvent* event) {
    // Leaving the root field checks it, unless the focus went to "..." (which checks what
    // it puts there) or out of the page (the sheet's commands check before they act).
    if (watched == m_root && event->type() == QEvent::FocusOut) {
        // The focus is looked up on the next turn of the event loop, when it has settled on its
        // new widget. Opening a box from inside the focus event would also disturb the move.
        QTimer::singleShot(0, this, [this] {
            QWidget* now = QApplication::focusWidget();
            // No focus widget means that the focus has left the application's widgets, and that is
            // no reason to ask.
            if (!isVisible() || !now || now == m_browse || now == m_root || !isAncestorOf(now)) return;
            Validate();
        });
    }
    return VTreePage::eventFilter(watched, event);
}

// Builds the list on the first call and fills the box with it. A flag records this and not the
// list's size, so an empty result is not looked up again.
const std::vector<HostEntry>& VDocGeneralPage::hostEntries() {
    if (!m_entriesBuilt) {
        m_entries = BuildHostEntries(m_lookups);
        m_entriesBuilt = true;
        FillHostBox();
    }
    return m_entries;
}

// Row i of the box stands for m_entries[i]; SelectHost and Record both rely on this, so the box
// must not be sorted or given extra rows.
void VDocGeneralPage::FillHostBox() {
    const QSignalBlocker quiet(m_host);
    m_host->clear();
    for (std::size_t i = 0; i < m_entries.size(); ++i) m_host->addItem(HostEntryLabel(m_entries, i));
}

// Selects the entry with the stored address. If there is none, the first row takes its place, the
// user is told, and the page is marked changed so that an apply stores the replacement. The page's
// signals must not be blocked by the caller, or that mark is lost.
void VDocGeneralPage::SelectHost(const QString& ip) {
    hostEntries();
    const auto found = std::find_if(m_entries.begin(), m_entries.end(), [&](const HostEntry& e) { return e.ip == ip; });
    const QSignalBlocker quiet(m_host);
    if (found != m_entries.end()) {
        m_host->setCurrentIndex(static_cast<int>(found - m_entries.begin()));
        return;
    }
    m_host->setCurrentIndex(0);
    Show(this, QMessageBox::Warning, LoadString(IDS_TREE_HOST_DIFFERENT));
    Q_EMIT modified();
}

// Taking the root as the stored one lets Validate pass it without a question. A root accepted for
// the previous tree must not count for this one, so m_acceptedRoot is emptied.
void VDocGeneralPage::SetEntry(const QString& name, const QString& root) {
    m_entryName = name;
    m_storedRoot = root;
    m_acceptedRoot.clear();
    const QSignalBlocker quiet(this);
    m_name->setText(name);
    m_root->setText(root);
}

bool VDocGeneralPage::Load() {
    TreeProps props{};
    const std::int32_t result = RMGetTreeProps(m_tree, &props);
    // Nothing has been changed yet, so a failed load leaves the fields as they were.
    if (result != RM_OK) {
        Show(this, QMessageBox::Critical, LoadString(IDS_TREE_GENERAL_LOAD_FAILED));
        return false;
    }
    {
        // Covers the spin boxes, whose handler would otherwise report the loaded values as edits.
        // The scope ends before the priority and host steps, which may need to send modified.
        const QSignalBlocker quiet(this);
        m_name->setText(TextOf(props.treeName));
        m_storedRoot = TextOf(props.documentRoot);
        m_acceptedRoot.clear();
        m_root->setText(m_storedRoot);
        m_admin->setText(TextOf(props.treeAdmin));
        // Brings the stored number into the box's range: 70000 would show as 65535.
        m_port->setValue(std::clamp(props.port, 0, 65535));
        m_connections->setValue(std::clamp(props.maxConnections, 0, 65535));
        m_autoStart->setChecked((props.autoStart & RM_STATUS_RUNNING) != 0);
        m_physicalPath->setChecked(props.physicalPathOnError != 0);
    }
    // A value outside -2 to 2 has no row; 5 would give index -3. Such a record shows Normal, row
    // 2, and is marked changed so that an apply writes the value shown.
    const bool priorityKnown = props.priority >= -2 && props.priority <= 2;
    {
        const QSignalBlocker quiet(m_priority);
        m_priority->setCurrentIndex(priorityKnown ? PriorityIndex(props.priority) : PriorityIndex(0));
    }
    if (!priorityKnown) Q_EMIT modified();
    SelectHost(TextOf(props.hostIP));
    return true;
}

void VDocGeneralPage::Discard() {
    // Only the accepted root is dropped. The fields keep their text until SetEntry,
    // ResetForNewTree or Load replaces it.
    m_acceptedRoot.clear();
}

// Puts the starting values into the fields without storing them or reporting a change; the sheet
// marks its pages itself. The given root becomes the stored one through SetEntry, so the user is
// not asked about it.
void VDocGeneralPage::ResetForNewTree(const QString& name, const QString& root) {
    // The box needs its rows before row 0 can be selected below.
    hostEntries();
    SetEntry(name, root);
    const QSignalBlocker quiet(this);
    m_admin->clear();
    m_host->setCurrentIndex(0);
    m_port->setValue(80);
    m_connections->setValue(50);
    m_priority->setCurrentIndex(PriorityIndex(0));
    m_autoStart->setChecked(false);
    m_physicalPath->setChecked(false);
}

// Returns false only for a root that is empty or no directory, and then puts the focus back in the
// field. A refused change is no failure: the stored root returns to the field and the caller may
// go on.
bool VDocGeneralPage::Validate() {
    const QString typed = m_root->text();
    // The emptiness test matters because m_acceptedRoot is empty while nothing has been accepted,
    // and an empty field would match it. A stored root passes here without a look at the disk.
    if (!typed.isEmpty() && (typed == m_storedRoot || typed == m_acceptedRoot)) return true;
    if (typed.isEmpty() || !QFileInfo(typed).isDir()) {
        Show(this, QMessageBox::Critical, LoadString(IDS_TREE_ROOT_INVALID));
        m_root->setFocus();
        return false;
    }
    if (askRootChange()) {
        // Remembered so that the next check of the same text, for example on leaving the field and
        // then pressing OK, does not ask again.
        m_acceptedRoot = typed;
    } else {
        m_root->setText(m_storedRoot);
    }
    return true;
}

// Starts from a zeroed record, so without a valid host row the host name and address are empty
// strings. Call hostEntries first, since the row is looked up in m_entries.
TreeProps VDocGeneralPage::Record() const {
    TreeProps props{};
    const int host = m_host->currentIndex();
    if (host >= 0 && static_cast<std::size_t>(host) < m_entries.size()) {
        CopyText(props.serverHost, sizeof props.serverHost, m_entries[static_cast<std::size_t>(host)].name);
        CopyText(props.hostIP, sizeof props.hostIP, m_entries[static_cast<std::size_t>(host)].ip);
    }
    props.port = m_port->value();
    props.maxConnections = m_connections->value();
    props.priority = PriorityValue(m_priority->currentIndex());
    props.autoStart = m_autoStart->isChecked() ? RM_STATUS_RUNNING : RM_STATUS_STOPPED;
    props.treeNumber = m_tree;
    props.physicalPathOnError = m_physicalPath->isChecked() ? 1 : 0;
    CopyText(props.treeAdmin, sizeof props.treeAdmin, m_admin->text());
    CopyText(props.documentRoot, sizeof props.documentRoot, m_root->text());
    CopyText(props.treeName, sizeof props.treeName, m_name->text());
    return props;
}

QString FirstUnsavedSetting(const TreeProps& stored, const TreeProps& wanted) {
    // The order of the rows decides the answer: if the port matches but the connection limit does
    // not, "Maximum connections" is returned whatever follows. Host name and address share a label
    // because one box sets both. strncmp keeps within fields that lack a terminator.
    const std::pair<bool, const char*> checks[] = {
        {stored.port == wanted.port, "Port"},
        {stored.maxConnections == wanted.maxConnections, "Maximum connections"},
        {stored.priority == wanted.priority, "Execution priority"},
        {stored.autoStart == wanted.autoStart, "Activate document tree automatically"},
        {stored.physicalPathOnError == wanted.physicalPathOnError, "Return physical path"},
        {strncmp(stored.treeAdmin, wanted.treeAdmin, sizeof stored.treeAdmin) == 0, "Admin E-Mail address"},
        {strncmp(stored.documentRoot, wanted.documentRoot, sizeof stored.documentRoot) == 0, "Root directory"},
        {strncmp(stored.treeName, wanted.treeName, sizeof stored.treeName) == 0, "Document tree name"},
        {strncmp(stored.serverHost, wanted.serverHost, sizeof stored.serverHost) == 0, "Host address"},
        {strncmp(stored.hostIP, wanted.hostIP, sizeof stored.hostIP) == 0, "Host address"},
    };
    for (const auto& [same, label] : checks) {
        if (!same) return QString::fromLatin1(label);
    }
    return {};
}

QString VDocGeneralPage::UnsavedSetting(const TreeProps& wanted) const {
    // The values are written in order and the write stops at the first refusal: the
    // first one that does not read back as wanted is the one that was not saved.
    TreeProps stored{};
    // An empty answer also stands for a record that could not be read back; Save then uses its
    // general message.
    if (RMGetTreeProps(m_tree, &stored) != RM_OK) return {};
    return FirstUnsavedSetting(stored, wanted);
}

bool VDocGeneralPage::Save() {
    // Looks at the disk again because Validate lets an unchanged root through unseen, and the
    // directory may have gone since it was accepted. The root-change question is not repeated
    // here.
    if (m_root->text().isEmpty() || !QFileInfo(m_root->text()).isDir()) {
        Show(this, QMessageBox::Critical, LoadString(IDS_TREE_ROOT_INVALID));
        return false;
    }
    hostEntries();
    // The widgets are read here on the GUI thread; the worker gets only the finished record and a
    // copy of the tree number.
    const TreeProps props = Record();
    const std::int32_t tree = m_tree;
    const std::int32_t result = RunOffGuiThread([&props, tree] { return RMSetTreeProps(tree, &props); });
    if (result != RM_OK) {
        const QString setting = UnsavedSetting(props);
        const QString what =
            setting.isEmpty()
                ? QStringLiteral("The General settings of the document tree were not saved.")
                : QStringLiteral("The setting \"%1\" of the document tree and the General settings after it were not saved.")
                      .arg(setting);
        Show(this, QMessageBox::Warning,
             what + QStringLiteral("\n\n") + CodeText(result).value_or(LoadString(IDS_NO_ERROR_INFO)));
        return false;
    }
    // From here the saved root is the one to compare with, so it passes Validate without a
    // question. After a failed write the old root stays the reference.
    m_storedRoot = m_root->text();
    m_acceptedRoot.clear();
    m_entryName = m_name->text();
    // Sent after each successful save, changed or not; the sheet compares the name with its entry.
    Q_EMIT entryChanged(m_name->text(), m_root->text());
    return true;
}

}  // namespace cc
