// The server's side of its window: whether to show one, and the library that shows it,
// loaded with dlopen only then (a service never loads Qt).
#pragma once

#include <string>
#include <vector>

namespace sorvane {

// Application mode shows the window when a display is there (DISPLAY or WAYLAND_DISPLAY)
// or --window is given; --no-window keeps the server without one.
bool WantsWindow(const std::vector<std::string>& arguments);

// Loads libpelorin-window.so and shows the window on a thread of its own. Closing the
// window stops the server as SIGTERM does; its menu's Exit also cuts the connections.
// False (said on stderr) when it cannot: the server then runs without a window.
bool OpenServerWindow();
void MinimizeServerWindow();
// Closes the window, if one is open, and ends its thread.
void CloseServerWindow();

}  // namespace sorvane
