// VDocTreePropSheet: the document tree manager, a modeless sheet with the list of trees
// on the left and the five pages of the edited tree on the right.
#pragma once

#include "controlcenter/treemgr/HostEntries.h"
#include "controlcenter/treemgr/TreePage.h"

#include <QDialog>
#include <QMessageBox>

#include <cstdint>
#include <functional>
#include <vector>

class QLabel;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class QTabWidget;

namespace cc {

class VDocGeneralPage;
class VNewTreeDialog;

// "Progress": shown while the sheet writes.
class VTreeProgressDialog : public QDialog {
    Q_OBJECT
public:
    explicit VTreeProgressDialog(QWidget* parent = nullptr);
};

class VDocTreePropSheet : public QDialog {
    Q_OBJECT
public:
    // The modified and needs-loading bits of the pages.
    static constexpr int GeneralBit = 1;
    static constexpr int DirListBit = 2;
    static constexpr int AliasesBit = 4;
    static constexpr int SecurityBit = 8;
    static constexpr int UsersBit = 16;
    static constexpr int AllBits = 31;

    // The keep-open bits of the sub-dialogs ("Keep DocTree Dialog Open").
    static constexpr int KeepOpenFileType = 0x1;
    static constexpr int KeepOpenAlias = 0x2;
    static constexpr int KeepOpenUser = 0x4;
    static constexpr int KeepOpenGroup = 0x8;
    static constexpr int KeepOpenExcept = 0x10;

    struct Entry {
        std::int32_t number;
        QString name;
        QString root;
    };

    // initialTree: the tree edited first; -1, or one not in the list, edits the first.
    VDocTreePropSheet(QWidget* parent, int initialTree, HostLookups lookups = SystemHostLookups());
    ~VDocTreePropSheet() override;
    // False when the trees could not be read (261 has been shown): the sheet is not used.
    bool loaded() const { return m_loaded; }

    // Saves the modified pages in the order General, Aliases, Dir. List, Users, Security,
    // stopping at the first that fails (174 then); true when all were saved.
    bool Apply();
    void OnOk();
    void OnApplyNow();
    void OnCancel();
    void OnNew();
    void OnDelete();

    int modifiedBits() const { return m_modified; }
    std::int32_t editedTree() const { return m_tree; }
    const std::vector<Entry>& entries() const { return m_entries; }
    int progressShown() const { return m_progressShown; }

    VDocGeneralPage* generalPage() const { return m_general; }
    QTabWidget* tabs() const { return m_tabs; }
    QListWidget* treeList() const { return m_list; }
    QPushButton* applyButton() const { return m_apply; }
    QPushButton* deleteButton() const { return m_delete; }
    QPushButton* newButton() const { return m_new; }

    // The questions and the New dialog, shown modally by default; tests answer here.
    std::function<QMessageBox::StandardButton()> askPendingChanges;
    std::function<bool()> askDelete;
    std::function<bool(VNewTreeDialog&)> runNewDialog;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    struct Page {
        VTreePage* page;
        int bit;
    };
    enum class Resolution { Continue, Stay };

    bool LoadEntries();
    void AddListItem(const Entry& entry);
    QListWidgetItem* ItemOf(std::int32_t tree) const;
    Entry* EntryOf(std::int32_t tree);
    void SelectItem(std::int32_t tree);
    void EditTree(std::int32_t tree);
    void OnSelectionChanged();
    void OnEntryChanged(const QString& name, const QString& root);
    Resolution ResolvePendingChanges();
    void SetModified(int bit, bool on);
    bool Activate(int index);
    const Page* PageAt(int index) const;
    void UpdateTitle();
    void Close();
    void ShowBox(QMessageBox::Icon icon, const QString& text);

    bool m_loaded = false;
    std::vector<Entry> m_entries;
    std::int32_t m_tree = 0;
    QListWidget* m_list;
    QPushButton* m_new;
    QPushButton* m_delete;
    QTabWidget* m_tabs;
    VDocGeneralPage* m_general;
    std::vector<Page> m_pages;   // in the order of saving
    QPushButton* m_ok;
    QPushButton* m_apply;
    int m_modified = 0;
    int m_needsLoading = AllBits;
    int m_keepOpen = 0;
    int m_shownIndex = 0;
    int m_progressShown = 0;
    bool m_closing = false;
};

// The frame's way to open the sheet: the sheet, or none when it could not load its trees.
QWidget* MakeDocTreePropSheet(QWidget* frame, int initialTree, HostLookups lookups = SystemHostLookups());

}  // namespace cc
