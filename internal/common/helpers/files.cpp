#include "internal/common/helpers/files.hpp"

#include <sys/stat.h>

namespace vesk::common::helpers {

bool FileExists(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode);
}

}  // namespace vesk::common::helpers
