// The address-list parser: a recursive-descent reader over the unconsumed text, where an
// addr-spec that fails puts the position back so that the text can be read again as a phrase.

#include "internal/common/rawmessage/address.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "internal/common/format/format.hpp"
#include "internal/common/helpers/rfc2047.hpp"
#include "internal/common/helpers/unicode/unicode.hpp"

namespace vesk::common::rawmessage {

namespace {

using helpers::unicode::kReplacementChar;

// The character at the start of `s` and its length in bytes: {U+FFFD, 1} for a byte that does not
// begin a valid UTF-8 sequence, {U+FFFD, 0} for an empty string.
std::pair<char32_t, size_t> decodeRune(std::string_view s) {
  const auto r = helpers::unicode::DecodeRune(s);
  return {r.value, r.size};
}

// Everything from 0x80 up counts as visible, which admits UTF-8 names and addresses but also
// U+FFFD, so callers must check decodeRune's length to notice bad bytes and the end of the text.
bool isVisible(char32_t r) { return (r >= '!' && r <= '~') || r >= 0x80; }
// CR and LF are not space here, so folded header lines must be unfolded before parsing; a line
// break left after an address fails with "expected comma".
bool isSpace(char32_t r) { return r == ' ' || r == '\t'; }

// Whether `r` may stand in an atom; `dot` admits ".", `permissive` the specials other than
// < > : and the double quote.
bool isAtomChar(char32_t r, bool dot, bool permissive) {
  switch (r) {
    case '.': return dot;
    case '(': case ')': case '[': case ']': case ';': case '@': case '\\': case ',':
      return permissive;
    case '<': case '>': case '"': case ':':
      return false;
    default: return isVisible(r);
  }
}

// A word and whether the encoded-word decoding changed it.
struct decodedWord {
  std::string text;
  bool encoded = false;
};

decodedWord decodeWord(std::string_view word) {
  std::string d = helpers::DecodeRFC2047(word);
  // An encoded word is recognised by its text having changed, so one that decodes to itself counts
  // as plain.
  const bool changed = d != word;
  return {changed ? std::move(d) : std::string(word), changed};
}

// Works on a view, so the parsed text must outlive the parser; the addresses it returns are
// copies.
class addrParser {
public:
  explicit addrParser(std::string_view s) : s_(s) {}

  Result<std::vector<Address>> parseAddressList() {
    std::vector<Address> list;
    for (;;) {
      skipSpace();
      auto addrs = parseAddress(true);
      if (!addrs) return Fail(addrs.error());
      for (auto& a : *addrs) list.push_back(std::move(a));
      if (!skipCFWS()) return Fail(NewError("mail: misformatted parenthetical comment"));
      if (empty()) break;
      if (!consume(',')) return Fail(NewError("mail: expected comma"));
    }
    return list;
  }

private:
  // Returns a vector because a group yields all its members at once. With `handleGroup` false a
  // ":" is left unread, and a nested group therefore fails for want of an angle address.
  Result<std::vector<Address>> parseAddress(bool handleGroup) {
    skipSpace();
    if (empty()) return Fail(NewError("mail: no address"));

    // An addr-spec is stricter than a name-addr, so it is tried first.
    if (auto spec = consumeAddrSpec()) {
      std::string name;
      skipSpace();
      if (!empty() && peek() == '(') {
        auto comment = consumeDisplayNameComment();
        if (!comment) return Fail(comment.error());
        name = std::move(*comment);
      }
      return std::vector<Address>{{std::move(name), std::move(*spec)}};
    }

    std::string name;
    if (empty() || peek() != '<') {
      auto phrase = consumePhrase();
      if (!phrase) return Fail(phrase.error());
      name = std::move(*phrase);
    }
    skipSpace();
    // Tested before "<", because a group's name is read as a phrase just like a display name, and
    // only the next character tells them apart.
    if (handleGroup && consume(':')) return consumeGroupList();
    if (!consume('<')) {
      // A name made only of atom characters and dots was probably meant as an address.
      for (std::string_view rest = name; !rest.empty();) {
        auto [r, n] = decodeRune(rest);
        // "john.doe" passes this check to the end and gets the message about the missing "@";
        // "John Doe" stops at its space and "john.doe@" at its "@".
        if (!isAtomChar(r, true, false)) return Fail(NewError("mail: no angle-addr"));
        rest.remove_prefix(n);
      }
      return Fail(NewError("mail: missing '@' or angle-addr"));
    }
    auto spec = consumeAddrSpec();
    if (!spec) return Fail(spec.error());
    if (!consume('>')) return Fail(NewError("mail: unclosed angle-addr"));
    return std::vector<Address>{{std::move(name), std::move(*spec)}};
  }

  Result<std::vector<Address>> consumeGroupList() {
    std::vector<Address> group;
    skipSpace();
    if (consume(';')) {
      skipCFWS();
      return group;
    }
    for (;;) {
      skipSpace();
      auto addrs = parseAddress(false);  // groups do not nest
      if (!addrs) return Fail(addrs.error());
      for (auto& a : *addrs) group.push_back(std::move(a));
      if (!skipCFWS()) return Fail(NewError("mail: misformatted parenthetical comment"));
      if (consume(';')) {
        skipCFWS();
        return group;
      }
      if (!consume(',')) return Fail(NewError("mail: expected comma"));
    }
  }

  Result<std::string> consumeAddrSpec() {
    const std::string_view orig = s_;
    auto r = addrSpec();
    if (!r) s_ = orig;
    return r;
  }

  Result<std::string> addrSpec() {
    skipSpace();
    if (empty()) return Fail(NewError("mail: no addr-spec"));
    std::string local;
    if (peek() == '"') {
      auto q = consumeQuotedString();
      if (!q) return Fail(q.error());
      // An empty local part is refused here, though an empty quoted string is accepted as a
      // display name.
      if (q->empty()) return Fail(NewError("mail: empty quoted string in addr-spec"));
      local = std::move(*q);
    } else {
      auto a = consumeAtom(true, false);
      if (!a) return Fail(a.error());
      local = std::move(*a);
    }
    if (!consume('@')) return Fail(NewError("mail: missing @ in addr-spec"));
    skipSpace();
    if (empty()) return Fail(NewError("mail: no domain in addr-spec"));
    // No domain literals: "[" is not an atom character, so it ends the domain here.
    auto domain = consumeAtom(true, false);
    if (!domain) return Fail(domain.error());
    return local + "@" + *domain;
  }

  Result<std::string> consumePhrase() {
    std::vector<std::string> words;
    bool prevEncoded = false;
    Error err;
    for (;;) {
      skipSpace();
      if (empty()) break;
      decodedWord word;
      if (peek() == '"') {
        auto q = consumeQuotedString();  // quoted strings are never decoded
        if (!q) {
          err = q.error();
          break;
        }
        word.text = std::move(*q);
      } else {
        auto a = consumeAtom(true, true);
        // This is also how a phrase normally ends: at "<" or ":" no atom character can be read,
        // and the error leaves that character unconsumed for parseAddress.
        if (!a) {
          err = a.error();
          break;
        }
        word = decodeWord(*a);
      }
      // Encoded words that follow each other join directly, since a long name may be split between
      // them: "=?utf-8?q?J=C3=B6?= =?utf-8?q?rg?=" becomes "Jörg". Other words get one space
      // between them.
      if (prevEncoded && word.encoded) {
        words.back() += word.text;
      } else {
        words.push_back(std::move(word.text));
      }
      prevEncoded = word.encoded;
    }
    // An error after at least one word only ends the phrase.
    if (err && words.empty()) return Fail(NewError("mail: missing word in phrase: " + err.Message()));
    std::string phrase;
    for (size_t i = 0; i < words.size(); ++i) {
      if (i > 0) phrase += ' ';
      phrase += words[i];
    }
    return phrase;
  }

  // After the opening double quote is seen (not yet consumed).
  Result<std::string> consumeQuotedString() {
    // Starts past the opening quote. s_ itself moves only once the closing quote is found, so
    // after an error the position is unchanged and the message can quote the text from the start.
    size_t i = 1;
    std::string out;
    bool escaped = false;
    for (;;) {
      auto [r, n] = decodeRune(s_.substr(i));
      // Must come before the visibility tests: the end of the text decodes as U+FFFD with length
      // 0, which would pass as visible and never advance `i`.
      if (n == 0) return Fail(NewError("mail: unclosed quoted-string"));
      if (n == 1 && r == kReplacementChar) {
        return Fail(NewError("mail: invalid utf-8 in quoted-string: " + format::Quote(s_)));
      }
      // The backslash itself is dropped and the next character kept as it is, even a double quote
      // or another backslash.
      if (escaped) {
        if (!isVisible(r) && !isSpace(r)) {
          return Fail(NewError("mail: bad character in quoted-string: " + format::QuoteRune(r)));
        }
        out.append(s_.substr(i, n));
        escaped = false;
      } else if ((isVisible(r) && r != '"' && r != '\\') || isSpace(r)) {
        out.append(s_.substr(i, n));
      } else if (r == '"') {
        break;
      } else if (r == '\\') {
        escaped = true;
      } else {
        return Fail(NewError("mail: bad character in quoted-string: " + format::QuoteRune(r)));
      }
      i += n;
    }
    // `i` stands on the closing quote, so one more byte goes: for "Jo" with its quotes `i` is 3
    // and 4 bytes are removed.
    s_.remove_prefix(i + 1);
    return out;
  }

  Result<std::string> consumeAtom(bool dot, bool permissive) {
    size_t i = 0;
    for (;;) {
      auto [r, n] = decodeRune(s_.substr(i));
      // The length tells a bad byte from a real U+FFFD in the text, which is three bytes long and
      // allowed.
      if (n == 1 && r == kReplacementChar) {
        return Fail(NewError("mail: invalid utf-8 in address: " + format::Quote(s_)));
      }
      if (n == 0 || !isAtomChar(r, dot, permissive)) break;
      i += n;
    }
    if (i == 0) return Fail(NewError("mail: invalid string"));
    std::string atom(s_.substr(0, i));
    s_.remove_prefix(i);
    // These checks run after the atom has been consumed, so a caller that wants to read the text
    // again must restore the position, as consumeAddrSpec does.
    if (!permissive) {
      if (atom.starts_with('.')) return Fail(NewError("mail: leading dot in atom"));
      if (atom.find("..") != std::string::npos) return Fail(NewError("mail: double dot in atom"));
      if (atom.ends_with('.')) return Fail(NewError("mail: trailing dot in atom"));
    }
    return atom;
  }

  Result<std::string> consumeDisplayNameComment() {
    if (!consume('(')) return Fail(NewError("mail: comment does not start with ("));
    auto comment = consumeComment();
    if (!comment) return Fail(NewError("mail: misformatted parenthetical comment"));
    std::string name;
    std::string_view rest = *comment;
    while (!rest.empty()) {
      const size_t start = rest.find_first_not_of(" \t");
      if (start == std::string_view::npos) break;
      rest.remove_prefix(start);
      const size_t end = std::min(rest.find_first_of(" \t"), rest.size());
      if (!name.empty()) name += ' ';
      // Every word is decoded and set off by one space, so adjacent encoded words are not joined
      // here as they are in a phrase.
      name += decodeWord(rest.substr(0, end)).text;
      rest.remove_prefix(end);
    }
    return name;
  }

  // After "(": the comment's text (inner parentheses included), or none when it is not closed.
  std::optional<std::string> consumeComment() {
    int depth = 1;
    std::string comment;
    while (!empty() && depth > 0) {
      // An escaped character is added as text without counting as a parenthesis: after the opening
      // one, `a\)b)` gives "a)b". A lone backslash at the very end is kept as text, but the
      // comment is unclosed then anyway.
      if (peek() == '\\' && s_.size() > 1) {
        s_.remove_prefix(1);
      } else if (peek() == '(') {
        ++depth;
      } else if (peek() == ')') {
        --depth;
      }
      // The closing parenthesis has already brought the depth to 0, so it is consumed but not
      // added.
      if (depth > 0) comment += s_[0];
      s_.remove_prefix(1);
    }
    if (depth != 0) return std::nullopt;
    return comment;
  }

  // False means that a comment was not closed; by then the rest of the text has been consumed.
  bool skipCFWS() {
    skipSpace();
    while (consume('(')) {
      if (!consumeComment()) return false;
      skipSpace();
    }
    return true;
  }

  bool consume(char c) {
    if (empty() || peek() != c) return false;
    s_.remove_prefix(1);
    return true;
  }
  void skipSpace() {
    while (!empty() && (peek() == ' ' || peek() == '\t')) s_.remove_prefix(1);
  }
  // Callers must check empty() first.
  char peek() const { return s_[0]; }
  bool empty() const { return s_.empty(); }

  std::string_view s_;
};

// `cut` is a set of characters, not a prefix or suffix; text made only of them gives an empty
// view.
std::string_view trim(std::string_view s, std::string_view cut) {
  const size_t b = s.find_first_not_of(cut);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(cut) - b + 1);
}

}  // namespace

Result<std::vector<Address>> ParseAddressList(std::string_view text) {
  return addrParser(text).parseAddressList();
}

std::string NormalizeAddress(std::string_view entry) {
  if (entry.find('<') == std::string_view::npos) return std::string(entry);
  // Neither cut character is "<", so the one found above is still there and `lt` is valid.
  std::string_view e = trim(entry, ", ");
  const size_t lt = e.find('<');
  std::string_view namePart = e.substr(0, lt);
  std::string_view addrPart = e.substr(lt + 1);
  addrPart = addrPart.substr(0, addrPart.find('<'));  // pieces after a second "<" are dropped
  if (addrPart.find('@') == std::string_view::npos) return "";

  // Trimming backslashes matters as well as quotes: one left at the end would escape the closing
  // quote added below.
  std::string name(trim(namePart, "\"'\\ "));
  for (char& c : name) {
    // An inner quote would end the quoted name early, so it becomes a space: 'Jane "J" Roe' turns
    // into "Jane  J  Roe". Quoting also means that the parser will not decode encoded words in the
    // name.
    if (c == '"') c = ' ';
  }
  std::string out;
  if (!name.empty()) out = "\"" + name + "\" ";
  // The brackets are trimmed and written anew, so an entry that lacks its ">" comes out closed.
  out += "<" + std::string(trim(addrPart, "> ")) + ">";
  return out;
}

std::string NormalizeAddressList(std::string_view text) {
  std::vector<std::string_view> entries;
  bool quoted = false;
  bool escaped = false;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      // Backslashes cancel in pairs: a quote after one is escaped, while a quote after two opens
      // or closes the quoted text.
      escaped = !escaped;
      continue;
    }
    if (c == '"' && !escaped) quoted = !quoted;
    escaped = false;
    if (c == ',' && !quoted) {
      entries.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  // The last entry has no comma after it. An unclosed quote makes everything that follows part of
  // this entry.
  entries.push_back(text.substr(start));

  std::string out;
  for (const auto entry : entries) {
    // Must stay alive while `kept` is used, as that is a view into it.
    const std::string normalized = NormalizeAddress(entry);
    const std::string_view kept = trim(normalized, " \t\r\n\v\f");
    if (kept.empty()) continue;
    if (!out.empty()) out += ", ";
    out += kept;
  }
  return out;
}

}  // namespace vesk::common::rawmessage
