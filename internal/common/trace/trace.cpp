/*
 * Builds error records that carry a wrapped error and a growing list of trace lines. Trace is the
 * centre: it looks for an existing record through AsTraced, appends to it, or makes a new one
 * around a plain error. Error and NotImplemented go through it and hand on the location they were
 * given, so the line names their caller. The lock of a record is not recursive, so a method that
 * holds it must not call another method that takes it.
 */
#include "internal/common/trace/trace.hpp"

#include <fmt/format.h>

#include "internal/common/errors/errors.hpp"

namespace vesk::common::trace {

std::string QualifiedFunctionName(std::string_view sig) {
  // Drop the parameter list: the parenthesis that matches the last ")" of the signature.
  size_t end = sig.size();
  const size_t close = sig.rfind(')');
  if (close != std::string_view::npos) {
    int depth = 0;
    // The scan runs backwards and counts nesting, so the inner pair in
    // "g(std::function<void(int)>)" does not end it early. Without a ")" the whole signature is
    // kept.
    for (size_t i = close + 1; i-- > 0;) {
      if (sig[i] == ')') ++depth;
      else if (sig[i] == '(' && --depth == 0) {
        end = i;
        break;
      }
    }
  }
  std::string_view head = sig.substr(0, end);
  // Drop the return type: everything up to the last blank outside template brackets.
  int angle = 0;
  size_t start = 0;
  // In "std::map<int, int> vesk::x::Y::get" the blank at 14 lies inside the brackets and is passed
  // over; the one at 18 sets start to 19, where the name begins.
  for (size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '<') ++angle;
    else if (head[i] == '>') --angle;
    else if (head[i] == ' ' && angle == 0) start = i + 1;
  }
  return std::string(head.substr(start));
}

std::string ShortenPath(std::string_view path) {
  const size_t last = path.rfind('/');
  // A slash at position 0 has to leave here, since last - 1 would wrap around to npos below.
  if (last == std::string_view::npos || last == 0) return fmt::format(".../{}", path);
  const size_t prev = path.rfind('/', last - 1);
  return fmt::format(".../{}", prev == std::string_view::npos ? path : path.substr(prev + 1));
}

void TracedError::AddCustomTrace(std::string line) {
  std::lock_guard lock(mu_);
  trace_.push_back(std::move(line));
}

void TracedError::Append(const std::source_location& loc) {
  std::string line =
      fmt::format("{} [{}:{}]", QualifiedFunctionName(loc.function_name()), ShortenPath(loc.file_name()), loc.line());
  std::lock_guard lock(mu_);
  trace_.push_back(std::move(line));
}

std::string TracedError::Message() const {
  // The wrapped error is read outside the lock: its Message may take locks of its own.
  const vesk::Error original = OrigErr();
  // OrigErr and Lines each lock on their own, so another thread may change the record between the
  // two reads.
  const std::vector<std::string> lines = Lines();
  return fmt::format("{} \n\nTRACE: \n{}", original.Message(), fmt::join(lines, " \n"));
}

bool TracedError::MatchesHook(const vesk::Error& target) const {
  const vesk::Error original = OrigErr();
  if (!original && target) return false;
  return vesk::Is(original, target);
}

vesk::Error TracedError::OrigErr() const {
  std::lock_guard lock(mu_);
  return original_;
}

void TracedError::SetOriginal(vesk::Error original) {
  std::lock_guard lock(mu_);
  original_ = std::move(original);
}

std::vector<std::string> TracedError::Lines() const {
  std::lock_guard lock(mu_);
  return trace_;
}

std::string TracedError::PopTrace() {
  std::lock_guard lock(mu_);
  if (trace_.empty()) return "";
  std::string last = std::move(trace_.back());
  trace_.pop_back();
  return last;
}

TracedError* AsTraced(const vesk::Error& err) {
  // Only the outermost object is examined: a plain error that wraps a traced one gives null. The
  // pointer does not keep the record alive, so `err` must outlast its use.
  return dynamic_cast<TracedError*>(err.Shared().get());
}

vesk::Error Trace(const vesk::Error& err, std::source_location loc) {
  if (TracedError* t = AsTraced(err)) {
    t->Append(loc);
    return err;
  }
  // A plain error is wrapped, not changed, so shared error constants can be traced again and again
  // without collecting lines.
  auto t = std::make_shared<TracedError>(err);
  t->Append(loc);
  return vesk::Error(std::move(t));
}

vesk::Error Error(std::string_view message, std::source_location loc) {
  return Trace(NewError(std::string(message)), loc);
}

vesk::Error NotImplemented(std::source_location loc) { return Trace(errors::ErrNotImplemented, loc); }

vesk::Error UnTrace(const vesk::Error& err) {
  if (const TracedError* t = AsTraced(err)) return t->OrigErr();
  return err;
}

bool IsTracedError(const vesk::Error& err) { return AsTraced(err) != nullptr; }

}  // namespace vesk::common::trace
