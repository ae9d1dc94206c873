// The value checks of the MIME type dialogs, pure.
#pragma once

#include <QString>

namespace cc {

struct MimeValues {
    QString extension;
    QString mimeType;
    QString encoding;
};

// The dialog the values come from: Add and Edit check all three, Edit Default only the type.
enum class MimeDialog { Add, Edit, EditDefault };

// 0 when the values may be stored (values then holds them as they are stored: trailing
// blanks gone, a "." in front of the extension, "$" and "*" in it made blanks), else the
// string id of the refusal. The values keep the trimming and the "." either way, as the
// dialog shows them.
int CheckMimeValues(MimeValues& values, MimeDialog dialog);

// A type of the form type "/" subtype, each an RFC 6838 restricted name: a letter or
// digit, then up to 126 of letters, digits and ! # $ & - ^ _ . +
bool IsValidMimeType(const QString& type);

}  // namespace cc
