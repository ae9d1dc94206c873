// The MIME type table of this process: loaded at attach, reloaded on request.
#pragma once

#include <cstdint>

namespace cfgmate {

// Loads the table from the file named by the MIMETypes setting. RM_OK, or
// RM_ERR_MIME_NOT_FOUND when the setting is missing; a file that cannot be opened is
// not an error.
std::int32_t LoadMimeTypeList();
// Reloads the table (RM_MIME_RELOAD); called by the queue watcher.
void ReloadMimeTypeList();
// Frees the table at detach.
void FreeMimeTypeList();

}  // namespace cfgmate
