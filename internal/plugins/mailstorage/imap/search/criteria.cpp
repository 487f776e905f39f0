/*
 * Turns a query into a tree of criteria by recursive descent over its tokens, and prints such a
 * tree. Parse starts one Parser on the whole token list; Read dispatches each token to a message
 * set, a group, an operator or a keyword, and groups and operators call Read again for their
 * children. Each reader returns how many tokens it used, and the caller advances by that amount
 * plus the token that introduced it. Folder questions are asked during parsing, so counts and flag
 * tokens are fixed in the tree. The first error ends the parse.
 */
#include "internal/plugins/mailstorage/imap/search/criteria.hpp"

#include <fmt/format.h>

#include <map>
#include <span>

#include "internal/common/helpers/unicode/unicode.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/imap/search/arguments.hpp"
#include "internal/plugins/mailstorage/imap/search/errors.hpp"
#include "internal/plugins/mailstorage/imap/search/msg_set.hpp"
#include "internal/plugins/mailstorage/imap/search/tokenize.hpp"

namespace vesk::plugins::mailstorage::imap::search {

namespace trace = common::trace;
namespace unicode = common::helpers::unicode;

namespace {

// One entry of the keyword table: the criterion it makes, the number of argument tokens, and
// the flag or header field name that the keyword fixes (empty when an argument gives it).
struct Keyword {
  Kind kind;
  int argNum;
  std::string_view name;
};

// Built on first use and kept for the life of the program, so references to its entries stay
// valid. Keys are upper case and lookups are exact, so callers must convert the token first.
const std::map<std::string, Keyword, std::less<>>& KeywordTable() {
  static const std::map<std::string, Keyword, std::less<>> table = {
      {"ALL", {Kind::All, 0, ""}},
      {"ANSWERED", {Kind::Flag, 0, "\\Answered"}},
      {"BCC", {Kind::Header, 1, "Bcc"}},
      {"BEFORE", {Kind::Before, 1, ""}},
      {"BODY", {Kind::Body, 1, ""}},
      {"CC", {Kind::Header, 1, "Cc"}},
      {"DELETED", {Kind::Flag, 0, "\\Deleted"}},
      {"DRAFT", {Kind::Flag, 0, "\\Draft"}},
      {"FLAGGED", {Kind::Flag, 0, "\\Flagged"}},
      {"FROM", {Kind::Header, 1, "From"}},
      {"HEADER", {Kind::Header, 2, ""}},
      {"KEYWORD", {Kind::Flag, 1, ""}},
      {"LARGER", {Kind::Larger, 1, ""}},
      {"NEW", {Kind::Unflag, 0, "\\Seen"}},
      {"OLD", {Kind::Flag, 0, "\\Seen"}},
      {"ON", {Kind::On, 1, ""}},
      {"RECENT", {Kind::Recent, 0, ""}},
      {"SEEN", {Kind::Flag, 0, "\\Seen"}},
      {"SENTBEFORE", {Kind::SentBefore, 1, ""}},
      {"SENTON", {Kind::SentOn, 1, ""}},
      {"SENTSINCE", {Kind::SentSince, 1, ""}},
      {"SINCE", {Kind::Since, 1, ""}},
      {"SMALLER", {Kind::Smaller, 1, ""}},
      {"SUBJECT", {Kind::Header, 1, "Subject"}},
      {"TEXT", {Kind::Text, 1, ""}},
      {"TO", {Kind::Header, 1, "To"}},
      {"UID", {Kind::Uid, 1, ""}},
      {"UNANSWERED", {Kind::Unflag, 0, "\\Answered"}},
      {"UNDELETED", {Kind::Unflag, 0, "\\Deleted"}},
      {"UNDRAFT", {Kind::Unflag, 0, "\\Draft"}},
      {"UNFLAGGED", {Kind::Unflag, 0, "\\Flagged"}},
      {"UNKEYWORD", {Kind::Unflag, 1, ""}},
      {"UNSEEN", {Kind::Unflag, 0, "\\Seen"}},
  };
  return table;
}

Criterion Of(Kind kind) {
  Criterion c;
  c.kind = kind;
  return c;
}

// Added to a day's start to give an inclusive end: 24 * 3600 - 1.
constexpr int64_t kLastSecondOfDay = 86399;
// The root read enters at depth 0, so 1000 nested levels are accepted and the next fails. An
// operator applied to a group takes two levels.
constexpr int kMaxDepth = 1000;

using Tokens = std::span<const std::string>;

// Holds references to the context and folder, so both must outlive it. The depth counter is shared
// by all nested reads of one parse.
class Parser {
public:
  Parser(const Context& ctx, SearchFolder& folder) : ctx_(ctx), folder_(folder) {}

  // Reads `wanted` criteria from `tokens` (0: all of them) into `out`; returns the number of
  // tokens used.
  Result<size_t> Read(Tokens tokens, size_t wanted, std::vector<Criterion>& out) {
    // Every nested OR, NOT and group reads through here; a bound keeps a hostile query from
    // exhausting the stack.
    if (depth_ > kMaxDepth) return Fail(trace::Trace(ErrTooDeep));
    ++depth_;
    // Restores the depth on every return, errors included, so that groups standing side by side do
    // not add up as if they were nested.
    const struct Leave {
      int& depth;
      ~Leave() { --depth; }
    } leave{depth_};
    size_t pos = 0;
    const size_t start = out.size();
    for (;;) {
      if (wanted > 0) {
        // Tested before the end of the tokens, so that operands which finish the query exactly are
        // accepted: in "NOT SEEN" the quota is met just as the tokens run out.
        if (out.size() - start == wanted) return pos;
        if (pos >= tokens.size()) return Fail(trace::Trace(ErrInvalidQuery));
      } else if (pos >= tokens.size()) {
        // An empty query or group arrives here at once and leaves its And without children.
        return pos;
      }
      const std::string& token = tokens[pos];
      if (isMsgSet(token)) {
        // Checked before the folder is asked, so a malformed set costs no folder call.
        if (auto st = seqset::Validate(token); !st) return Fail(trace::Trace(st.error()));
        auto count = folder_.GetCurrentMsgCount(ctx_);
        if (!count) return Fail(trace::Trace(count.error()));
        Criterion set = Of(Kind::NumSet);
        set.text = token;
        // The count is stored beside the set because it gives "*" its value.
        set.setMax = *count;
        set.set = seqset::Parse(ctx_, token, *count);
        out.push_back(std::move(set));
        ++pos;
        continue;
      }
      if (token == "(") {
        auto used = ReadGroup(tokens.subspan(pos + 1), out);
        if (!used) return Fail(trace::Trace(used.error()));
        // The result already includes the closing parenthesis, so the 1 stands for the opening
        // one: "(", "SEEN", ")" returns 2 and advances 3.
        pos += 1 + *used;
        continue;
      }
      // Only the keyword is converted; argument tokens keep the client's spelling.
      const std::string upper = unicode::ToUpper(token);
      if (upper == "OR" || upper == "NOT") {
        Criterion op = Of(upper == "OR" ? Kind::Or : Kind::Not);
        // The quota makes operators take just their operands. In "OR SEEN NOT DELETED FLAGGED" the
        // inner NOT uses one token and the OR three, so pos moves by 4 and FLAGGED becomes a
        // sibling of the OR.
        auto used = Read(tokens.subspan(pos + 1), upper == "OR" ? 2 : 1, op.kws);
        if (!used) return Fail(trace::Trace(used.error()));
        out.push_back(std::move(op));
        pos += 1 + *used;
        continue;
      }
      auto used = ReadKeyword(upper, tokens.subspan(pos + 1), out);
      if (!used) return Fail(trace::Trace(used.error()));
      pos += 1 + *used;
    }
  }

private:
  // The tokens after a "(" up to its matching ")" become one And; returns the tokens used with
  // the ")". Parentheses inside a quoted text do not count.
  Result<size_t> ReadGroup(Tokens tokens, std::vector<Criterion>& out) {
    // Starts at 1 for the parenthesis the caller has consumed. For the remaining tokens "a ( b ) )
    // c" the depth goes 1, 2, 1, 0, stopping at index 4 and returning 5.
    size_t depth = 1;
    bool quoted = false;
    size_t end = 0;
    for (; end < tokens.size(); ++end) {
      const std::string& t = tokens[end];
      if (t == "\"") {
        quoted = !quoted;
      } else if (!quoted && t == "(") {
        ++depth;
      } else if (!quoted && t == ")" && --depth == 0) {
        break;
      }
    }
    if (end == tokens.size()) return Fail(trace::Trace(ErrInvalidQuery));
    Criterion group = Of(Kind::And);
    // The nested read sees only the tokens inside the group, so an operator in it cannot take
    // operands from beyond the closing parenthesis: "(NOT) SEEN" fails.
    if (auto used = Read(tokens.first(end), 0, group.kws); !used)
      return Fail(trace::Trace(used.error()));
    // A group adds a single node however many criteria it holds, which lets it count as one
    // operand of OR or NOT.
    out.push_back(std::move(group));
    return end + 1;
  }

  // Reads the arguments of the keyword `upper` from `tokens` and builds its criterion; returns
  // the tokens used.
  Result<size_t> ReadKeyword(const std::string& upper, Tokens tokens,
                             std::vector<Criterion>& out) {
    const auto& table = KeywordTable();
    const auto entry = table.find(upper);
    if (entry == table.end()) return Fail(trace::Trace(ErrUnknownKw));
    const Keyword& kw = entry->second;

    std::vector<std::string> args;
    size_t pos = 0;
    for (int i = 0; i < kw.argNum; ++i) {
      if (pos >= tokens.size()) return Fail(trace::Trace(ErrInvalidQuery));
      if (tokens[pos] != "\"") {
        args.push_back(tokens[pos++]);
        continue;
      }
      // The tokens between two quote tokens are joined with single spaces: quote, hello, world,
      // quote gives "hello world" and moves pos by 4. Two quote tokens in a row give an empty
      // argument.
      std::string quoted;
      size_t end = pos + 1;
      for (; end < tokens.size() && tokens[end] != "\""; ++end) {
        if (end > pos + 1) quoted += ' ';
        quoted += tokens[end];
      }
      if (end == tokens.size()) return Fail(trace::Trace(ErrInvalidQuery));
      args.push_back(std::move(quoted));
      pos = end + 1;
    }

    auto made = Init(upper, kw, args);
    if (!made) return Fail(trace::Trace(made.error()));
    out.push_back(std::move(*made));
    return pos;
  }

  // Indexes args without checking, so a table row's argNum must match what its kind reads here.
  // The vector is not const because texts are moved out of it. Folder and argument errors pass
  // through traced.
  Result<Criterion> Init(const std::string& upper, const Keyword& kw,
                         std::vector<std::string>& args) {
    Criterion c = Of(kw.kind);
    c.keyword = upper;
    c.name = kw.name;
    switch (kw.kind) {
      case Kind::Flag:
      case Kind::Unflag: {
        // An empty name in the table, as for KEYWORD, means the client's argument names the flag.
        if (c.name.empty()) c.name = std::move(args[0]);
        auto token = folder_.LookupFlag(ctx_, c.name);
        if (!token) return Fail(trace::Trace(token.error()));
        // A flag the folder does not know is no error; the criterion is kept with no token.
        c.flagToken = std::move(*token);
        break;
      }
      case Kind::Header:
        if (c.name.empty()) {
          c.name = std::move(args[0]);
          c.text = std::move(args[1]);
        } else {
          c.text = std::move(args[0]);
        }
        break;
      case Kind::Body:
      case Kind::Text:
        c.text = std::move(args[0]);
        break;
      case Kind::Before:
      case Kind::Since:
      case Kind::On:
      case Kind::SentBefore:
      case Kind::SentSince:
      case Kind::SentOn: {
        auto day = ParseDate(args[0]);
        if (!day) return Fail(trace::Trace(day.error()));
        c.from = *day;
        // Both ends are inclusive: 1-Feb-1994 gives 760060800 to 760147199. The other date kinds
        // compare with the day's start alone and leave this field 0.
        if (c.kind == Kind::On || c.kind == Kind::SentOn) c.to = *day + kLastSecondOfDay;
        break;
      }
      case Kind::Larger:
      case Kind::Smaller: {
        auto size = ParseNumber(args[0]);
        if (!size) return Fail(trace::Trace(size.error()));
        c.from = *size;
        break;
      }
      case Kind::Uid: {
        if (auto st = seqset::Validate(args[0]); !st) return Fail(trace::Trace(st.error()));
        auto next = folder_.GetUidNext(ctx_);
        if (!next) return Fail(trace::Trace(next.error()));
        c.text = std::move(args[0]);
        // The guard keeps the unsigned subtraction from wrapping at 0. A next UID of 5 makes 4 the
        // largest, and 1 makes it 0.
        c.setMax = *next > 0 ? *next - 1 : 0;
        // Reads the criterion's own text because the argument has just been moved from.
        c.set = seqset::Parse(ctx_, c.text, c.setMax);
        break;
      }
      // All and Recent arrive here, needing no more than their kind and keyword.
      default:
        break;
    }
    return c;
  }

  const Context& ctx_;
  SearchFolder& folder_;
  int depth_ = 0;
};

// Escapes quotes and backslashes so that a text's end stays clear in the output: a"b is printed as
// "a\"b".
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (const char ch : s) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + '"';
}

}  // namespace

Result<Criterion> Parse(const Context& ctx, std::string_view query, SearchFolder& folder) {
  const std::vector<std::string> tokens = Tokenize(query);
  Criterion root = Of(Kind::And);
  Parser parser(ctx, folder);
  // With a quota of 0 the read succeeds only after consuming every token, so the count needs no
  // check.
  if (auto used = parser.Read(tokens, 0, root.kws); !used) return Fail(trace::Trace(used.error()));
  return root;
}

// Recurses into children and prints the values the parser resolved along with the client's texts.
// Sets are shown by their source text and maximum, not by their parsed form.
std::string Render(const Criterion& c) {
  switch (c.kind) {
    case Kind::And:
    case Kind::Or:
    case Kind::Not: {
      std::string out = c.kind == Kind::And ? "(and" : c.kind == Kind::Or ? "(or" : "(not";
      for (const auto& kid : c.kws) out += ' ' + Render(kid);
      return out + ')';
    }
    case Kind::NumSet:
      return fmt::format("(seq {} {})", Quote(c.text), c.setMax);
    case Kind::Uid:
      return fmt::format("(UID {} {})", Quote(c.text), c.setMax);
    case Kind::All:
    case Kind::Recent:
      return fmt::format("({})", c.keyword);
    case Kind::Flag:
    case Kind::Unflag:
      // The bare word none is unquoted, which tells a missing token from one spelled "none".
      return fmt::format("({} {} {})", c.keyword, Quote(c.name),
                         c.flagToken ? Quote(*c.flagToken) : "none");
    case Kind::Header:
      return fmt::format("({} {} {})", c.keyword, Quote(c.name), Quote(c.text));
    case Kind::Body:
    case Kind::Text:
      return fmt::format("({} {})", c.keyword, Quote(c.text));
    case Kind::On:
    case Kind::SentOn:
      return fmt::format("({} {} {})", c.keyword, c.from, c.to);
    case Kind::Before:
    case Kind::Since:
    case Kind::SentBefore:
    case Kind::SentSince:
    case Kind::Larger:
    case Kind::Smaller:
      return fmt::format("({} {})", c.keyword, c.from);
  }
  // Every enumerator returns above, so this is left for a value outside the enum.
  return "(?)";
}

}  // namespace vesk::plugins::mailstorage::imap::search
