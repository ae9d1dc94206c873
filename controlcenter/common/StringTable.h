// The Control Center's string table: every text it shows, found by its id.
#pragma once

#include <QString>

#include <optional>

namespace cc {

// Each row: the constant, its id, its text. Ids name texts in code and reports; the
// numbers are the ones the program has always used, so they can be quoted in support.
#define CC_STRING_TABLE(X)                                                                         \
    X(IDS_FRAME_TITLE, 128, "Tarnvale Pelorin Control Center")                                     \
    X(IDS_TS_ACTIVE, 129, "Active")                                                                \
    X(IDS_TS_INACTIVE, 130, "Inactive")                                                            \
    X(IDS_TS_PAUSED, 131, "Paused")                                                                \
    X(IDS_TS_UNKNOWN, 132, "Unknown Status")                                                       \
    X(IDS_PRIORITY_HIGHEST, 133, "Highest")                                                        \
    X(IDS_PRIORITY_ABOVE_NORMAL, 134, "Above Normal")                                              \
    X(IDS_PRIORITY_NORMAL, 135, "Normal")                                                          \
    X(IDS_PRIORITY_BELOW_NORMAL, 136, "Below Normal")                                              \
    X(IDS_PRIORITY_LOWEST, 137, "Lowest")                                                          \
    X(IDS_PRIORITY_UNKNOWN, 138, "Unknown Priority")                                               \
    X(IDS_CAPTION, 144, "Pelorin Control Center")                                                  \
    X(IDS_TREEMGR_CAPTION, 152, "Document Tree Management")                                        \
    X(IDS_COL_TREE, 154, "Document Tree")                                                          \
    X(IDS_COL_URL, 155, "Document Tree URL")                                                       \
    X(IDS_COL_PRIORITY, 156, "Priority")                                                           \
    X(IDS_COL_STATUS, 157, "Status")                                                               \
    X(IDS_INIT_FAILED, 158, "The Control Center failed to initialize for the following reason:")   \
    X(IDS_TS_ACTIVATING, 159, "Activating...")                                                     \
    X(IDS_TS_DEACTIVATING, 160, "Deactivating...")                                                 \
    X(IDS_TS_PAUSING, 161, "Pausing...")                                                           \
    X(IDS_TS_CONTINUING, 162, "Continuing...")                                                     \
    X(IDS_OPENING_TREEMGR_PROGRESS, 229, "Opening the Document Tree Manager...")                   \
    X(IDS_ATTEMPT_START, 239, "Attempting to start Pelorin")                                       \
    X(IDS_ATTEMPT_STOP, 240, "Attempting to stop  Pelorin")                                        \
    X(IDS_ATTEMPT_PAUSE, 241, "Attempting to pause Pelorin")                                       \
    X(IDS_ATTEMPT_CONTINUE, 242, "Attempting to continue Pelorin")                                 \
    X(IDS_ATTEMPT_ACTIVATE_TREE, 243, "Attempting to activate the selected document tree")         \
    X(IDS_ATTEMPT_DEACTIVATE_TREE, 244, "Attempting to deactivate the selected document tree")     \
    X(IDS_ATTEMPT_PAUSE_TREE, 245, "Attempting to pause the selected document tree")               \
    X(IDS_TREE_WITHOUT_HOST, 248,                                                                  \
      "You have attempted to activate a document tree which does not have an assigned host "       \
      "address. Assign an address and try the operation again.")                                   \
    X(IDS_BUTTON_ACTIVATE, 256, "&Activate")                                                       \
    X(IDS_SOCKETS_FAILED, 268, "Socket initialization failed.  WebServer Control Panel cannot proceed.") \
    X(IDS_TREEMGR_OPENED, 275, "The document tree manager was successfully opened")                \
    X(IDS_TREEMGR_OPEN_FAILED, 276, "The document tree manager could not be opened for the following reason:") \
    X(IDS_SRVMGR_CAPTION, 277, "Pelorin Manager")                                                  \
    X(IDS_SRVMGR_CLOSED, 278, "The Pelorin Manager has been closed")                               \
    X(IDS_TREEMGR_CLOSED, 279, "The document tree manager has been closed")                        \
    X(IDS_GENERIC_FAILURE, 290, "The following error has occurred in the Pelorin Control Center:") \
    X(IDS_NO_ERROR_INFO, 291, "Error information no available.")                                   \
    X(IDS_CC_MIME_DUPLICATE, 298,                                                                  \
      "The MIME types list already contains an entry with the same extension and MIME type specified.") \
    X(IDS_CC_LOAD_PROPS, 299, "The following error occurred while trying to load Pelorin properties:") \
    X(IDS_CC_SAVE_LOGGING, 300,                                                                    \
      "Pelorin's logging information could not be saved because the following error occurred:")   \
    X(IDS_BROWSER_FAILED, 301, "The log browser could not be launched for the following reason:")  \
    X(IDS_SHUTTING_DOWN, 302, "Pelorin Control Center is shutting down")                           \
    X(IDS_SAME_HOST_AND_PORT, 303,                                                                 \
      "The selected document tree cannot be started or continued because there is already an "     \
      "active or paused document  tree with the same hostname and port number.")                   \
    X(IDS_START_FAILED, 306, "Pelorin could not be started for the following reason:")             \
    X(IDS_STOP_FAILED, 307, "Pelorin could not be stopped for the following reason:")              \
    X(IDS_PAUSE_FAILED, 308, "Pelorin could not be paused for the following reason:")              \
    X(IDS_CONTINUE_FAILED, 309, "Pelorin could not be continued for the following reason:")        \
    X(IDS_NOTIFICATION_FAILED, 310,                                                                \
      "The following error occurred while retrieving change notification information from the registry:") \
    X(IDS_ACTIVATE_TREE_FAILED, 312,                                                               \
      "The following error occurred while attempting to activate the specified document tree:")    \
    X(IDS_DEACTIVATE_TREE_FAILED, 313,                                                             \
      "The following error occurred while attempting to deactivate the specified document tree:")  \
    X(IDS_PAUSE_TREE_FAILED, 314,                                                                  \
      "The following error occurred while attempting to pause the specified document tree:")       \
    X(IDS_OPEN_TREEMGR_FAILED, 316, "The document tree manager could not be opened for the following reason:") \
    X(IDS_SERVER_PANEL_INIT_FAILED, 317,                                                           \
      "The Control Center encountered the following error while initializing the Pelorin Control Panel:") \
    X(IDS_SERVER_PANEL_REFRESH_FAILED, 318,                                                        \
      "The Control Center encountered the following error while attempting to refresh the Pelorin Control Panel:") \
    X(IDS_TREE_STATUS_INIT_FAILED, 328,                                                            \
      "The Control Center could not initialize because the following error occurred:")            \
    X(IDS_SRVMGR_OPENED, 32776, "The Pelorin manager was successfully opened")                     \
    X(IDS_SRVMGR_OPEN_FAILED, 32777, "The Pelorin manager failed to open for the following reason:") \
    X(IDS_CC_INTERNAL, 32778, "An internal system error occurred.")                                \
    X(IDS_READY, 57345, "For Help, press F1")                                                      \
    X(IDS_NOTIFIED_STARTED, 57670, "Received notification that Pelorin is started")                \
    X(IDS_NOTIFIED_STOPPED, 57682, "Received notification that Pelorin is stopped")                \
    X(IDS_NOTIFIED_PAUSED, 57683, "Received notification that Pelorin is paused")                  \
    X(IDS_NOTIFIED_CONTINUED, 57684, "Received notification that Pelorin has continued")           \
    X(IDS_STARTED, 57685, "Pelorin was successfully started")                                      \
    X(IDS_STOPPED, 57686, "Pelorin was successfully stopped")                                      \
    X(IDS_PAUSED, 57687, "Pelorin was successfully paused")                                        \
    X(IDS_CONTINUED, 57688, "Pelorin was successfully continued")                                  \
    X(IDS_RM_GENERIC, 59143, "The registry manager indicates that a generic error has occurred")   \
    X(IDS_RM_ACCESS_DENIED, 59144,                                                                 \
      "The registry manager indicates that it could not complete the requested operation because " \
      "access to a required resource was denied")                                                  \
    X(IDS_RM_ALIAS_NOT_FOUND, 59145, "The registry manager indicates that the requested alias could not be found") \
    X(IDS_RM_BAD_KEY, 59146,                                                                       \
      "The registry manager indicates that it could not complete the requested operation because " \
      "it attempted to access a bad registry key")                                                 \
    X(IDS_RM_FILE_NOT_FOUND, 59147, "The registry manager indicates that a required file could not be found") \
    X(IDS_RM_GROUP_NOT_FOUND, 59148, "The registry manager indicates that it could not find the requested group") \
    X(IDS_RM_BAD_IP_ADDRESS, 59149,                                                                \
      "The registry manager indicates that it could not complete the requested operation because " \
      "the specified IP address is invalid")                                                       \
    X(IDS_RM_MIME_INIT, 59150, "The registry manager indicates that a MIME initialization error occurred") \
    X(IDS_RM_MIME_NOT_FOUND, 59151, "The registry manager indicates that the requested MIME type could not be found") \
    X(IDS_RM_PATH_NOT_FOUND, 59152, "The registry manager indicates that a required path could not be found") \
    X(IDS_RM_PROPERTY_NOT_FOUND, 59153, "The registry manager indicates that the requested property could not be found") \
    X(IDS_RM_IN_USE, 59154,                                                                        \
      "The registry manager indicates that it could not complete the requested operation because " \
      "it attempted to access registry resources that are currently in use")                      \
    X(IDS_RM_SERVER_NOT_FOUND, 59155, "The registry manager indicates that it could no find the server.") \
    X(IDS_RM_SYSTEM, 59156, "The registry manager indicates that a system error has occurred.")    \
    X(IDS_RM_TREE_CORRUPT, 59157, "The registry manager indicates that the specified document tree is corrupt.") \
    X(IDS_RM_TREE_NOT_FOUND, 59158,                                                                \
      "The registry manager indicates that it could not find the specified document tree.")        \
    X(IDS_RM_USER_NOT_FOUND, 59159, "The registry manager indicates that the specified user could not be found.") \
    X(IDS_RM_NO_RESOURCES, 59160,                                                                  \
      "The registry manager indicates that it could not complete the requested operation because " \
      "it failed to allocate the necessary resources.")                                            \
    X(IDS_RM_DUPLICATE_KEY, 59161,                                                                 \
      "The registry manager indicates that it could not complete the requested operation because " \
      "it tried to create a duplicate registry key.")                                              \
    X(IDS_RM_DATA_EXISTS, 59162, "The registry manager indicates that the specified data already exists.") \
    X(IDS_RM_NO_MESSAGE, 59163, "No information available from the registry manager.")            \
    X(IDS_RM_SEND_FAILED, 59164, "The registry manager indicates that an error occurred while sending a message.") \
    X(IDS_RM_QUEUE_INIT, 59165, "The registry manager indicates that the message queue failed to initialize properly.") \
    X(IDS_RM_EVENT_EXISTS, 59166, "The registry manager indicates that it tried to create an even that already exists.") \
    X(IDS_RM_MUTEX_EXISTS, 59167, "The registry manager indicates that it tried to create a MUTEX that already exists.") \
    X(IDS_RM_QUEUE_FULL, 59168, "The registry manager indicates that the message queue is full.") \
    X(IDS_RM_QUEUE, 59169, "The registry manager indicates that an error occurred in the message queue.") \
    X(IDS_RM_NOT_LISTENING, 59170, "The registry manager indicates that the remote process is not listening.") \
    X(IDS_RM_BAD_PARAMETER, 59171, "The registry manager indicates that it recevied a bad parameter.") \
    X(IDS_RM_UNEXPECTED, 59172, "The registry manager has returned an unexpected result code.")    \
    X(IDS_CC_EXCEPTION, 59173, "An exception has occurred.")                                       \
    X(IDS_CC_NO_ERROR, 59174, "No error condition exists.")                                        \
    X(IDS_CC_BAD_STATUS_CHANGE, 59175, "The requested status change is not valid.")                \
    X(IDS_CC_BAD_MESSAGE, 59176,                                                                   \
      "The Control Center has received an invalid message.  The message will be ignored.")         \
    X(IDS_CC_SERVER_STATE, 59177, "Pelorin is in an unrecognized state.")                          \
    X(IDS_CC_START_COMPONENTS, 59178,                                                              \
      "Pelorin Control Center could not be started because it failed to initialize all of it's "   \
      "required components.")                                                                      \
    X(IDS_CC_BAD_TREE_MESSAGE, 59179,                                                              \
      "The Control Center has received a message directed at an invalid document tree.")           \
    X(IDS_TREE_CHANGED_PREFIX, 61208, "Document tree, ")                                           \
    X(IDS_TREE_NOW_ACTIVE, 61204, ", has been activated")                                          \
    X(IDS_TREE_NOW_INACTIVE, 61205, ", has been deactivated")                                      \
    X(IDS_TREE_NOW_PAUSED, 61206, ", has been paused")                                             \
    X(IDS_CC_TREE_STATE, 61209, "The document tree is in an unrecognized state.")                  \
    X(IDS_CC_ALREADY, 61210, "The document is already in the specified state.")                    \
    X(IDS_CC_CANNOT_SET, 61211, "The document cannot be set to the indicated state.")              \
    X(IDS_CC_DESCRIPTIONS, 61212, "Document tree descriptions could not be completed.")            \
    X(IDS_CC_BAD_TREE_ID, 61213, "The Control center has encountered an invalid document tree id.") \
    X(IDS_CC_NOT_STARTED, 61214,                                                                   \
      "Pelorin must be started before the requested action can be successfully completed")         \
    X(IDS_CC_BAD_INDEX, 61215, "The Control Center has encountered an invalid list index.")        \
    X(IDS_BUTTON_START, 61216, "&Start")                                                           \
    X(IDS_BUTTON_CONTINUE, 61217, "&Continue")                                                     \
    X(IDS_BUTTON_TREE_CONTINUE, 61218, "Co&ntinue")                                                \
    X(IDS_URL_PREFIX, 61219, "http://")                                                            \
    X(IDS_REGISTRY_MISSING, 61220,                                                                 \
      "The Control Center cannot continue because required registry information is missing or invalid.") \
    X(IDS_CC_NO_RESOURCES, 61221, "Resources could not be allocated.")                             \
    X(IDS_TREE_NOW_UNKNOWN, 61222, ", has been set to an unknown status")                          \
    /* The document tree manager. */                                                               \
    X(IDS_TREE_NEW, 149, "&New")                                                                   \
    X(IDS_TREE_DELETE, 150, "&Delete")                                                             \
    X(IDS_TREE_LIST_LABEL, 151, "Document Tree List")                                              \
    X(IDS_TREE_APPLY_FATAL, 174, "A fatal error was encountered while applying changes.")          \
    X(IDS_TREEMGR_BOX_CAPTION, 175, "Document Tree Management")                                    \
    X(IDS_TREE_DELETE_QUESTION, 183,                                                               \
      "Deleting this document tree definition will permanently remove it from the Document Tree "  \
      "Manager.  Do you wish to continue with the document tree definition delete operation?")     \
    X(IDS_ALL_LOCAL_HOSTNAMES, 224, "All local hostnames")                                         \
    X(IDS_TREE_UPDATING, 230, "Updating the Document Tree configuration...")                       \
    X(IDS_TREE_DELETE_ACTIVE, 257, "A document tree cannot be deleted while it is activated.")     \
    X(IDS_TREE_ROOT_INVALID, 260, "The document root directory is invalid.")                       \
    X(IDS_TREE_LOAD_FAILED, 261, "The document tree settings could not be loaded from Registry.")  \
    X(IDS_TREE_CREATE_FAILED, 262, "The document tree could not be created in Registry.")          \
    X(IDS_TREE_DELETE_FAILED, 263, "The document tree could not be deleted from Registry.")        \
    X(IDS_TREE_GENERAL_LOAD_FAILED, 264, "The document tree General page could not be loaded from Registry.") \
    X(IDS_TREE_HOST_DIFFERENT, 265, "The host name in the Registry is different from the local host name.") \
    X(IDS_TREE_NAME_MISSING, 266, "Please enter a Document Tree name.")                            \
    X(IDS_LOOPBACK_ADDRESS, 288, "127.0.0.1")                                                      \
    X(IDS_TREE_NAME_TAKEN, 322,                                                                    \
      "A document tree with this name already exists.  Please select a different name.")           \
    X(IDS_SHEET_OK, 145, "OK")                                                                     \
    X(IDS_SHEET_CANCEL, 146, "Cancel")                                                             \
    X(IDS_SHEET_APPLY, 147, "Appl&y Now")                                                          \
    X(IDS_SHEET_HELP, 148, "&Help")                                                                \
    X(IDS_SRV_CANCEL_QUESTION, 284,                                                                \
      "Changes have been made to the Pelorin properties.  Do you wish to save the changes?")        \
    X(IDS_APPLY_FAILED, 285, "An error occurred while applying changes.")                          \
    X(IDS_HOSTNAME_WARNING, 1302,                                                                  \
      "Warning!  Replacing IP addresses with host names in access log records can adversely affect " \
      "Pelorin's performance.  If you are sure that you want to enable this option, select 'YES'.  " \
      "Otherwise, select 'No' to keep this option disabled.")                                      \
    X(IDS_COL_EXTENSION, 280, "File Extension")                                                    \
    X(IDS_COL_MIME_TYPE, 281, "MIME Type")                                                         \
    X(IDS_COL_ENCODING, 297, "Encoding")                                                           \
    X(IDS_MIME_INVALID, 283, "The specified MIME type information is not valid.")                  \
    X(IDS_MIME_LOAD_FAILED, 292, "MIME type information could not be loaded for the following reason:") \
    X(IDS_MIME_NOT_REMOVED, 293, "The selected MIME was not removed for the following reason:")    \
    X(IDS_MIME_NOT_UPDATED, 295, "The MIME type was not successfully updated for the following reason:") \
    X(IDS_MIME_NOT_CREATED, 296, "The MIME type could not be created for the following reason:")   \
    X(IDS_MIME_BAD_EXTENSION, 323, "The extension you have specified is not valid.")               \
    X(IDS_MIME_BAD_TYPE, 324, "The format of the specified MIME type is not valid.")               \
    X(IDS_MIME_NO_EXTENSION, 325, "You must specify a file extension.")                            \
    X(IDS_MIME_NO_TYPE, 326, "You must specify a MIME type.")                                      \
    X(IDS_ACCESS_LOG_SELECTION, 319, "Access Log Selection Dialog")                                \
    X(IDS_ERROR_LOG_SELECTION, 320, "Error Log Selection Dialog")                                  \
    X(IDS_DEBUG_LOG_SELECTION, 321, "Debug Log Selection Dialog")                                  \
    /* Status-bar prompts of the commands (before the line break) and their tool tips. */          \
    X(IDS_CMD_SRVMGR, 32771, "Open the Pelorin manager\nPelorin Management")                       \
    X(IDS_CMD_TREEMGR, 32772, "Open the document tree manager\nDocument Tree Management")          \
    X(IDS_CMD_ACCESS_LOG, 32773, "Browse the access log\nAccess Log Browser")                      \
    X(IDS_CMD_ERROR_LOG, 32774, "Browse the error log\nError Log Browser")                         \
    X(IDS_CMD_DEBUG_LOG, 32775, "Browse the debug log\nDebug Log Browser")                         \
    X(IDS_CMD_OPTIONS, 32779, "Change the Control Center's options\nControl Center Options")       \
    X(IDS_CMD_START, 32780, "Start Pelorin\nStart Pelorin")                                        \
    X(IDS_CMD_STOP, 32781, "Stop Pelorin\nStop Pelorin")                                           \
    X(IDS_CMD_PAUSE, 32782, "Pause Pelorin\nPause Pelorin")                                        \
    X(IDS_CMD_CONTINUE, 32783, "Continue a paused Pelorin\nContinue Pelorin")                      \
    X(IDS_CMD_TREE_ACTIVATE, 32787, "Activate the selected document tree\nActivate")               \
    X(IDS_CMD_TREE_DEACTIVATE, 32788, "Deactivate the selected document tree\nDeactivate")         \
    X(IDS_CMD_TREE_PAUSE, 32789, "Pause the selected document tree\nPause")                        \
    X(IDS_CMD_TREE_CONTINUE, 32790, "Continue the selected document tree\nContinue")               \
    X(IDS_CMD_TREE_PROPERTIES, 32791, "Open the selected document tree in the manager\nProperties") \
    X(IDS_CMD_SRV_START, 32792, "Start Pelorin\nStart")                                            \
    X(IDS_CMD_SRV_STOP, 32793, "Stop Pelorin\nStop")                                               \
    X(IDS_CMD_SRV_PAUSE, 32794, "Pause Pelorin\nPause")                                            \
    X(IDS_CMD_SRV_CONTINUE, 32795, "Continue Pelorin\nContinue")                                   \
    X(IDS_CMD_SRV_PROPERTIES, 32796, "Open the Pelorin manager\nProperties")                       \
    X(IDS_CMD_FOCUS_SERVER, 32797, "Set Focus To PL Control Panel")                                \
    X(IDS_CMD_FOCUS_TREES, 32798, "Set Focus To DT Control Panel")                                 \
    X(IDS_CMD_ABOUT, 57664, "Display program information and version\nAbout")                     \
    X(IDS_CMD_EXIT, 57665, "Quit the Control Center\nExit")                                        \
    X(IDS_CMD_HELP_CONTENTS, 57666, "List the help topics\nHelp Contents")                         \
    X(IDS_CMD_HELP_USING, 57667, "How to use the help\nUsing Help")                                \
    X(IDS_CMD_HELP_CONTEXT, 57669, "Help on the Control Center\nHelp")                             \
    X(IDS_CMD_TOOLBAR, 59392, "Show or hide the toolbar\nToggle Toolbar")                          \
    X(IDS_CMD_STATUSBAR, 59393, "Show or hide the status bar\nToggle Status Bar")

// Provides the numbers and texts of the user interface from one list. The list is a macro that
// applies another macro, X, to each row, and every user passes in what it wants to make of a row.
// Here a row becomes a constant, so X(IDS_TS_ACTIVE, 129, "Active") turns into an inline constexpr
// int IDS_TS_ACTIVE equal to 129; StringTable.cpp makes its lookup rows from the same list. A text
// added to the list therefore gets its constant and its lookup entry together, and the two cannot
// drift apart.
#define CC_STRING_CONSTANT(name, id, text) inline constexpr int name = id;
// Defines all the constants at once, and inline lets every source file that includes this header
// share the same definitions. Two rows with the same name would not compile, but two rows with the
// same id would, so a new id has to be checked against the list by hand. Rows may be added in any
// order, since the lookup sorts its own copy. Each row but the last must end with a backslash,
// otherwise the macro stops there. Helper macros are undefined after use so that their names do
// not reach the including files.
CC_STRING_TABLE(CC_STRING_CONSTANT)
#undef CC_STRING_CONSTANT

// The text with the id; none for an id the table does not hold.
std::optional<QString> FindString(int id);
// The text with the id, or an empty text.
QString LoadString(int id);
// A command's status-bar prompt (the text before the line break) and its tool tip
// (after it; the prompt again when there is none).
QString CommandPrompt(int commandId);
// Both functions take the id of a row in the table above, so a command needs a row with its own
// number to have any text. The first line break is the one that separates; a further one would
// stay in the tip. A row for a command should therefore hold the prompt, one line break and the
// tip, as in IDS_CMD_EXIT, where the prompt is "Quit the Control Center" and the tip is "Exit".
// For an id without a row both results are empty.
QString CommandTip(int commandId);

}  // namespace cc
