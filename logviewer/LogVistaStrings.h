// The log browser's texts with their string, dialog and control ids.
#pragma once

namespace logvista::strings {

// Gathers the user-visible texts as compile-time constants, some with a numeric id beside them.
// They are inline, so several sources can include them and share one definition.
inline constexpr int kNoLogInformationId = 129;
inline constexpr const char* kNoLogInformation =
    "This file cannot be opened because it does not appear to contain Pelorin log information.";
inline constexpr int kLowMemoryId = 61493;
inline constexpr const char* kLowMemory =
    "Necessary resources could not be allocated for the requested operation.  Your system may be running "
    "low on memory.";
inline constexpr const char* kReady = "Ready";
inline constexpr const char* kLoading = "Loading new log records...";
// %1 is the place marker that QString::arg fills, so it must survive any rewording.
inline constexpr const char* kRecordsLoaded = "%1 new records loaded";
inline constexpr const char* kStillLoading =
    "Log records are still being loaded.  Wait until the log is completely loaded, then try your sort again.";
inline constexpr const char* kOpenTitle = "Open Log File";
// Qt's file dialog form: ";;" separates the filters, and the patterns stand in parentheses.
inline constexpr const char* kOpenFilter = "Log Files (*.wac *.wer *.wdb);;All Files (*)";
inline constexpr const char* kAppTitle = "LogVistaer";

// The form view and its list.
inline constexpr int kViewDialogId = 101;
inline constexpr int kListControlId = 1000;
inline constexpr int kMenuId = 128;

}  // namespace logvista::strings
