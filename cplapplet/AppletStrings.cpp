// The applet's string table and the system's texts of the errors it can meet.
#include "cplapplet/AppletStrings.h"

#include "platform/Win32Types.h"

namespace ambercpl {

// The views point at string literals, so they stay valid for the whole run. An id outside the
// three cases, such as kIconId (129), gives an empty view.
std::string_view AppletString(int id) {
    switch (id) {
    case kNameId: return "Pelorin";
    case kInfoId: return "Configure Pelorin and document trees";
    case kCaptionId: return "Pelorin Control Center";
    default: return {};
    }
}

// Looks the code up in a fixed English table and asks the system nothing, so the text doesn't
// change with the locale. Code 2 gives "The system cannot find the file specified."; 0 and other
// unlisted codes give an empty view.
std::string_view SystemErrorText(long error) {
    switch (error) {
    case 2: return "The system cannot find the file specified.";
    case 3: return "The system cannot find the path specified.";
    case 4: return "The system cannot open the file.";
    case 5: return "Access is denied.";
    case 8: return "Not enough storage is available to process this command.";
    case 13: return "The data is invalid.";
    case 87: return "The parameter is incorrect.";
    case 123: return "The filename, directory name, or volume label syntax is incorrect.";
    case 234: return "More data is available.";
    case 1009: return "The configuration registry database is corrupt.";
    case 1015: return "The registry is corrupted.";
    case 1016: return "An I/O operation initiated by the registry failed unrecoverably.";
    default: return {};
    }
}

}  // namespace ambercpl
