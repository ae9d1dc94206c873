# Writes a C++ source holding the bytes of every data file, so that pelorin-setup needs
# neither its source tree nor an install prefix at run time.
# Arguments: DATA_DIR, FILES (relative paths joined by "|"), OUTPUT.
string(REPLACE "|" ";" files "${FILES}")
set(body "")
set(table "")
set(index 0)
foreach(file IN LISTS files)
  file(READ "${DATA_DIR}/${file}" hex HEX)
  file(SIZE "${DATA_DIR}/${file}" size)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
  # 16 bytes a line.
  string(REPEAT "\\\\x.." 16 line_pattern)
  string(REGEX REPLACE "(${line_pattern})" "\\1\"\n    \"" escaped "${escaped}")
  string(APPEND body "constexpr char file${index}[] =\n    \"${escaped}\";\n")
  string(APPEND table "    {\"${file}\", std::string_view(file${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(content "// Generated from tools/setup/data by EmbedData.cmake; do not edit.
#include \"tools/setup/SetupData.h\"

namespace setup {
namespace {

${body}
constexpr EmbeddedFile kFiles[] = {
${table}};

}  // namespace

std::span<const EmbeddedFile> EmbeddedFiles() { return kFiles; }

const EmbeddedFile* FindEmbeddedFile(std::string_view path) {
    for (const EmbeddedFile& file : kFiles)
        if (file.path == path) return &file;
    return nullptr;
}

}  // namespace setup
")

# Rewrite only on change, so that an unchanged data folder rebuilds nothing.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" previous)
  if(previous STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${content}")
