// The data files built into pelorin-setup: the sample site, the listing icons, the
// sample scripts, the MIME type table and the unit file template.
#pragma once

#include <span>
#include <string_view>

namespace setup {

struct EmbeddedFile {
    std::string_view path;    // relative to the data folder: "htdocs/index.html"
    std::string_view bytes;
};

// Every data file, ordered by path.
std::span<const EmbeddedFile> EmbeddedFiles();

// The file of that path, or null.
const EmbeddedFile* FindEmbeddedFile(std::string_view path);

}  // namespace setup
