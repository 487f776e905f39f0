/*
 * Escapes vCard property values byte by byte into a new string, so added backslashes are never
 * escaped again and UTF-8 sequences pass unchanged.
 */
#include "internal/engines/web/dav/webdav/carddav/carddav.hpp"

namespace vesk::engines::web::dav::webdav::carddav {

std::string valueFormatter(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case ',': out += "\\,"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace vesk::engines::web::dav::webdav::carddav
