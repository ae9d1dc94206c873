// The Dir. List page of the document tree manager. Its editing controls come later; for
// now it holds the directory-listing settings and default display options a new tree
// starts with, so that a tree made on the sheet can serve (the server reads both for
// every request).
#pragma once

#include "controlcenter/treemgr/TreePage.h"

#include "cfgmate/cfgmate.h"

#include <vector>

namespace cc {

// The settings and the four reserved default display options of a new tree; the icon
// directory is the installation's default one.
DirListProps NewTreeDirListProps(const char* iconDirectory);
std::vector<FormatOpts> NewTreeDefaultFormatOpts();

class VDirListPage : public VTreePage {
    Q_OBJECT
public:
    explicit VDirListPage(QWidget* parent = nullptr);
    bool Load() override { return true; }
    bool Save() override;
    void Discard() override { m_newTree = false; }
    int HelpContext() const override;
    void ResetForNewTree(const QString& name, const QString& root) override;

private:
    bool m_newTree = false;   // the new tree's values wait to be written
};

}  // namespace cc
