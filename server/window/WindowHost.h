// The seam between the server and its window library libpelorin-window.so, which the
// server loads with dlopen only when it shows a window: plain C, no Qt on this side.
#pragma once

#include <cstddef>

extern "C" {

// Title states the server reports.
enum { PELORIN_WINDOW_IDLE = 0, PELORIN_WINDOW_BUSY = 1, PELORIN_WINDOW_PAUSED = 2 };
// Menu commands.
enum { PELORIN_WINDOW_EXIT = 40001, PELORIN_WINDOW_LAUNCH_CONTROL_CENTER = 40005, PELORIN_WINDOW_HELP = 13 };

struct PelorinWindowHost {
    const char* title;           // the title given at creation
    const char* idleTitle;
    const char* busyTitle;
    const char* pausedTitle;
    const char* caption;         // the caption of the window's message boxes
    const char* helpPage;        // the help page of context 13, opened with F1
    const char* controlCenter;   // the Control Center program started from the menu
    // The state the title follows; called on the window's thread.
    int (*titleState)(void);
    // The text shown when the Control Center cannot start, with the system's text.
    void (*launchFailedText)(const char* systemText, char* out, std::size_t size);
    // The window was closed: force 1 for the menu's Exit (connections are cut), 0 for
    // closing the window (they are awaited).
    void (*closed)(int force);
};

// Shows the window on a thread of its own and returns 0, or -1 when it cannot be shown.
typedef int (*PelorinWindowStartFn)(const PelorinWindowHost* host);
// Minimises the window (the trees have started).
typedef void (*PelorinWindowMinimizeFn)(void);
// Closes the window and ends its thread.
typedef void (*PelorinWindowStopFn)(void);
// Automation: the current title into out; carries out a menu command or F1.
typedef void (*PelorinWindowTitleFn)(char* out, std::size_t size);
typedef void (*PelorinWindowCommandFn)(int command);
typedef void (*PelorinWindowKeyFn)(int qtKey);
// Automation: saves a picture of the window as PNG; 0 or -1.
typedef int (*PelorinWindowGrabFn)(const char* path);
// Automation: the message box shown ("caption\ntext"); 1 when there is one, which
// dismiss 1 closes.
typedef int (*PelorinWindowMessageBoxFn)(char* out, std::size_t size, int dismiss);

}
