// The installation loader's texts with their string and dialog ids.
#pragma once

namespace installer::strings {

// Pairs the loader's message texts and dialog texts with their numeric ids. A "%1" is a place for
// FormatMessage to fill; outcomes carry the message ids, and the dialogs attach the dialog and
// control ids to their widgets as properties.
inline constexpr int kCopyFailedId = 11;
inline constexpr const char* kCopyFailed = "Install Loader error copying file %1.";
inline constexpr int kNoSpaceId = 12;
inline constexpr const char* kNoSpace =
    "The Install loader has not found enough space on your disk: %1. About 300K is required.";
inline constexpr int kRequiredKiBId = 14;
// The same figure as the number kRequiredKiB in Loader.h, and kNoSpace spells it out once more, so
// a new limit has to change all three.
inline constexpr const char* kRequiredKiB = "300";
inline constexpr int kCannotCopyToId = 15;
inline constexpr const char* kCannotCopyTo =
    "The Install Loader is unable to copy a file to the path: %1. Check that your drive is not write protected or "
    "that your network allows writing to this drive. Please specify a valid path.";
inline constexpr int kInvalidPathId = 16;
inline constexpr const char* kInvalidPath = "The path %1 is Invalid.  Please specify a valid path.";
// This text and the next have no id constant; this one also has no "%1" to fill.
inline constexpr const char* kNoSeparator = "No \\ , no : found in install.exe path";
inline constexpr const char* kSetupNotStarted = "Install Loader could not start the setup program %1.";

inline constexpr int kLoadingDialogId = 1090;
inline constexpr const char* kLoadingTitle = "Please wait...";
inline constexpr const char* kLoadingText = "Install is loading.";
inline constexpr int kUnableDialogId = 1091;
inline constexpr const char* kUnableTitle = "Install is Unable to Load";
inline constexpr const char* kUnableText =
    "Install requires about 500K on your hard disk to run.  Install has checked the path of the TEMP environment "
    "variable, and your Windows directory.  To retry, specify a valid drive and path.";
inline constexpr int kLoadPathEditId = 1000;
inline constexpr const char* kLoadPathLabel = "Load Path:";
inline constexpr int kRetryId = 1;
inline constexpr const char* kRetry = "Retry";
inline constexpr int kExitId = 2;
inline constexpr const char* kExit = "Exit";

}  // namespace installer::strings
