// A page of the document tree manager: the sheet's page contract plus the tree it edits
// and the values a new tree starts with.
#pragma once

#include "controlcenter/srvmgr/SheetPage.h"

#include <cstdint>

namespace cc {

class VTreePage : public VSheetPage {
    Q_OBJECT
public:
    using VSheetPage::VSheetPage;
    void SetTree(std::int32_t tree) { m_tree = tree; }
    std::int32_t tree() const { return m_tree; }
    // Shows the values a tree just created takes; the sheet saves them at once.
    virtual void ResetForNewTree(const QString& name, const QString& root) {
        Q_UNUSED(name);
        Q_UNUSED(root);
    }

protected:
    std::int32_t m_tree = 0;
};

// The pages whose settings are edited elsewhere for now: their tab is there, they hold
// nothing, so loading and saving them has nothing to read or write.
class VEmptyTreePage : public VTreePage {
    Q_OBJECT
public:
    VEmptyTreePage(int helpContext, QWidget* parent = nullptr) : VTreePage(parent), m_help(helpContext) {}
    bool Load() override { return true; }
    bool Save() override { return true; }
    int HelpContext() const override { return m_help; }

private:
    int m_help;
};

}  // namespace cc
