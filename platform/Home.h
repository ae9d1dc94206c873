// The instance's home directory and the names derived from it.
#pragma once

#include <string>

namespace platform {

// The home of this instance: $PELORIN_HOME, else /var/lib/pelorin. Read on every call,
// so a test that changes the variable gets the new home for objects it opens later.
std::string HomeDir();

// A short stable id of the home's real path (the home need not exist yet: the path is
// made absolute and normalised instead). Named objects carry it, so two homes never
// share an object.
std::string InstanceId();

}  // namespace platform
