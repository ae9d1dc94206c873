// VPLMMime: the MIME table with its default row, sorting, the three dialogs and the save.
#include "controlcenter/srvmgr/PLMMime.h"

#include "controlcenter/common/HelpTopics.h"
#include "controlcenter/common/Settings.h"
#include "controlcenter/common/StringTable.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cstring>

namespace cc {

namespace {

// Shows and edits the MIME table held in m_rows, which is read through the gateway by Load and
// written back by Save. The table widget mirrors m_rows row for row, so a selected row number is
// also an index into it. Adding, editing and deleting change m_rows, then sort, refill the widget
// and emit modified(); nothing reaches the gateway before Save. Sorting reorders only what is
// shown, while each row's precedence carries the lookup order through to Save. The dialogs check
// their input first, and Add hands its rows back through a callback while it is still open.
constexpr const char* KeepDialogOpenSetting = "Keep Dialog Open";
// Stands in the extension column of the default row. The page tells that row by removable being
// false, not by this text.
constexpr const char* DefaultExtension = "<Default>";

// Reads a fixed-size field: strnlen stops at RM_STRING_SIZE, so a field filled to its end without
// a terminating zero is not read past. Trailing spaces are dropped, so "text/html  " becomes
// "text/html"; leading ones stay.
QString Field(const char* text) {
    QString value = QString::fromLocal8Bit(text, static_cast<qsizetype>(strnlen(text, RM_STRING_SIZE)));
    while (value.endsWith(QLatin1Char(' '))) value.chop(1);
    return value;
}

MimeTypeEntry EntryOf(const MimeValues& values) {
    // Zero-filled first, because the copies below bring no terminator: each takes at most
    // RM_STRING_SIZE - 1 bytes and relies on the zeros behind it to end the string. Longer text is
    // cut.
    MimeTypeEntry entry{};
    const QByteArray extension = values.extension.toLocal8Bit().left(RM_STRING_SIZE - 1);
    const QByteArray type = values.mimeType.toLocal8Bit().left(RM_STRING_SIZE - 1);
    const QByteArray encoding = values.encoding.toLocal8Bit().left(RM_STRING_SIZE - 1);
    std::memcpy(entry.extension, extension.constData(), static_cast<std::size_t>(extension.size()));
    std::memcpy(entry.mimeType, type.constData(), static_cast<std::size_t>(type.size()));
    std::memcpy(entry.encoding, encoding.constData(), static_cast<std::size_t>(encoding.size()));
    return entry;
}

}  // namespace

// Builds one of three forms from the same code. Edit Default gets no extension or encoding field
// and only Add gets the check box, so those pointers stay null in the other kinds and must be
// tested, or the kind known, before use.
VMimeTypeDialog::VMimeTypeDialog(MimeDialog kind, const MimeValues& values, const QStringList& knownTypes, QWidget* parent)
    : QDialog(parent), m_kind(kind) {
    const int id = kind == MimeDialog::Add ? 205 : kind == MimeDialog::Edit ? 207 : 206;
    setObjectName(QStringLiteral("id%1").arg(id));
    setWindowTitle(kind == MimeDialog::Add    ? QStringLiteral("Add MIME Type")
                   : kind == MimeDialog::Edit ? QStringLiteral("Edit MIME Type")
                                              : QStringLiteral("Edit Default MIME Type"));
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    if (kind != MimeDialog::EditDefault) {
        m_extension = new QLineEdit(values.extension, this);
        m_extension->setObjectName(kind == MimeDialog::Add ? QStringLiteral("id1289") : QStringLiteral("id1299"));
        m_extension->setMaxLength(256);
        form->addRow(QStringLiteral("File &extension:"), m_extension);
    }
    m_type = new QComboBox(this);
    m_type->setObjectName(kind == MimeDialog::Add ? QStringLiteral("id1294") : kind == MimeDialog::Edit ? QStringLiteral("id1300")
                                                                                                       : QStringLiteral("id1296"));
    // Has to come before lineEdit() is used below, since a combo box that is not editable has no
    // line edit.
    m_type->setEditable(true);
    QStringList sorted = knownTypes;
    sorted.sort(Qt::CaseInsensitive);
    m_type->addItems(sorted);
    // Set after addItems, because filling an empty combo box selects its first item. Without this,
    // Add would open with the first known type already entered.
    m_type->setCurrentText(values.mimeType);
    m_type->lineEdit()->setMaxLength(80);
    m_type->setMinimumWidth(260);
    form->addRow(QStringLiteral("&MIME type:"), m_type);
    if (kind != MimeDialog::EditDefault) {
        m_encoding = new QLineEdit(values.encoding, this);
        m_encoding->setObjectName(QStringLiteral("id1304"));
        form->addRow(QStringLiteral("E&ncoding:"), m_encoding);
    }
    layout->addLayout(form);
    if (kind == MimeDialog::Add) {
        m_keepOpen = new QCheckBox(QStringLiteral("&Keep dialog open after adding a MIME type."), this);
        m_keepOpen->setObjectName(QStringLiteral("id1293"));
        m_keepOpen->setChecked(ReadSetting(KeepDialogOpenSetting, 0) != 0);
        // Stored at the click, so the choice is kept even when the dialog is then cancelled.
        connect(m_keepOpen, &QCheckBox::clicked, this, [](bool on) { WriteSetting(KeepDialogOpenSetting, on ? 1 : 0); });
        layout->addWidget(m_keepOpen);
    }
    auto* buttons = new QDialogButtonBox(this);
    QPushButton* accept = buttons->addButton(kind == MimeDialog::Add ? QStringLiteral("&Add") : QStringLiteral("OK"),
                                             QDialogButtonBox::AcceptRole);
    accept->setObjectName(QStringLiteral("accept"));
    buttons->addButton(QDialogButtonBox::Cancel);
    buttons->addButton(QDialogButtonBox::Help);
    // Goes to OnAccept instead of accept(), so that refused values leave the dialog open.
    connect(buttons, &QDialogButtonBox::accepted, this, &VMimeTypeDialog::OnAccept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    const int help = kind == MimeDialog::Add    ? HelpAddMimeType
                     : kind == MimeDialog::Edit ? HelpEditMimeType
                                                : HelpEditDefaultMimeType;
    connect(buttons, &QDialogButtonBox::helpRequested, this, [help] { ShowHelp(help); });
    layout->addWidget(buttons);
}

// Returns the text as it stands in the fields, without checks. For Edit Default the missing fields
// are replaced by the default row's extension text and an empty encoding.
MimeValues VMimeTypeDialog::values() const {
    return {m_extension ? m_extension->text() : QString::fromLatin1(DefaultExtension), m_type->currentText(),
            m_encoding ? m_encoding->text() : QString()};
}

// CheckMimeValues both judges the values and rewrites them in place. The result goes back into the
// fields even when it is refused, so the user corrects the same text that was judged.
bool VMimeTypeDialog::Check(MimeValues& checked) {
    checked = values();
    const int refusal = CheckMimeValues(checked, m_kind);
    // The dialog shows the values trimmed and with the "." put in front.
    if (m_extension) m_extension->setText(refusal == 0 ? checked.extension : checked.extension);
    m_type->setCurrentText(checked.mimeType);
    if (m_encoding) m_encoding->setText(checked.encoding);
    if (refusal != 0) {
        PresentMessageBox({this, QMessageBox::Information, LoadString(IDS_CAPTION), LoadString(refusal)});
        return false;
    }
    return true;
}

// Edit and Edit Default just close here, and the page picks up the values afterwards. Add delivers
// its row through addRow before closing, so a refusal such as a duplicate can be shown with the
// typed text still in place.
void VMimeTypeDialog::OnAccept() {
    MimeValues checked;
    if (!Check(checked)) return;
    if (m_kind != MimeDialog::Add) {
        accept();
        return;
    }
    // With no addRow set, the values count as accepted and go nowhere.
    const int refusal = addRow ? addRow(checked) : 0;
    if (refusal != 0) {
        PresentMessageBox({this, QMessageBox::Information, LoadString(IDS_CAPTION), LoadString(refusal)});
        return;
    }
    // Only Add gets this far, so m_keepOpen, m_extension and m_encoding are all set. The fields
    // are emptied and the focus returns to the extension, ready for the next row.
    if (m_keepOpen->isChecked()) {
        m_extension->clear();
        m_type->setCurrentText(QString());
        m_encoding->clear();
        m_extension->setFocus();
        return;
    }
    accept();
}

VPLMMime::VPLMMime(VRegistryGateway* gateway, VErrorReporter* reporter, QWidget* parent)
    : VSheetPage(parent), m_gateway(gateway), m_reporter(reporter) {
    setObjectName(QStringLiteral("id203"));
    auto* layout = new QVBoxLayout(this);
    m_table = new QTableWidget(0, 3, this);
    m_table->setObjectName(QStringLiteral("id1285"));
    m_table->setHorizontalHeaderLabels(
        {LoadString(IDS_COL_EXTENSION), LoadString(IDS_COL_MIME_TYPE), LoadString(IDS_COL_ENCODING)});
    // Wider than the old 114 pixels for the type: today's types are long (application/...+xml).
    m_table->setColumnWidth(0, 110);
    m_table->setColumnWidth(1, 250);
    m_table->horizontalHeader()->setStretchLastSection(true);
    m_table->verticalHeader()->hide();
    m_table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    m_table->verticalHeader()->setDefaultSectionSize(m_table->fontMetrics().height() + 6);
    m_table->setWordWrap(false);
    m_table->setTextElideMode(Qt::ElideRight);
    m_table->setShowGrid(false);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setSelectionMode(QAbstractItemView::SingleSelection);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->setContextMenuPolicy(Qt::CustomContextMenu);
    layout->addWidget(m_table, 1);
    auto* buttons = new QHBoxLayout;
    m_add = new QPushButton(QStringLiteral("&Add..."), this);
    m_add->setObjectName(QStringLiteral("id1286"));
    m_edit = new QPushButton(QStringLiteral("&Edit..."), this);
    m_edit->setObjectName(QStringLiteral("id1287"));
    m_delete = new QPushButton(QStringLiteral("&Delete"), this);
    m_delete->setObjectName(QStringLiteral("id1288"));
    buttons->addStretch(1);
    for (QPushButton* button : {m_add, m_edit, m_delete}) buttons->addWidget(button);
    layout->addLayout(buttons);
    // Runs the dialog modally by default. OnAdd and OnEdit go on when it returns, so a replacement
    // must also finish with the dialog before returning.
    runDialog = [](VMimeTypeDialog& dialog) { dialog.exec(); };

    connect(m_add, &QPushButton::clicked, this, &VPLMMime::OnAdd);
    connect(m_edit, &QPushButton::clicked, this, &VPLMMime::OnEdit);
    connect(m_delete, &QPushButton::clicked, this, &VPLMMime::OnDelete);
    connect(m_table, &QTableWidget::itemSelectionChanged, this, &VPLMMime::UpdateButtons);
    // The lambda drops the cell's row and column; OnEdit works from the selection.
    connect(m_table, &QTableWidget::cellDoubleClicked, this, [this] { OnEdit(); });
    // Header clicks go to SortBy and the widget's own sorting stays off, since it would move the
    // table's rows without m_rows and break the shared row numbers.
    connect(m_table->horizontalHeader(), &QHeaderView::sectionClicked, this, &VPLMMime::SortBy);
    connect(m_table, &QTableWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        QMenu menu(QStringLiteral("MIME Types"), this);
        menu.addAction(QStringLiteral("&Add a new MIME Type"), this, &VPLMMime::OnAdd);
        QAction* edit = menu.addAction(QStringLiteral("&Edit the selected MIME type"), this, &VPLMMime::OnEdit);
        QAction* remove = menu.addAction(QStringLiteral("&Remove the selected MIME type"), this, &VPLMMime::OnDelete);
        const int row = selectedRow();
        edit->setEnabled(row >= 0);
        remove->setEnabled(row >= 0 && m_rows[static_cast<std::size_t>(row)].removable);
        // The position arrives in the viewport's coordinates, not the table's, hence the mapping
        // through viewport().
        menu.exec(m_table->viewport()->mapToGlobal(at));
    });
    // Nothing is selected yet, so Edit and Delete start disabled.
    UpdateButtons();
}

int VPLMMime::HelpContext() const { return HelpMimePage; }

// Both reads finish before m_rows is touched, so a failure leaves the rows shown until now in
// place. If the default entry cannot be read, the list is not asked for.
bool VPLMMime::Load() {
    MimeTypeEntry defaultEntry{};
    std::vector<MimeTypeEntry> entries;
    if (m_gateway->GetDefMimeType(defaultEntry) != 0 || m_gateway->GetMimeList(entries) != 0) {
        m_reporter->Report(this, IDS_MIME_LOAD_FAILED, m_gateway->lastResult());
        return false;
    }
    m_rows.clear();
    // The default row's precedence of -1 plays no part in lookup or saving, but AddRow counts it
    // when it looks for the lowest value.
    m_rows.push_back({{QString::fromLatin1(DefaultExtension), Field(defaultEntry.mimeType), QString()}, false, -1});
    m_nextPrecedence = 0;
    for (const MimeTypeEntry& entry : entries) {
        // Numbers the entries 0, 1, 2 in the order the gateway lists them, which is their lookup
        // order. This must happen before SortBy, which loses that order.
        m_rows.push_back({{Field(entry.extension), Field(entry.mimeType), Field(entry.encoding)}, true, m_nextPrecedence++});
    }
    SortBy(m_sortColumn);
    return true;
}

// Writes the default type and the list in two separate calls. A failure of the first is shown and
// the list is still written; the returned value tells only how the list fared.
bool VPLMMime::Save() {
    // The default row first; the others in the order the table is looked up by, written
    // so that the registry manager reads them back in that order (it lists the file's
    // last line first).
    std::vector<const VMimeRow*> lines;
    const VMimeRow* defaultRow = nullptr;
    for (const VMimeRow& row : m_rows) {
        if (row.removable) lines.push_back(&row);
        else defaultRow = &row;
    }
    // Sorts pointers into m_rows, so the order on screen stays as it is. They hold because nothing
    // here adds or removes rows.
    std::sort(lines.begin(), lines.end(), [](const VMimeRow* a, const VMimeRow* b) { return a->precedence < b->precedence; });
    if (defaultRow && m_gateway->SetDefMimeType(EntryOf({QString::fromLatin1(DefaultExtension), defaultRow->values.mimeType, {}})) != 0) {
        PresentMessageBox({this, QMessageBox::Warning, LoadString(IDS_CAPTION),
                           QStringLiteral("The default MIME type was not saved.\n\n") +
                               CodeText(m_gateway->lastResult()).value_or(LoadString(IDS_NO_ERROR_INFO))});
    }
    std::vector<MimeTypeEntry> entries;
    // Walks backwards, highest precedence number first. Loaded rows 0 and 1 plus an added row -2
    // are written as 1, 0, -2; read back last line first, the added row is again looked up first.
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) entries.push_back(EntryOf((*line)->values));
    if (m_gateway->SetMimeList(entries) != 0) {
        PresentMessageBox({this, QMessageBox::Warning, LoadString(IDS_CAPTION),
                           QStringLiteral("The MIME type table was not saved.\n\n") +
                               CodeText(m_gateway->lastResult()).value_or(LoadString(IDS_NO_ERROR_INFO))});
        return false;
    }
    return true;
}

// Refuses a row whose extension and type both match an existing one exactly, with case counting
// and the encoding ignored. One extension may therefore appear with several types. The default row
// is left out of the comparison.
int VPLMMime::AddRow(const MimeValues& values) {
    for (const VMimeRow& row : m_rows) {
        if (row.removable && row.values.extension == values.extension && row.values.mimeType == values.mimeType) {
            return IDS_CC_MIME_DUPLICATE;
        }
    }
    // A new line is looked up first, as a line added at the end of the file is.
    int first = 0;
    // Finds the lowest precedence in use, the default row's included. After a load that is -1, so
    // the first added row gets -2 and the next -3, each ahead of those before it.
    for (const VMimeRow& row : m_rows) first = std::min(first, row.precedence);
    m_rows.push_back({values, true, first - 1});
    SortBy(m_sortColumn);
    Q_EMIT modified();
    return 0;
}

// Only the values are replaced, so an edited row keeps its place in the lookup order. The row
// number holds only until the sort below, which may move the entry.
bool VPLMMime::EditRow(int row, const MimeValues& values) {
    if (row < 0 || row >= static_cast<int>(m_rows.size())) return false;
    VMimeRow& target = m_rows[static_cast<std::size_t>(row)];
    MimeValues updated = values;
    // The default row keeps its extension whatever the caller passes.
    if (!target.removable) updated.extension = target.values.extension;
    if (updated.extension == target.values.extension && updated.mimeType == target.values.mimeType &&
        updated.encoding == target.values.encoding) {
        // Unchanged values return before modified(), so confirming a dialog without a change does
        // not mark the page as changed.
        return false;
    }
    target.values = updated;
    SortBy(m_sortColumn);
    Q_EMIT modified();
    return true;
}

// Takes -1 for no selection and refuses it like other bad indexes. The gap left in the precedence
// numbers does no harm, since only their order counts.
bool VPLMMime::DeleteRow(int row) {
    if (row < 0 || row >= static_cast<int>(m_rows.size()) || !m_rows[static_cast<std::size_t>(row)].removable) return false;
    m_rows.erase(m_rows.begin() + row);
    SortBy(m_sortColumn);
    Q_EMIT modified();
    return true;
}

// Reorders m_rows itself and then the widget, so row numbers taken before the call may name other
// entries. The column is remembered for the sorts after a load, add, edit or delete.
void VPLMMime::SortBy(int column) {
    m_sortColumn = column;
    const auto text = [column](const VMimeRow& row) {
        return column == 0 ? row.values.extension : column == 1 ? row.values.mimeType : row.values.encoding;
    };
    // A stable sort keeps the former order among equal texts: sorting by extension and then by
    // type leaves the extensions ordered within each type. Case is ignored, so ".HTM" and ".htm"
    // count as equal.
    std::stable_sort(m_rows.begin(), m_rows.end(), [&](const VMimeRow& a, const VMimeRow& b) {
        if (a.removable != b.removable) return !a.removable;   // the default row first
        return QString::compare(text(a), text(b), Qt::CaseInsensitive) < 0;
    });
    Refill();
}

void VPLMMime::Refill() {
    m_table->setRowCount(static_cast<int>(m_rows.size()));
    for (int row = 0; row < static_cast<int>(m_rows.size()); ++row) {
        const MimeValues& values = m_rows[static_cast<std::size_t>(row)].values;
        const QString texts[] = {values.extension, values.mimeType, values.encoding};
        for (int column = 0; column < 3; ++column) {
            auto* item = new QTableWidgetItem(texts[column]);
            item->setToolTip(texts[column]);
            // The table takes ownership of the item and deletes the one it replaces.
            m_table->setItem(row, column, item);
        }
    }
    // The selection stays with the row number, not the entry. After a sort the same row can hold
    // another entry without a selection signal, so the buttons are set again here.
    UpdateButtons();
}

// Selection is limited to one whole row, so the first range is the only one. Returns -1 when
// nothing is selected.
int VPLMMime::selectedRow() const {
    const QList<QTableWidgetSelectionRange> ranges = m_table->selectedRanges();
    return ranges.isEmpty() ? -1 : ranges.front().topRow();
}

void VPLMMime::UpdateButtons() {
    const int row = selectedRow();
    m_edit->setEnabled(row >= 0);
    // The test for row >= 0 has to come first, as it keeps -1 from being used as an index.
    m_delete->setEnabled(row >= 0 && m_rows[static_cast<std::size_t>(row)].removable);
}

// Gathers each type once, in the order shown and with the default row's included; the dialog sorts
// them for its list.
QStringList VPLMMime::KnownTypes() const {
    QStringList types;
    for (const VMimeRow& row : m_rows) {
        if (!types.contains(row.values.mimeType)) types << row.values.mimeType;
    }
    return types;
}

// Rows enter the table through addRow while the dialog is open, so its result is not looked at.
// Rows added with the box checked stay even if the dialog is then cancelled.
void VPLMMime::OnAdd() {
    VMimeTypeDialog dialog(MimeDialog::Add, {}, KnownTypes(), this);
    dialog.addRow = [this](const MimeValues& values) { return AddRow(values); };
    runDialog(dialog);
}

void VPLMMime::OnEdit() {
    const int row = selectedRow();
    if (row < 0) return;
    // A reference into m_rows, good only while no row is added, removed or sorted. It is last used
    // before EditRow, which sorts.
    const VMimeRow& target = m_rows[static_cast<std::size_t>(row)];
    VMimeTypeDialog dialog(target.removable ? MimeDialog::Edit : MimeDialog::EditDefault, target.values, KnownTypes(), this);
    runDialog(dialog);
    if (dialog.result() != QDialog::Accepted) return;
    MimeValues checked = dialog.values();
    // Puts the values into their checked form before they are compared and stored. The result is
    // not needed: the OK button closes the dialog only once the same checks have passed.
    CheckMimeValues(checked, target.removable ? MimeDialog::Edit : MimeDialog::EditDefault);
    EditRow(row, checked);
}

void VPLMMime::OnDelete() {
    // Reached with no row or the default row selected, which the disabled button and menu entry
    // normally prevent.
    if (!DeleteRow(selectedRow())) m_reporter->Report(this, IDS_MIME_NOT_REMOVED, CC_BAD_INDEX);
}

}  // namespace cc
