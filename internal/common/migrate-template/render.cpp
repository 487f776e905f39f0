/*
 * Expands a template in one left-to-right pass. Run copies plain text up to the next "{{", picks
 * comment or variable for the action, and goes on at the offset that handler returns, together
 * with its wish to trim what follows. A variable's value goes straight into the output, while a
 * comment adds nothing. Run sets at_ before it calls a handler, because error works out line and
 * column from it. The first failure ends the pass and the partial output is dropped.
 */
#include "internal/common/migrate-template/render.hpp"

#include <algorithm>

#include "internal/common/format/format.hpp"
#include "internal/common/trace/trace.hpp"

namespace vesk::common::migratetemplate {

namespace {

constexpr std::string_view kOpen = "{{";
constexpr std::string_view kClose = "}}";

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isIdentStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool isIdentChar(char c) { return isIdentStart(c) || (c >= '0' && c <= '9'); }

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// The empty check is needed because all_of is true for an empty range. A leading digit is fine
// here, unlike in a variable's name: "9a" is a valid value.
bool validValue(std::string_view v) { return !v.empty() && std::all_of(v.begin(), v.end(), isIdentChar); }

// Keeps views and a reference, so the name, text and variables must outlive it.
class Renderer {
public:
  Renderer(std::string_view name, std::string_view text, const M& vars) : name_(name), text_(text), vars_(vars) {}

  Result<std::string> Run() {
    // A later "{{-" may cut blanks off the end of this again. Values contain no blanks, so such a
    // cut stops at the last inserted value.
    std::string out;
    out.reserve(text_.size());
    size_t pos = 0;
    bool trimNext = false;  // the last action ended with "-}}"
    for (;;) {
      const size_t open = text_.find(kOpen, pos);
      // After an action at the very end, pos equals the text's size and the piece is empty.
      std::string_view piece = text_.substr(pos, open == std::string_view::npos ? std::string_view::npos : open - pos);
      if (trimNext) {
        while (!piece.empty() && isBlank(piece.front())) piece.remove_prefix(1);
      }
      out.append(piece);
      if (open == std::string_view::npos) return out;

      at_ = open;
      size_t p = open + kOpen.size();
      // A trim marker is "-" followed by white space, so that "{{-3}}" would not be one.
      if (p + 1 < text_.size() && text_[p] == '-' && isBlank(text_[p + 1])) {
        while (!out.empty() && isBlank(out.back())) out.pop_back();
        p += 2;
      }
      auto end = text_.substr(p).starts_with("/*") ? comment(p) : variable(p, out);
      if (!end) return Fail(end.error());
      pos = end->first;
      trimNext = end->second;
    }
  }

private:
  // Where the text after the action starts, and whether the action asked to trim it.
  using ActionEnd = std::pair<size_t, bool>;

  // A comment: "/*" right after the opening (and its trim marker), "*/" right before the closing.
  Result<ActionEnd> comment(size_t p) {
    const size_t close = text_.find("*/", p + 2);
    if (close == std::string_view::npos) return Fail(error("unclosed comment"));
    const std::string_view rest = text_.substr(close + 2);
    if (rest.starts_with(kClose)) return ActionEnd{close + 2 + kClose.size(), false};
    if (rest.size() >= 2 + kClose.size() && isBlank(rest[0]) && rest[1] == '-' && rest.substr(2).starts_with(kClose)) {
      return ActionEnd{close + 4 + kClose.size(), true};
    }
    return Fail(error("comment ends before closing delimiter"));
  }

  // A variable action: blanks, "." and a name, blanks.
  Result<ActionEnd> variable(size_t p, std::string& out) {
    const size_t close = text_.find(kClose, p);
    if (close == std::string_view::npos) return Fail(error("unclosed action"));
    std::string_view body = text_.substr(p, close - p);
    // A variable never spans lines: a newline inside means the "}}" found belongs elsewhere.
    if (body.find('\n') != std::string_view::npos) return Fail(error("unclosed action"));
    bool trimAfter = false;
    // Without the blank the "-" stays in the body, so "{{.a-}}" fails the name check below.
    if (body.size() >= 2 && body.back() == '-' && isBlank(body[body.size() - 2])) {
      trimAfter = true;
      body.remove_suffix(2);
    }
    body = trimBlanks(body);
    // The size test comes first because the next two index into the body. ".9x" and ".a.b" are
    // both refused.
    if (body.size() < 2 || body[0] != '.' || !isIdentStart(body[1]) ||
        !std::all_of(body.begin() + 1, body.end(), isIdentChar)) {
      return Fail(error(fmt::format("unsupported action {}: only {{{{.name}}}} and comments are allowed",
                                    format::Quote(text_.substr(at_, close + kClose.size() - at_)))));
    }
    const std::string_view varName = body.substr(1);
    const auto it = vars_.find(varName);
    if (it == vars_.end()) return Fail(error(fmt::format("unknown variable {}", format::Quote(varName))));
    // Values are checked on use: a bad value that the template does not mention causes no error.
    if (!validValue(it->second)) {
      return Fail(error(fmt::format("variable {} has the value {}; values must be ASCII letters, digits and \"_\"",
                                    format::Quote(varName), format::Quote(it->second))));
    }
    out.append(it->second);
    return ActionEnd{close + kClose.size(), trimAfter};
  }

  // `what` at the position of the current action's "{{".
  Error error(std::string_view what) const {
    const std::string_view before = text_.substr(0, at_);
    const size_t line = static_cast<size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
    const size_t lineStart = before.rfind('\n');
    const size_t column = at_ - (lineStart == std::string_view::npos ? 0 : lineStart + 1) + 1;
    return trace::Errorf("{}:{}:{}: {}", name_, line, column, what);
  }

  std::string_view name_;
  std::string_view text_;
  const M& vars_;
  size_t at_ = 0;  // the current action's "{{"
};

}  // namespace

Result<std::string> Render(std::string_view name, std::string_view text, const M& vars) {
  return Renderer(name, text, vars).Run();
}

}  // namespace vesk::common::migratetemplate
