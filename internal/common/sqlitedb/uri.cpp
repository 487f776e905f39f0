#include "internal/common/sqlitedb/uri.hpp"

#include "internal/common/format/format.hpp"
#include "internal/common/trace/trace.hpp"

namespace vesk::common::sqlitedb {

Result<std::string> FileURI(std::string_view path, std::string_view query) {
  if (path.find('\0') != std::string_view::npos) {
    return Fail(trace::Errorf("database path {} holds a NUL byte", format::Quote(path)));
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  // "file:///abs" names the authority (empty) explicitly, so a path that starts with "//" is
  // never read as a host.
  std::string uri = path.starts_with('/') ? "file://" : "file:";
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      uri += ch;
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 15];
    }
  }
  if (!query.empty()) {
    uri += '?';
    uri += query;
  }
  return uri;
}

}  // namespace vesk::common::sqlitedb
