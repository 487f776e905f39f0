#include "internal/plugins/mailstorage/imap/search/tokenize.hpp"

#include "internal/common/helpers/strings.hpp"
#include "internal/common/helpers/unicode/unicode.hpp"

namespace vesk::plugins::mailstorage::imap::search {

namespace unicode = common::helpers::unicode;

std::vector<std::string> Tokenize(std::string_view query) {
  const std::string padded =
      common::helpers::ReplaceAll(common::helpers::ReplaceAll(query, "(", " ( "), ")", " ) ");
  std::string spaced;
  spaced.reserve(padded.size() + 16);
  std::string_view rest = padded;
  while (!rest.empty()) {
    const auto [r, size] = unicode::DecodeRune(rest);
    const bool escaped = rest.data() != padded.data() && rest.data()[-1] == '\\';
    if (r == '"' && !escaped) {
      spaced += " \" ";
    } else {
      unicode::AppendRune(spaced, r);
    }
    rest.remove_prefix(size);
  }

  std::vector<std::string> tokens;
  std::string_view text = unicode::TrimSpace(spaced);
  if (text.empty()) return {std::string()};
  while (!text.empty()) {
    size_t end = 0;
    while (end < text.size()) {
      const auto [r, size] = unicode::DecodeRune(text.substr(end));
      if (unicode::IsSpace(r)) break;
      end += size;
    }
    tokens.emplace_back(text.substr(0, end));
    text.remove_prefix(end);
    while (!text.empty()) {
      const auto [r, size] = unicode::DecodeRune(text);
      if (!unicode::IsSpace(r)) break;
      text.remove_prefix(size);
    }
  }
  return tokens;
}

}  // namespace vesk::plugins::mailstorage::imap::search
