// Thread priorities as Windows numbers them, applied as the nice value of one thread.
#pragma once

#include "platform/Win32Types.h"

namespace platform {

inline constexpr int THREAD_PRIORITY_LOWEST = -2;
inline constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
inline constexpr int THREAD_PRIORITY_NORMAL = 0;
inline constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
inline constexpr int THREAD_PRIORITY_HIGHEST = 2;

// The step of a priority from the process's nice value: 2, 1, 0, -1, -2 give -10, -5,
// 0, 5, 10. Returns false for any other number (the nice value is then left alone).
bool NiceValueForPriority(int priority, int& nice);

// The nice value the process started with. A thread's nice value for a priority is this
// plus the priority's step (within -20 to 19), so a server started with nice keeps its
// lower place, and normal priority is the process's own.
int BaseNiceValue();

// Sets the calling thread's priority (setpriority on its thread id; threads it starts
// later inherit it). ERROR_SUCCESS, also when the system refuses to raise the priority
// for want of permission (the thread keeps the nice value it has);
// ERROR_INVALID_PARAMETER for a number outside -2 to 2; otherwise the errno translation.
LONG SetCurrentThreadPriority(int priority);

// The calling thread's priority: the one whose nice value (from BaseNiceValue) is nearest
// to the thread's.
int GetCurrentThreadPriority();

}  // namespace platform
