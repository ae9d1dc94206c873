// CheckMimeValues: the order of the checks and the stored form of the values.
#include "controlcenter/srvmgr/MimeRules.h"

#include "controlcenter/common/StringTable.h"

#include <algorithm>

namespace cc {

namespace {

// Normalises and checks the values of a MIME table entry before they are stored. CheckMimeValues()
// trims in place, refuses empty fields, adds the leading dot, then checks length, control
// characters and the form of the type, returning at the first refusal. Only blanks are trimmed, so
// a trailing TAB survives to be caught by the control character check.
QString TrimTrailing(const QString& text) {
    qsizetype end = text.size();
    while (end > 0 && text.at(end - 1) == QLatin1Char(' ')) --end;
    return text.left(end);
}

bool IsRestrictedName(QStringView name) {
    if (name.isEmpty() || name.size() > 127) return false;
    for (qsizetype i = 0; i < name.size(); ++i) {
        const QChar c = name.at(i);
        const bool alnum = (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) ||
                           (c >= QLatin1Char('0') && c <= QLatin1Char('9'));
        // The first character must be a letter or digit; punctuation is accepted from the second
        // on, so "x-tar" passes and "-tar" fails.
        if (i == 0 ? !alnum : !(alnum || QStringLiteral("!#$&-^_.+").contains(c))) return false;
    }
    return true;
}

}  // namespace

bool IsValidMimeType(const QString& type) {
    const qsizetype slash = type.indexOf(QLatin1Char('/'));
    // Exactly one slash is required: "text" and "a/b/c" both fail here, while "text/" fails below
    // on its empty subtype.
    if (slash < 0 || type.indexOf(QLatin1Char('/'), slash + 1) >= 0) return false;
    return IsRestrictedName(QStringView(type).left(slash)) && IsRestrictedName(QStringView(type).mid(slash + 1));
}

int CheckMimeValues(MimeValues& values, MimeDialog dialog) {
    values.extension = TrimTrailing(values.extension);
    values.mimeType = TrimTrailing(values.mimeType);
    values.encoding = TrimTrailing(values.encoding);
    const bool typeOnly = dialog == MimeDialog::EditDefault;
    if (!typeOnly && values.extension.isEmpty()) return IDS_MIME_NO_EXTENSION;
    if (values.mimeType.isEmpty()) return IDS_MIME_NO_TYPE;
    if (!typeOnly && !values.extension.startsWith(QLatin1Char('.'))) values.extension.prepend(QLatin1Char('.'));
    // A TAB or line break would split the line of the table file into other fields.
    const auto hasControl = [](const QString& text) {
        return std::any_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 0x20; });
    };
    // The length includes a dot added above, so 255 characters typed without one become 256 and
    // are refused.
    if (!typeOnly && (values.extension.size() > 255 || hasControl(values.extension))) return IDS_MIME_BAD_EXTENSION;
    if (!IsValidMimeType(values.mimeType)) return IDS_MIME_BAD_TYPE;
    if (values.encoding.size() > 255 || hasControl(values.encoding)) return IDS_MIME_INVALID;
    // Runs only after the last check has passed, so a refused extension still shows its "$" and
    // "*".
    if (!typeOnly) {
        values.extension.replace(QLatin1Char('$'), QLatin1Char(' '));
        values.extension.replace(QLatin1Char('*'), QLatin1Char(' '));
    }
    return 0;
}

}  // namespace cc
