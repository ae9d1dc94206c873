// VDocTreePropSheet: the tree list, New and Delete, the pending-changes question, the
// apply order and the progress dialog.
#include "controlcenter/treemgr/DocTreePropSheet.h"

#include "controlcenter/common/ErrorReporter.h"
#include "controlcenter/common/HelpTopics.h"
#include "controlcenter/common/Settings.h"
#include "controlcenter/common/StringTable.h"
#include "controlcenter/treemgr/DirListPage.h"
#include "controlcenter/treemgr/DocGeneralPage.h"
#include "controlcenter/treemgr/NewTreeDialog.h"
#include "controlcenter/treemgr/OffThread.h"

#include "cfgmate/cfgmate.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cstring>
#include <memory>

// The program's picture is in the core library's resources, which a static library
// registers only when asked.
static void InitIconResource() { Q_INIT_RESOURCE(icon); }

namespace cc {

namespace {

constexpr const char* KeepOpenSetting = "Keep DocTree Dialog Open";
// Each list item carries its tree number under this role. Rows move when the list is sorted, so a
// row is no lasting key to a tree.
constexpr int NumberRole = Qt::UserRole;

// The field may be full and without a terminator, so the length is bounded by its size.
template <std::size_t N>
QString TextOf(const char (&field)[N]) {
    return QString::fromLocal8Bit(field, static_cast<qsizetype>(strnlen(field, N)));
}

// Adds the text for the code, or the standard "no information" string when the code has none.
QString WithCode(const QString& text, std::int32_t code) {
    return text + QStringLiteral("\n\n") + CodeText(code).value_or(LoadString(IDS_NO_ERROR_INFO));
}

}  // namespace

VTreeProgressDialog::VTreeProgressDialog(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("id230"));
    setWindowTitle(QStringLiteral("Progress"));
    // Modeless, because Apply only shows it and then does the saving itself; exec would wait here
    // for the user.
    setModal(false);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(LoadString(IDS_TREE_UPDATING), this));
    layout->setContentsMargins(24, 18, 24, 18);
}

// Builds the widgets, connects them, and only then loads the trees and opens the first one. If the
// list cannot be loaded, the constructor reports it and leaves early with m_loaded false, so the
// caller must check loaded() before using the sheet.
VDocTreePropSheet::VDocTreePropSheet(QWidget* parent, int initialTree, HostLookups lookups) : QDialog(parent) {
    setObjectName(QStringLiteral("treeManager"));
    setModal(false);
    InitIconResource();
    m_keepOpen = ReadSetting(KeepOpenSetting, 0);
    // The three questions are function members and can be replaced. Callers expect Yes, No or
    // Cancel here, and Escape counts as Cancel.
    askPendingChanges = [this] {
        QMessageBox box(QMessageBox::Question, LoadString(IDS_TREEMGR_BOX_CAPTION),
                        QStringLiteral("You have changed the properties for the document tree.\n\n"
                                       "Do you want to apply the changes?"),
                        QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, this);
        box.setObjectName(QStringLiteral("id150"));
        box.setEscapeButton(QMessageBox::Cancel);
        return static_cast<QMessageBox::StandardButton>(box.exec());
    };
    askDelete = [this] {
        return QMessageBox::warning(this, LoadString(IDS_TREEMGR_BOX_CAPTION), LoadString(IDS_TREE_DELETE_QUESTION),
                                    QMessageBox::Ok | QMessageBox::Cancel, QMessageBox::Cancel) == QMessageBox::Ok;
    };
    runNewDialog = [](VNewTreeDialog& dialog) { return dialog.exec() == QDialog::Accepted; };

    auto* layout = new QVBoxLayout(this);
    auto* body = new QHBoxLayout;
    auto* side = new QVBoxLayout;
    auto* label = new QLabel(LoadString(IDS_TREE_LIST_LABEL), this);
    side->addWidget(label);
    m_list = new QListWidget(this);
    m_list->setObjectName(QStringLiteral("id57328"));
    m_list->setSortingEnabled(true);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_list->setFixedWidth(170);
    label->setBuddy(m_list);
    side->addWidget(m_list, 1);
    auto* sideButtons = new QHBoxLayout;
    m_new = new QPushButton(LoadString(IDS_TREE_NEW), this);
    m_new->setObjectName(QStringLiteral("id57343"));
    m_delete = new QPushButton(LoadString(IDS_TREE_DELETE), this);
    m_delete->setObjectName(QStringLiteral("id57326"));
    for (QPushButton* button : {m_new, m_delete}) {
        // In a dialog a push button is auto-default and would take Enter when focused; here Enter
        // is left to OK.
        button->setAutoDefault(false);
        sideButtons->addWidget(button);
    }
    side->addLayout(sideButtons);
    auto* picture = new QLabel(this);
    picture->setObjectName(QStringLiteral("id57321"));
    picture->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    picture->setFixedSize(170, 92);
    picture->setAlignment(Qt::AlignCenter);
    picture->setPixmap(QPixmap(QStringLiteral(":/ambercon/icon.png")).scaled(80, 80, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    side->addWidget(picture);
    body->addLayout(side);

    m_tabs = new QTabWidget(this);
    m_general = new VDocGeneralPage(std::move(lookups), m_tabs);
    auto* dirList = new VDirListPage(m_tabs);
    auto* aliases = new VEmptyTreePage(HelpTreeAliases, m_tabs);
    auto* users = new VEmptyTreePage(HelpTreeUsers, m_tabs);
    auto* security = new VEmptyTreePage(HelpTreeSecurity, m_tabs);
    m_tabs->addTab(m_general, QStringLiteral("General"));
    m_tabs->addTab(dirList, QStringLiteral("Dir. List"));
    m_tabs->addTab(aliases, QStringLiteral("Aliases"));
    m_tabs->addTab(users, QStringLiteral("Users"));
    m_tabs->addTab(security, QStringLiteral("Security"));
    // This is the order in which Apply saves, and it differs from the tab order: Aliases comes
    // before Dir. List. PageAt therefore finds pages by widget and not by position.
    m_pages = {{m_general, GeneralBit}, {aliases, AliasesBit}, {dirList, DirListBit}, {users, UsersBit}, {security, SecurityBit}};
    body->addWidget(m_tabs, 1);
    layout->addLayout(body, 1);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    m_ok = new QPushButton(LoadString(IDS_SHEET_OK), this);
    m_ok->setObjectName(QStringLiteral("id57342"));
    auto* cancel = new QPushButton(LoadString(IDS_SHEET_CANCEL), this);
    cancel->setObjectName(QStringLiteral("id57341"));
    m_apply = new QPushButton(LoadString(IDS_SHEET_APPLY), this);
    m_apply->setObjectName(QStringLiteral("id57340"));
    m_apply->setEnabled(false);
    auto* help = new QPushButton(LoadString(IDS_SHEET_HELP), this);
    help->setObjectName(QStringLiteral("id57339"));
    for (QPushButton* button : {m_ok, cancel, m_apply, help}) {
        button->setAutoDefault(false);
        buttons->addWidget(button);
    }
    m_ok->setDefault(true);
    layout->addLayout(buttons);

    connect(m_ok, &QPushButton::clicked, this, &VDocTreePropSheet::OnOk);
    connect(cancel, &QPushButton::clicked, this, &VDocTreePropSheet::OnCancel);
    connect(m_apply, &QPushButton::clicked, this, &VDocTreePropSheet::OnApplyNow);
    connect(help, &QPushButton::clicked, this, [this] {
        if (const Page* page = PageAt(m_tabs->currentIndex())) ShowHelp(page->page->HelpContext());
    });
    connect(m_new, &QPushButton::clicked, this, &VDocTreePropSheet::OnNew);
    connect(m_delete, &QPushButton::clicked, this, &VDocTreePropSheet::OnDelete);
    for (const Page& page : m_pages) {
        // Copied so that the handler keeps the value; the loop variable is gone when it runs.
        const int bit = page.bit;
        connect(page.page, &VSheetPage::modified, this, [this, bit] { SetModified(bit, true); });
    }
    connect(m_general, &VDocGeneralPage::entryChanged, this, &VDocTreePropSheet::OnEntryChanged);
    connect(m_list, &QListWidget::currentItemChanged, this, &VDocTreePropSheet::OnSelectionChanged);
    connect(m_tabs, &QTabWidget::currentChanged, this, [this](int index) {
        // Leaving a page checks it first; a page that cannot be shown keeps the previous one.
        const Page* previous = PageAt(m_shownIndex);
        // The tab widget has already switched when this runs, so m_shownIndex still names the page
        // being left. That page is checked first and then the new one is loaded; the index moves
        // on only if both succeed.
        if (index != m_shownIndex && previous && previous->page->Validate() && Activate(index)) {
            m_shownIndex = index;
            return;
        }
        // Going back to the old tab must not run this handler again.
        const QSignalBlocker quiet(m_tabs);
        m_tabs->setCurrentIndex(m_shownIndex);
    });

    if (!LoadEntries()) {
        ShowBox(QMessageBox::Critical, LoadString(IDS_TREE_LOAD_FAILED));
        return;
    }
    m_loaded = true;
    {
        // Filling the list must not look like a choice by the user, as no tree is being edited
        // yet.
        const QSignalBlocker quiet(m_list);
        for (const Entry& entry : m_entries) AddListItem(entry);
    }
    // The last tree cannot be deleted. OnDelete depends on this, since it always moves on to
    // another tree.
    m_delete->setEnabled(m_entries.size() > 1);
    const bool known = std::any_of(m_entries.begin(), m_entries.end(), [&](const Entry& e) { return e.number == initialTree; });
    // An unknown initial tree gives way to the first row in sorted order. Row 0 exists because
    // LoadEntries fails on an empty list.
    const std::int32_t first = known ? initialTree : m_list->item(0)->data(NumberRole).toInt();
    // SelectItem is silent, so EditTree has to be called for the pages to follow.
    SelectItem(first);
    EditTree(first);
    resize(sizeHint().expandedTo(QSize(720, 420)));
}

QWidget* MakeDocTreePropSheet(QWidget* frame, int initialTree, HostLookups lookups) {
    auto sheet = std::make_unique<VDocTreePropSheet>(frame, initialTree, std::move(lookups));
    // Without its trees the sheet is not shown (it has said why); with them the frame owns it.
    return sheet->loaded() ? sheet.release() : nullptr;
}

VDocTreePropSheet::~VDocTreePropSheet() {
    // A sheet that failed to load leaves the stored setting alone.
    if (m_loaded) WriteSetting(KeepOpenSetting, m_keepOpen);
}


void VDocTreePropSheet::ShowBox(QMessageBox::Icon icon, const QString& text) {
    PresentMessageBox({this, icon, LoadString(IDS_TREEMGR_BOX_CAPTION), text});
}

// Asks for the count, then for that many numbers, then for the name and root of each. One failing
// step fails the whole load, so the sheet does not open with a partial list.
bool VDocTreePropSheet::LoadEntries() {
    std::int32_t count = 0;
    if (RMGetTreeCount(&count) != RM_OK || count <= 0) return false;
    std::vector<std::int32_t> numbers(static_cast<std::size_t>(count));
    std::int32_t listed = 0;
    if (RMGetTreeList(count, numbers.data(), &listed) != RM_OK || listed <= 0) return false;
    // Fewer numbers may come back than were counted; the unused zeros at the end must not be taken
    // for trees.
    numbers.resize(static_cast<std::size_t>(listed));
    for (std::int32_t number : numbers) {
        TreeDataProps data{};
        if (RMGetTreeDataProps(number, &data) != RM_OK) return false;
        m_entries.push_back({number, TextOf(data.treeName), TextOf(data.documentRoot)});
    }
    return true;
}

void VDocTreePropSheet::AddListItem(const Entry& entry) {
    auto* item = new QListWidgetItem(entry.name);   // owned by the list from here
    item->setData(NumberRole, entry.number);
    m_list->addItem(item);
}

QListWidgetItem* VDocTreePropSheet::ItemOf(std::int32_t tree) const {
    for (int row = 0; row < m_list->count(); ++row) {
        if (m_list->item(row)->data(NumberRole).toInt() == tree) return m_list->item(row);
    }
    return nullptr;
}

// The pointer leads into m_entries, so it must not be kept across an insertion or removal there.
// Null when the number is unknown.
VDocTreePropSheet::Entry* VDocTreePropSheet::EntryOf(std::int32_t tree) {
    const auto found = std::find_if(m_entries.begin(), m_entries.end(), [&](const Entry& e) { return e.number == tree; });
    return found == m_entries.end() ? nullptr : &*found;
}

// Moves the highlight without running OnSelectionChanged, so neither the pending-changes question
// nor a reload follows.
void VDocTreePropSheet::SelectItem(std::int32_t tree) {
    const QSignalBlocker quiet(m_list);
    if (QListWidgetItem* item = ItemOf(tree)) m_list->setCurrentItem(item);
}

void VDocTreePropSheet::UpdateTitle() {
    const Entry* entry = EntryOf(m_tree);
    setWindowTitle(LoadString(IDS_TREEMGR_CAPTION) + QStringLiteral(" - ") + (entry ? entry->name : QString()));
}

// Switches all pages to the tree and drops whatever they held, without asking; callers settle
// pending changes first. Only the page in front is loaded now, and the others when their tab is
// opened.
void VDocTreePropSheet::EditTree(std::int32_t tree) {
    m_tree = tree;
    for (const Page& page : m_pages) {
        page.page->SetTree(tree);
        page.page->Discard();
    }
    m_needsLoading = AllBits;
    // Must come before Activate: loading the General page can itself report a change, such as a
    // host address that is no longer offered, and that mark has to survive.
    SetModified(AllBits, false);
    // General may not be the page in front, yet OnCancel validates it in any case. This gives it
    // the new tree's root, so it does not compare with the previous tree's.
    if (const Entry* entry = EntryOf(tree)) m_general->SetEntry(entry->name, entry->root);
    Activate(m_tabs->currentIndex());
    m_shownIndex = m_tabs->currentIndex();
    UpdateTitle();
}

void VDocTreePropSheet::OnSelectionChanged() {
    QListWidgetItem* current = m_list->currentItem();
    if (!current) return;
    const std::int32_t chosen = current->data(NumberRole).toInt();
    if (chosen == m_tree) return;
    // The list has already moved, but m_tree still names the old tree, so an apply made here goes
    // to the right one.
    if (ResolvePendingChanges() == Resolution::Stay) {
        SelectItem(m_tree);
        return;
    }
    EditTree(chosen);
}

void VDocTreePropSheet::OnEntryChanged(const QString& name, const QString& root) {
    Entry* entry = EntryOf(m_tree);
    if (!entry) return;
    const bool renamed = entry->name != name;
    // The root is taken over even if the name is unchanged; the list and title show only the name.
    entry->root = root;
    if (!renamed) return;
    entry->name = name;
    const QSignalBlocker quiet(m_list);
    if (QListWidgetItem* item = ItemOf(m_tree)) {
        item->setText(name);
        // The new name can change the item's place. The signals are blocked because the reordering
        // and reselection do not mean another tree.
        m_list->sortItems();
        m_list->setCurrentItem(item);
    }
    UpdateTitle();
}

const VDocTreePropSheet::Page* VDocTreePropSheet::PageAt(int index) const {
    QWidget* widget = m_tabs->widget(index);
    for (const Page& page : m_pages) {
        if (page.page == widget) return &page;
    }
    return nullptr;
}

// Loads a page on its first showing for the current tree. After a failure its bit stays set, so
// the next visit tries again.
bool VDocTreePropSheet::Activate(int index) {
    const Page* page = PageAt(index);
    if (!page) return false;
    // A page already loaded keeps its fields, including edits not applied yet.
    if (!(m_needsLoading & page->bit)) return true;
    if (!page->page->Load()) return false;
    m_needsLoading &= ~page->bit;
    return true;
}

// Sets or clears the given pages' bits and leaves the others alone. Apply is enabled as long as
// one bit remains.
void VDocTreePropSheet::SetModified(int bits, bool on) {
    m_modified = on ? (m_modified | bits) : (m_modified & ~bits);
    // Read before the button is disabled, since disabling it takes the focus away and the answer
    // would be lost.
    const bool hadFocus = m_apply->hasFocus();
    m_apply->setEnabled(m_modified != 0);
    if (hadFocus && m_modified == 0) m_ok->setFocus();
}

// Continue means that the caller may leave the current tree, with its changes saved or given up.
// Stay means that it must not: the user cancelled, the page in front did not validate, or the
// apply failed.
VDocTreePropSheet::Resolution VDocTreePropSheet::ResolvePendingChanges() {
    if (m_modified == 0) return Resolution::Continue;
    switch (askPendingChanges()) {
    case QMessageBox::Yes: {
        const Page* current = PageAt(m_tabs->currentIndex());
        if (current && !current->page->Validate()) return Resolution::Stay;
        return Apply() ? Resolution::Continue : Resolution::Stay;
    }
    case QMessageBox::No:
        for (const Page& page : m_pages) page.page->Discard();
        // The fields may still hold the rejected edits, so each page has to read its stored values
        // the next time it is activated.
        m_needsLoading = AllBits;
        SetModified(AllBits, false);
        return Resolution::Continue;
    default:
        return Resolution::Stay;
    }
}

// Saves the changed pages in m_pages order and stops at the first failure. Pages already saved
// lose their mark while the failed one and those after it keep theirs, so a second try resumes
// there. With nothing changed it succeeds without a write, which lets OK close an unedited sheet.
bool VDocTreePropSheet::Apply() {
    VTreeProgressDialog progress(this);
    progress.show();
    ++m_progressShown;
    // Lets the progress dialog paint before saving starts, while clicks and keys wait.
    QApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    // No input reaches the sheet while its pages write.
    setEnabled(false);
    bool failed = false;
    for (const Page& page : m_pages) {   // General, Aliases, Dir. List, Users, Security
        if (!(m_modified & page.bit)) continue;
        if (!page.page->Save()) {
            failed = true;
            break;
        }
        // Cleared page by page, so a later failure does not bring back the mark of a page that is
        // already written.
        SetModified(page.bit, false);
    }
    setEnabled(true);
    progress.hide();
    if (failed) ShowBox(QMessageBox::Critical, LoadString(IDS_TREE_APPLY_FATAL));
    return !failed;
}

void VDocTreePropSheet::Close() {
    // Tells closeEvent that the changes have been dealt with; without it, closing after No would
    // ask again.
    m_closing = true;
    close();
}

void VDocTreePropSheet::OnOk() {
    const Page* current = PageAt(m_tabs->currentIndex());
    if (current && !current->page->Validate()) return;
    // A failed apply keeps the sheet, and what was typed, open.
    if (Apply()) Close();
}

void VDocTreePropSheet::OnApplyNow() {
    const Page* current = PageAt(m_tabs->currentIndex());
    if (current && !current->page->Validate()) return;
    Apply();
}

void VDocTreePropSheet::OnCancel() {
    if (m_modified == 0) {
        Close();
        return;
    }
    const bool generalShown = m_tabs->currentWidget() == m_general;
    switch (askPendingChanges()) {
    case QMessageBox::Yes:
        // General is checked even with another tab in front, because its root is saved along with
        // the rest. If it is in front it is checked twice, but a root accepted the first time
        // passes through m_acceptedRoot without a second question.
        if (!m_general->Validate()) {
            if (generalShown) m_general->rootEdit()->setFocus();
            return;
        }
        if (const Page* current = PageAt(m_tabs->currentIndex()); current && !current->page->Validate()) return;
        if (Apply()) Close();
        return;
    case QMessageBox::No:
        // The edits need no Discard, as they go with the sheet.
        Close();
        return;
    default:
        if (generalShown) m_general->rootEdit()->setFocus();
        return;
    }
}

// Settles the current tree's changes, creates the tree with only a name and root, then has all
// pages supply starting values and writes them at once. If that write fails, the tree stays in the
// list with its unsaved pages marked, so Apply can be used again.
void VDocTreePropSheet::OnNew() {
    if (ResolvePendingChanges() == Resolution::Stay) return;
    QStringList names;
    for (int row = 0; row < m_list->count(); ++row) names << m_list->item(row)->text();
    VNewTreeDialog dialog(names, this);
    if (!runNewDialog(dialog)) return;
    TreeProps record{};
    // One byte is left over in each zeroed field, and it serves as the terminator for the memcpy
    // below.
    const QByteArray name = dialog.name().toLocal8Bit().left(sizeof record.treeName - 1);
    const QByteArray root = dialog.root().toLocal8Bit().left(sizeof record.documentRoot - 1);
    std::memcpy(record.treeName, name.constData(), static_cast<std::size_t>(name.size()));
    std::memcpy(record.documentRoot, root.constData(), static_cast<std::size_t>(root.size()));
    std::int32_t number = 0;
    const std::int32_t result = RunOffGuiThread([&record, &number] { return RMCreateTree(&record, &number); });
    if (result != RM_OK) {
        ShowBox(QMessageBox::Critical, WithCode(LoadString(IDS_TREE_CREATE_FAILED), result));
        return;
    }
    const Entry entry{number, dialog.name(), dialog.root()};
    m_entries.push_back(entry);
    {
        const QSignalBlocker quiet(m_list);
        AddListItem(entry);
    }
    SelectItem(number);
    // Set before the pages are reset and saved, because OnEntryChanged looks up its entry by
    // m_tree.
    m_tree = number;
    for (const Page& page : m_pages) {
        page.page->SetTree(number);
        page.page->ResetForNewTree(entry.name, entry.root);
    }
    // Loading would replace the starting values with what is stored, so no page may count as
    // unloaded. The marks set next make Apply write all of them.
    m_needsLoading = 0;
    SetModified(AllBits, true);
    UpdateTitle();
    // Written at once, with every page's values for a new tree.
    Apply();
    m_delete->setEnabled(m_entries.size() > 1);
}

// Deletes only a tree whose status has the stopped bit, and checks this before asking the user.
// The tree's unsaved edits go with it, so there is no question about them.
void VDocTreePropSheet::OnDelete() {
    std::int32_t status = 0;
    const std::int32_t statusResult = RMGetServerStatus(m_tree, &status);
    if (statusResult != RM_OK) {
        ShowBox(QMessageBox::Critical, WithCode(LoadString(IDS_TREE_DELETE_FAILED), statusResult));
        return;
    }
    if (!(status & RM_STATUS_STOPPED)) {
        ShowBox(QMessageBox::Critical, LoadString(IDS_TREE_DELETE_ACTIVE));
        return;
    }
    if (!askDelete()) return;
    const std::int32_t tree = m_tree;
    const std::int32_t result = RunOffGuiThread([tree] { return RMDeleteTree(tree); });
    if (result != RM_OK) {
        ShowBox(QMessageBox::Critical, WithCode(LoadString(IDS_TREE_DELETE_FAILED), result));
        return;
    }
    // Taken before the item is removed, as it decides which neighbour is shown next.
    int row = m_list->row(ItemOf(tree));
    {
        const QSignalBlocker quiet(m_list);
        // takeItem hands the item over to the caller, so the unique_ptr deletes it. Removal also
        // changes the current item, hence the blocker.
        const std::unique_ptr<QListWidgetItem> gone(m_list->takeItem(row));
    }
    m_entries.erase(std::remove_if(m_entries.begin(), m_entries.end(), [&](const Entry& e) { return e.number == tree; }),
                    m_entries.end());
    // The next tree moves up into the freed row. If the last row went, the new last one is used:
    // deleting row 3 of 4 leaves 3 rows, and min(3, 2) gives 2.
    row = std::min(row, m_list->count() - 1);
    const std::int32_t next = m_list->item(row)->data(NumberRole).toInt();
    SelectItem(next);
    m_delete->setEnabled(m_entries.size() > 1);
    // m_tree still names the deleted tree until this call.
    EditTree(next);
}

void VDocTreePropSheet::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_F1) {
        if (const Page* page = PageAt(m_tabs->currentIndex())) ShowHelp(page->page->HelpContext());
        return;
    }
    // QDialog answers Escape with reject(); going through OnCancel lets the user keep or save
    // pending changes.
    if (event->key() == Qt::Key_Escape) {
        OnCancel();
        return;
    }
    QDialog::keyPressEvent(event);
}

void VDocTreePropSheet::closeEvent(QCloseEvent* event) {
    // The window's close box asks as Cancel does.
    if (!m_closing && m_modified != 0) {
        // Refused for now: if the answer lets the sheet go, OnCancel calls Close, which comes back
        // here with m_closing set and passes.
        event->ignore();
        OnCancel();
        return;
    }
    QDialog::closeEvent(event);
}

}  // namespace cc
