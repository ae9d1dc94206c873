// The MIME type table of this process.
// Placeholder until the table itself lands: attach succeeds with an empty table.
#include "cfgmate/MimeTypes.h"

namespace cfgmate {

std::int32_t LoadMimeTypeList() { return 0; }
void ReloadMimeTypeList() {}
void FreeMimeTypeList() {}

}  // namespace cfgmate
