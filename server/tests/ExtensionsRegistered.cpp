// Every server test binary serves with the extensions' handlers, as the program does.
#include "server/ext/Extensions.h"

namespace {

const bool registered = (sorvane::RegisterExtensions(), true);

}  // namespace
