/*
 * Builds the LIKE pattern in one pass over the runes, copying each word's original bytes and
 * letting a run of blanks collapse into a single "%".
 */
#include "internal/plugins/smtpqueue/search.hpp"

#include "internal/common/helpers/unicode/unicode.hpp"

namespace vesk::plugins::smtpqueue {

namespace unicode = common::helpers::unicode;

std::string SearchPattern(std::string_view search) {
  std::string out = "%";
  bool inWord = false;
  bool anyWord = false;
  while (!search.empty()) {
    const auto r = unicode::DecodeRune(search);
    const std::string_view bytes = search.substr(0, r.size);
    search.remove_prefix(r.size);
    if (unicode::IsSpace(r.value)) {
      inWord = false;
      continue;
    }
    // The first word needs none, as the pattern already starts with "%".
    if (!inWord && anyWord) out += '%';
    out += bytes;
    inWord = anyWord = true;
  }
  out += '%';
  return out;
}

}  // namespace vesk::plugins::smtpqueue
