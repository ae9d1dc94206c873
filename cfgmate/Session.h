// The attachment of this process: role, installation kind and platform flag.
#pragma once

#include <cstdint>

namespace cfgmate {

int SessionInstallKind();   // 1 service, 0 application

}  // namespace cfgmate
