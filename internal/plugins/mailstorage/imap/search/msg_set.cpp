/*
 * Tells message sets from other SEARCH tokens by their characters alone, so ":," passes too.
 */
#include "internal/plugins/mailstorage/imap/search/msg_set.hpp"

#include <unicode/uchar.h>

#include "internal/common/helpers/unicode/unicode.hpp"

namespace vesk::plugins::mailstorage::imap::search {

namespace unicode = common::helpers::unicode;

bool isMsgSet(std::string_view text) {
  if (text.empty()) return false;
  while (!text.empty()) {
    const auto [r, size] = unicode::DecodeRune(text);
    text.remove_prefix(size);
    // The range test must precede the cast: narrowed to a char, U+012C would become 0x2C, a comma.
    if (r < 0x80 && msgSetSyms.find(static_cast<char>(r)) != std::string_view::npos) continue;
    // An invalid byte reads as U+FFFD, which is no digit.
    if (!u_isdigit(static_cast<UChar32>(r))) return false;
  }
  return true;
}

}  // namespace vesk::plugins::mailstorage::imap::search
