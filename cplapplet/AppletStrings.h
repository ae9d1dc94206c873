// The applet's resources: its icon id and string table.
#pragma once

#include <string_view>

namespace ambercpl {

inline constexpr int kIconId = 129;
inline constexpr int kNameId = 1;
inline constexpr int kInfoId = 2;
inline constexpr int kCaptionId = 3;

// The text of string `id`, or an empty view when the table has none.
std::string_view AppletString(int id);

// The system's text for a Win32 error code, or an empty view when it has none.
std::string_view SystemErrorText(long error);

}  // namespace ambercpl
