// The Control Center's string table: lookup by id.
#include "controlcenter/common/StringTable.h"

#include <algorithm>
#include <array>
#include <iterator>

namespace cc {

namespace {

// Answers lookups of the program's texts by number. The list in the header is expanded here into
// rows of id and text, SortedRows keeps a copy ordered by id, and FindString searches that copy by
// halving. LoadString builds on FindString and turns a missing id into an empty text, and the two
// command functions split what LoadString gives at its first line break.
struct StringRow {
    int id;
    const char* text;
};

#define CC_STRING_ROW(name, id, text) StringRow{id, text},
// Expands each entry of the header's list into one row, so X(IDS_TS_ACTIVE, 129, "Active") becomes
// StringRow{129, "Active"}. The constant's name is not needed here and is dropped.
constexpr StringRow Rows[] = {CC_STRING_TABLE(CC_STRING_ROW)};
#undef CC_STRING_ROW

// The rows sorted by id, made once.
const std::array<StringRow, std::size(Rows)>& SortedRows() {
    // A local static is initialised at the first call, and the language guarantees that this
    // happens once even if several threads arrive together. Later calls return the same array
    // without sorting again.
    static const auto sorted = [] {
        std::array<StringRow, std::size(Rows)> rows{};
        std::copy(std::begin(Rows), std::end(Rows), rows.begin());
        // The header's list is grouped by subject and not ordered by id: 61208 stands before
        // 61204, and 149 comes after 61222. The binary search in FindString gives right answers
        // only on ordered rows. Ids must also be unique, as std::sort does not keep the order of
        // equal ones and it would be unclear which text is found.
        std::sort(rows.begin(), rows.end(), [](const StringRow& a, const StringRow& b) { return a.id < b.id; });
        return rows;
    }();
    return sorted;
}

}  // namespace

std::optional<QString> FindString(int id) {
    const auto& rows = SortedRows();
    auto found = std::lower_bound(rows.begin(), rows.end(), id,
                                  [](const StringRow& row, int wanted) { return row.id < wanted; });
    // lower_bound stops at the first row whose id is not smaller than the wanted one, which need
    // not be a match. For 139 it stops at the row with 144, so the ids are compared. For 61223 it
    // is past the last row, which is why the end is tested before the row is read.
    if (found == rows.end() || found->id != id) return std::nullopt;
    return QString::fromUtf8(found->text);
}

// A missing id and a row with an empty text look the same in this result. Code that has to tell
// them apart should call FindString.
QString LoadString(int id) { return FindString(id).value_or(QString()); }

// Takes the part before the first line break, or the whole text if there is none.
// IDS_CMD_TREE_PAUSE thus gives "Pause the selected document tree".
QString CommandPrompt(int commandId) { return LoadString(commandId).section(QLatin1Char('\n'), 0, 0); }

QString CommandTip(int commandId) {
    const QString text = LoadString(commandId);
    const int lineBreak = text.indexOf(QLatin1Char('\n'));
    // indexOf answers -1 when there is no line break, as with IDS_CMD_FOCUS_SERVER, and the whole
    // text then serves as the tip. Otherwise the tip starts one character after the break, so
    // IDS_CMD_TREE_PAUSE gives "Pause". An unknown id gives an empty tip.
    return lineBreak < 0 ? text : text.mid(lineBreak + 1);
}

}  // namespace cc
