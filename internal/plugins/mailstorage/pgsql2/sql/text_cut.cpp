#include "internal/plugins/mailstorage/pgsql2/sql/text_cut.hpp"

#include "internal/common/helpers/unicode/unicode.hpp"

namespace vesk::plugins::mailstorage::pgsql2::sql {

namespace unicode = common::helpers::unicode;

std::string truncateString(std::string_view s, int length) {
  if (length <= 0) return "";
  const auto budget = static_cast<size_t>(length);
  if (s.size() <= budget) return std::string(s);
  std::string out;
  while (!s.empty()) {
    const unicode::Rune r = unicode::DecodeRune(s);
    s.remove_prefix(r.size);
    std::string ch;
    unicode::AppendRune(ch, r.value);
    // Only a budget under 4 bytes can be passed by the character that crosses the mark.
    if (out.size() + ch.size() > budget) break;
    out += ch;
    if (static_cast<int64_t>(out.size()) > static_cast<int64_t>(length) - 4) break;
  }
  return out;
}

}  // namespace vesk::plugins::mailstorage::pgsql2::sql
