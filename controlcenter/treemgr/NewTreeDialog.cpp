// VNewTreeDialog and its checks.
#include "controlcenter/treemgr/NewTreeDialog.h"

#include "controlcenter/common/ErrorReporter.h"
#include "controlcenter/common/HelpTopics.h"
#include "controlcenter/common/StringTable.h"
#include "controlcenter/treemgr/DirectoryDialog.h"

#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace cc {

// Asks for the name and root directory of a new tree, and lets OK close the dialog only when both
// pass CheckNewTree. OnAccept hands the two fields and the names received at construction to that
// check, which returns 0 or the id of the string to show. No tree is created here: the caller
// reads name() and root() once the dialog is accepted.
int CheckNewTree(const QString& name, const QString& root, const QStringList& existingNames) {
    if (name.isEmpty()) return IDS_TREE_NAME_MISSING;
    // The comparison is case-sensitive, so "Docs" is accepted beside an existing "docs".
    if (existingNames.contains(name)) return IDS_TREE_NAME_TAKEN;
    // The root must already exist as a directory; a relative path is resolved against the current
    // directory of the process.
    if (root.isEmpty() || !QFileInfo(root).isDir()) return IDS_TREE_ROOT_INVALID;
    return 0;
}

// The dialog keeps its own list of names, so a tree added elsewhere while it is open is not
// noticed by the check.
VNewTreeDialog::VNewTreeDialog(QStringList existingNames, QWidget* parent)
    : QDialog(parent), m_existing(std::move(existingNames)) {
    setObjectName(QStringLiteral("id164"));
    setWindowTitle(QStringLiteral("New Document Tree"));
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    m_name = new QLineEdit(this);
    m_name->setObjectName(QStringLiteral("id1088"));
    m_name->setMaxLength(255);
    form->addRow(QStringLiteral("Document tree na&me:"), m_name);
    auto* rootRow = new QHBoxLayout;
    m_root = new QLineEdit(this);
    m_root->setObjectName(QStringLiteral("id1090"));
    m_root->setMaxLength(255);
    auto* browse = new QPushButton(QStringLiteral("..."), this);
    browse->setObjectName(QStringLiteral("id1091"));
    // Buttons in a QDialog are auto-default, so Enter with the focus here would open the directory
    // dialog; with this off, Enter goes to OK.
    browse->setAutoDefault(false);
    browse->setFixedWidth(browse->fontMetrics().horizontalAdvance(QStringLiteral("....")) + 16);
    rootRow->addWidget(m_root, 1);
    rootRow->addWidget(browse);
    auto* rootLabel = new QLabel(QStringLiteral("&Root directory:"), this);
    // addRow sets no buddy when the field is a layout, so the label is built by hand to make its
    // mnemonic reach the edit.
    rootLabel->setBuddy(m_root);
    form->addRow(rootLabel, rootRow);
    m_name->setMinimumWidth(m_name->fontMetrics().horizontalAdvance(QLatin1Char('x')) * 40);
    layout->addLayout(form);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* ok = new QPushButton(LoadString(IDS_SHEET_OK), this);
    ok->setObjectName(QStringLiteral("id1280"));
    ok->setDefault(true);
    auto* cancel = new QPushButton(LoadString(IDS_SHEET_CANCEL), this);
    auto* help = new QPushButton(LoadString(IDS_SHEET_HELP), this);
    help->setObjectName(QStringLiteral("id1086"));
    for (QPushButton* button : {ok, cancel, help}) buttons->addWidget(button);
    layout->addLayout(buttons);
    connect(ok, &QPushButton::clicked, this, &VNewTreeDialog::OnAccept);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(help, &QPushButton::clicked, this, [] { ShowHelp(HelpNewTree); });
    connect(browse, &QPushButton::clicked, this, [this] {
        // Browsing starts from the text typed so far, and cancelling leaves that text as it was.
        VDirectoryDialog dialog(m_root->text(), HelpNewTree, this);
        if (dialog.exec() == QDialog::Accepted) m_root->setText(dialog.directory());
    });
}

QString VNewTreeDialog::name() const { return m_name->text(); }
QString VNewTreeDialog::root() const { return m_root->text(); }

void VNewTreeDialog::OnAccept() {
    const int refusal = CheckNewTree(name(), root(), m_existing);
    if (refusal == 0) {
        accept();
        return;
    }
    // The refusal is itself the id of the message. Only IDS_TREE_ROOT_INVALID sends the focus to
    // the root, so a further refusal about the root would have to be added to the test below.
    PresentMessageBox({this, QMessageBox::Critical, LoadString(IDS_TREEMGR_BOX_CAPTION), LoadString(refusal)});
    (refusal == IDS_TREE_ROOT_INVALID ? m_root : m_name)->setFocus();
}

}  // namespace cc
