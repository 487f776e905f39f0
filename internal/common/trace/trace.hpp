// Traced errors: an error plus one trace line per function it passed through, innermost first.
// Trace extends a traced error in place, so a record collects every line of every path it takes.
// A traced error is safe to share between threads: each record guards its lines and its wrapped
// error with a lock of its own, so tasks may trace, read and print one record at once.
#pragma once

#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/errors/error.hpp"
#include "internal/common/format/format.hpp"

namespace vesk::common::trace {

// Thread-safe: every member takes the record's lock, so a record shared by several tasks (a
// shared error returned on several paths, a result handed to many waiters) may be traced by all
// of them at once; each trace line is appended whole.
class TracedError final : public ErrorObject {
public:
  explicit TracedError(vesk::Error original) : original_(std::move(original)) {}

  void AddCustomTrace(std::string line);
  // Appends the trace line "function [.../dir/file:line]" for `loc`.
  void Append(const std::source_location& loc);
  // "%s \n\nTRACE: \n%s": the wrapped error's text, then the trace lines joined by " \n".
  std::string Message() const override;
  bool MatchesHook(const vesk::Error& target) const override;
  vesk::Error OrigErr() const;
  // Removes and returns the last trace line; "" when there is none.
  std::string PopTrace();
  void SetOriginal(vesk::Error original);
  // A copy of the trace lines as they are now.
  std::vector<std::string> Lines() const;

private:
  mutable std::mutex mu_;  // guards the fields below
  vesk::Error original_;
  std::vector<std::string> trace_;
};

// A format string together with the location of the call that gave it.
struct FormatAt {
  template <typename S>
    requires std::is_convertible_v<const S&, std::string_view>
  FormatAt(const S& f, std::source_location l = std::source_location::current())
      : format(f), loc(l) {}
  std::string_view format;
  std::source_location loc;
};

// `err` with the caller's trace line appended: the same record when it is already traced, a new
// one wrapping it otherwise. Tracing no error still yields a traced error; test before tracing.
vesk::Error Trace(const vesk::Error& err, std::source_location loc = std::source_location::current());

// A new traced error with a fixed text.
vesk::Error Error(std::string_view message, std::source_location loc = std::source_location::current());

// The shared errors::ErrNotImplemented with the caller's trace line, for the operations a back end
// declares but does not offer yet.
vesk::Error NotImplemented(std::source_location loc = std::source_location::current());

// A new traced error with a formatted text ("{}" placeholders; use format::Quote for "%q").
template <typename... Args>
vesk::Error Errorf(FormatAt f, const Args&... args) {
  return Error(format::Format(f.format, args...), f.loc);
}

// Standard matching; a traced error matches through its hook, by the error it wraps.
using vesk::Is;
// The wrapped error of a traced error; any other error (or none) unchanged.
vesk::Error UnTrace(const vesk::Error& err);
bool IsTracedError(const vesk::Error& err);
// The traced record behind `err`, or null.
TracedError* AsTraced(const vesk::Error& err);

// The qualified function name out of a compiler's function signature:
// "vesk::Status vesk::app::run(int)" -> "vesk::app::run".
std::string QualifiedFunctionName(std::string_view signature);
// The last two parts of a path behind ".../": "/a/b/c/d.cpp" -> ".../c/d.cpp".
std::string ShortenPath(std::string_view path);

}  // namespace vesk::common::trace
