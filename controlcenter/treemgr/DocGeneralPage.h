// The General page of the document tree manager (dialog 131): the tree's name, root,
// administrator, host entry and port, connection limit, priority and two switches.
#pragma once

#include "controlcenter/treemgr/HostEntries.h"
#include "controlcenter/treemgr/TreePage.h"

#include "cfgmate/cfgmate.h"

#include <QMessageBox>

#include <functional>
#include <memory>
#include <vector>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QSpinBox;

namespace cc {

// Priority as stored (2 Highest .. -2 Lowest) and its index in the list (0 .. 4).
inline int PriorityIndex(std::int32_t priority) { return 2 - priority; }
inline std::int32_t PriorityValue(int index) { return 2 - index; }

// The first setting of the record, in the order the registry manager writes them, that
// is stored other than wanted; empty when all are as wanted.
QString FirstUnsavedSetting(const TreeProps& stored, const TreeProps& wanted);

class VDocGeneralPage : public VTreePage {
    Q_OBJECT
public:
    VDocGeneralPage(HostLookups lookups, QWidget* parent = nullptr);
    bool Load() override;
    // The root directory check (as on leaving its field).
    bool Validate() override;
    bool Save() override;
    void Discard() override;
    int HelpContext() const override;
    void ResetForNewTree(const QString& name, const QString& root) override;

    // The name and root of the sheet's entry for the edited tree.
    void SetEntry(const QString& name, const QString& root);
    // The record the fields make now.
    TreeProps Record() const;

    // The root-change question: true for Yes. Asks with a message box by default.
    std::function<bool()> askRootChange;
    // The directory dialog: the directory chosen, empty when none was.
    std::function<QString(const QString& start)> chooseDirectory;

    const std::vector<HostEntry>& hostEntries();
    QLineEdit* nameEdit() const { return m_name; }
    QLineEdit* rootEdit() const { return m_root; }
    QLineEdit* adminEdit() const { return m_admin; }
    QComboBox* hostBox() const { return m_host; }
    QSpinBox* portBox() const { return m_port; }
    QSpinBox* connectionsBox() const { return m_connections; }
    QComboBox* priorityBox() const { return m_priority; }
    QCheckBox* autoStartBox() const { return m_autoStart; }
    QCheckBox* physicalPathBox() const { return m_physicalPath; }

Q_SIGNALS:
    // A save has written a name or root that differs from the entry's.
    void entryChanged(const QString& name, const QString& root);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void FillHostBox();
    void SelectHost(const QString& ip);
    QString UnsavedSetting(const TreeProps& wanted) const;

    HostLookups m_lookups;
    std::vector<HostEntry> m_entries;
    bool m_entriesBuilt = false;
    QString m_entryName;
    QString m_storedRoot;     // as stored, or as the New dialog gave it
    QString m_acceptedRoot;   // a new root the question has let through
    QLineEdit* m_name;
    QLineEdit* m_root;
    QPushButton* m_browse;
    QLineEdit* m_admin;
    QComboBox* m_host;
    QSpinBox* m_port;
    QSpinBox* m_connections;
    QComboBox* m_priority;
    QCheckBox* m_autoStart;
    QCheckBox* m_physicalPath;
};

// The root-change question as a box (Yes, No, Help).
std::unique_ptr<QMessageBox> MakeRootChangeBox(QWidget* parent);

}  // namespace cc
