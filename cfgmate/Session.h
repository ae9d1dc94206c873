// The attachment of this process: role, installation kind and platform flag.
#pragma once

#include <cstdint>

namespace cfgmate {

bool IsAttached();
int SessionRole();          // 1 server, 0 Control Center
int SessionInstallKind();   // 1 service, 0 application

// The platform is Windows NT (always so on Linux). Code kept only for Windows 95 runs
// when a test clears the flag.
bool IsNT();
void SetIsNT(bool isNT);

}  // namespace cfgmate
