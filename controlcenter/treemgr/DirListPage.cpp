// VDirListPage: the values of a new tree and their save.
#include "controlcenter/treemgr/DirListPage.h"

#include "controlcenter/common/ErrorReporter.h"
#include "controlcenter/common/HelpTopics.h"
#include "controlcenter/common/StringTable.h"
#include "controlcenter/treemgr/OffThread.h"

#include <cstring>

namespace cc {

namespace {

// Gives a newly created tree its directory-listing settings and default display options.
// ResetForNewTree only raises m_newTree; Save then builds both sets of values with the two NewTree
// functions and writes them off the GUI thread, settings first. The flag drops once both writes
// have succeeded, or on Discard, so for a tree that is not new Save has nothing to write and
// reports success.
template <std::size_t N>
void Copy(char (&field)[N], const char* text) {
    // strncpy adds no terminator when the text fills the count, so the last byte is set by hand:
    // an 8-byte field would take "index.html" as "index.h".
    std::strncpy(field, text, N - 1);
    field[N - 1] = '\0';
}

}  // namespace

DirListProps NewTreeDirListProps(const char* iconDirectory) {
    DirListProps props{};
    Copy(props.directoryIndex, "index.html");
    props.allowDirLists = 0;
    Copy(props.indexHeader, "header.html");
    Copy(props.indexFooter, "footer.html");
    props.includeIcons = 1;
    props.iconsSelectable = 1;
    Copy(props.iconsDirectory, iconDirectory);
    props.showDescs = 1;
    props.titlesFromHTML = 1;
    return props;
}

std::vector<FormatOpts> NewTreeDefaultFormatOpts() {
    struct Row {
        const char* name;
        int visible;
        const char* icon;
    };
    const Row rows[] = {{"<Parent Dir>", 1, "/icons/BACK.GIF"},
                        {"<Sub Dir>", 1, "/icons/MENU.GIF"},
                        {"<Default File>", 1, "/icons/PLAIN.GIF"},
                        {"<Title Spacer>", 0, "/icons/DBLANK.GIF"}};
    std::vector<FormatOpts> entries;
    for (const Row& row : rows) {
        // Value-initialised, so a field not set here is written as zero and not as stack garbage.
        FormatOpts opts{};
        Copy(opts.name, row.name);
        opts.visible = row.visible;
        Copy(opts.icon, row.icon);
        entries.push_back(opts);
    }
    return entries;
}

VDirListPage::VDirListPage(QWidget* parent) : VTreePage(parent) { setObjectName(QStringLiteral("id132")); }

int VDirListPage::HelpContext() const { return HelpTreeDirList; }

void VDirListPage::ResetForNewTree(const QString&, const QString&) { m_newTree = true; }

bool VDirListPage::Save() {
    if (!m_newTree) return true;
    char iconDirectory[256] = {};
    if (RMGetDefIconDir(iconDirectory) != RM_OK) {
        // The tree is still written; its icon directory can be set later.
        PresentMessageBox({this, QMessageBox::Warning, LoadString(IDS_TREEMGR_BOX_CAPTION),
                           QStringLiteral("The default icon directory could not be loaded from Registry.")});
        // Cleared in case the failed call had already put something in the buffer; the settings
        // then carry an empty icon directory.
        iconDirectory[0] = '\0';
    }
    const DirListProps props = NewTreeDirListProps(iconDirectory);
    const std::vector<FormatOpts> defaults = NewTreeDefaultFormatOpts();
    const std::int32_t tree = m_tree;
    std::int32_t written = 0;
    std::int32_t failedStep = 0;
    const std::int32_t result = RunOffGuiThread([&] {
        std::int32_t rc = RMSetDirListProps(tree, &props);
        if (rc != RM_OK) return rc;
        // Reached only after the settings were written, so a failure from here on is reported as
        // one of the display options.
        failedStep = 1;
        rc = RMSetDefFormatOptsList(tree, static_cast<std::uint32_t>(defaults.size()), defaults.data(), &written);
        // A short write counts as a failure even when the call reports success: 3 entries written
        // out of 4 gives RM_ERR_GENERIC.
        if (rc == RM_OK && written != static_cast<std::int32_t>(defaults.size())) rc = RM_ERR_GENERIC;
        return rc;
    });
    if (result != RM_OK) {
        const QString what = failedStep == 0 ? QStringLiteral("The directory listing settings of the new tree were not saved.")
                                             : QStringLiteral("The default display options of the new tree were not saved.");
        PresentMessageBox({this, QMessageBox::Warning, LoadString(IDS_TREEMGR_BOX_CAPTION),
                           what + QStringLiteral("\n\n") + CodeText(result).value_or(LoadString(IDS_NO_ERROR_INFO))});
        // m_newTree stays set, so the next Save writes both parts again, including one that had
        // succeeded.
        return false;
    }
    m_newTree = false;
    return true;
}

}  // namespace cc
