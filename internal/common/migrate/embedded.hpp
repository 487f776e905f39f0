// A file embedded in the program at build time by the CMake function vesk_embed_sql.
#pragma once

#include <string_view>

namespace vesk::common::migrate {

struct EmbeddedFile {
  std::string_view name;     // file name without its folder, e.g. "00000001_init.up.sql"
  std::string_view content;  // the file's bytes
};

}  // namespace vesk::common::migrate
