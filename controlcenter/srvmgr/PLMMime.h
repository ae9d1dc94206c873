// The server manager's MIME page (dialog 203) and its Add, Edit and Edit Default dialogs.
#pragma once

#include "controlcenter/common/ErrorReporter.h"
#include "controlcenter/common/RegistryGateway.h"
#include "controlcenter/srvmgr/MimeRules.h"
#include "controlcenter/srvmgr/SheetPage.h"

#include <QDialog>

#include <functional>
#include <vector>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QTableWidget;

namespace cc {

// One row of the list; the first is the default entry, never removable.
struct VMimeRow {
    MimeValues values;
    bool removable = true;
    int precedence = 0;   // the table's order of lookup: the first matching line wins
};

// Add (205), Edit (207) and Edit Default (206).
class VMimeTypeDialog : public QDialog {
    Q_OBJECT
public:
    VMimeTypeDialog(MimeDialog kind, const MimeValues& values, const QStringList& knownTypes, QWidget* parent = nullptr);
    MimeValues values() const;
    // Runs the checks; false after showing the refusal, the fields as typed (trimmed).
    bool Check(MimeValues& checked);
    // Add: each accepted row; returns 0, or the string id of a refusal (298 for a duplicate).
    std::function<int(const MimeValues&)> addRow;
    QLineEdit* extension() const { return m_extension; }
    QComboBox* mimeType() const { return m_type; }
    QLineEdit* encoding() const { return m_encoding; }
    void OnAccept();

private:
    MimeDialog m_kind;
    QLineEdit* m_extension = nullptr;
    QComboBox* m_type = nullptr;
    QLineEdit* m_encoding = nullptr;
    QCheckBox* m_keepOpen = nullptr;
};

class VPLMMime : public VSheetPage {
    Q_OBJECT
public:
    VPLMMime(VRegistryGateway* gateway, VErrorReporter* reporter, QWidget* parent = nullptr);
    bool Load() override;
    bool Save() override;
    int HelpContext() const override;

    const std::vector<VMimeRow>& rows() const { return m_rows; }   // in the list's order
    QTableWidget* table() const { return m_table; }
    // 0 or the string id of the refusal (298: the same extension and type exist).
    int AddRow(const MimeValues& values);
    bool EditRow(int row, const MimeValues& values);   // false when nothing changed
    bool DeleteRow(int row);                            // false for the default row
    void SortBy(int column);
    int selectedRow() const;

    // How the page runs its dialogs (tests fill the dialog and press its button).
    std::function<void(VMimeTypeDialog&)> runDialog;

private:
    void Refill();
    void OnAdd();
    void OnEdit();
    void OnDelete();
    void UpdateButtons();
    QStringList KnownTypes() const;

    VRegistryGateway* m_gateway;
    VErrorReporter* m_reporter;
    QTableWidget* m_table;
    QPushButton* m_add;
    QPushButton* m_edit;
    QPushButton* m_delete;
    std::vector<VMimeRow> m_rows;
    int m_sortColumn = 0;
    int m_nextPrecedence = 0;
};

}  // namespace cc
