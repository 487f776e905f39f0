#include "internal/plugins/mailstorage/imap/search/tokenize.hpp"

#include <optional>
#include <utility>

#include "internal/common/helpers/unicode/unicode.hpp"

namespace vesk::plugins::mailstorage::imap::search {

namespace unicode = common::helpers::unicode;

namespace {

// The quoted string whose opening quote is at query[0]: its text unescaped (\" and \\; a
// backslash before anything else is kept) with its blanks, and the bytes it took with both
// quotes; none when it is not closed.
std::optional<std::pair<std::string, size_t>> quotedText(std::string_view query) {
  std::string text;
  for (size_t i = 1; i < query.size(); ++i) {
    const char c = query[i];
    if (c == '"') return std::pair{std::move(text), i + 1};
    if (c == '\\' && i + 1 < query.size() && (query[i + 1] == '"' || query[i + 1] == '\\')) {
      text += query[++i];
      continue;
    }
    text += c;
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> Tokenize(std::string_view query) {
  std::vector<std::string> tokens;
  std::string word;
  const auto endWord = [&] {
    if (!word.empty()) tokens.push_back(std::move(word));
    word.clear();
  };
  std::string_view rest = query;
  while (!rest.empty()) {
    const auto [r, size] = unicode::DecodeRune(rest);
    const bool escaped = rest.data() != query.data() && rest.data()[-1] == '\\';
    if (r == '"' && !escaped) {
      if (auto q = quotedText(rest)) {
        endWord();
        tokens.emplace_back("\"");
        if (!q->first.empty()) tokens.push_back(std::move(q->first));
        tokens.emplace_back("\"");
        rest.remove_prefix(q->second);
        continue;
      }
      endWord();
      tokens.emplace_back("\"");
    } else if (r == '(' || r == ')') {
      endWord();
      tokens.emplace_back(1, static_cast<char>(r));
    } else if (unicode::IsSpace(r)) {
      endWord();
    } else {
      unicode::AppendRune(word, r);
    }
    rest.remove_prefix(size);
  }
  endWord();
  if (tokens.empty()) return {std::string()};
  return tokens;
}

}  // namespace vesk::plugins::mailstorage::imap::search
