// Command, dialog and control ids of the Control Center.
#pragma once

namespace cc {

// Commands of the menus, the toolbar and the accelerators.
enum CommandId : int {
    ID_SRVMGR = 32771,
    ID_TREEMGR = 32772,
    ID_ACCESS_LOG = 32773,
    ID_ERROR_LOG = 32774,
    ID_DEBUG_LOG = 32775,
    ID_OPTIONS = 32779,
    ID_SERVER_START = 32780,
    ID_SERVER_STOP = 32781,
    ID_SERVER_PAUSE = 32782,
    ID_SERVER_CONTINUE = 32783,
    ID_TREE_ACTIVATE = 32787,
    ID_TREE_DEACTIVATE = 32788,
    ID_TREE_PAUSE = 32789,
    ID_TREE_CONTINUE = 32790,
    ID_TREE_PROPERTIES = 32791,
    ID_PANEL_START = 32792,
    ID_PANEL_STOP = 32793,
    ID_PANEL_PAUSE = 32794,
    ID_PANEL_CONTINUE = 32795,
    ID_PANEL_PROPERTIES = 32796,
    ID_FOCUS_SERVER_PANEL = 32797,
    ID_FOCUS_TREE_PANEL = 32798,
    ID_APP_ABOUT = 57664,
    ID_APP_EXIT = 57665,
    ID_HELP_CONTENTS = 57666,
    ID_HELP_USING = 57667,
    ID_HELP_CONTEXT_SHIFT = 57668,
    ID_HELP_CONTEXT = 57669,
    ID_VIEW_TOOLBAR = 59392,
    ID_VIEW_STATUS_BAR = 59393,
};

// Controls of the two panels (accelerators name the buttons by these).
enum ControlId : int {
    IDC_SERVER_START = 1000,
    IDC_SERVER_STOP = 1002,
    IDC_SERVER_PAUSE = 1084,
    IDC_SERVER_ANIMATION = 1323,
    IDC_TREE_LIST = 1081,
    IDC_TREE_ACTIVATE = 1082,
    IDC_TREE_DEACTIVATE = 1083,
    IDC_TREE_PAUSE = 1234,
    IDC_TREE_PROPERTIES = 1086,
    IDC_OPTIONS_CLOSE_BROWSERS = 1002,
    IDC_OPTIONS_LARGE_BUTTONS = 1268,
    IDC_OPTIONS_SMALL_BUTTONS = 1269,
    IDC_OPTIONS_NO_ANIMATION = 1281,
};

// Server requests from the panel to the view.
enum ServerRequestCode : int {
    REQUEST_START = 1028,
    REQUEST_STOP = 1029,
    REQUEST_PAUSE = 1030,
    REQUEST_CONTINUE = 1031,
};

// Dialogs.
enum DialogId : int {
    IDD_ABOUT = 100,
    IDD_TREE_PANEL = 101,
    IDD_SERVER_PANEL = 102,
    IDD_OPTIONS = 133,
    IDD_STATUS_WAIT = 163,
};

// Kinds of log browser started.
enum BrowserKind : int {
    BROWSER_ACCESS = 0xA001,
    BROWSER_DEBUG = 0xA002,
    BROWSER_ERROR = 0xA003,
};

// The object name a widget of the program is found by (tests, style sheets): "id1000".
inline constexpr const char* IdNamePrefix = "id";

}  // namespace cc
