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
  for (size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '<') ++angle;
    else if (head[i] == '>') --angle;
    else if (head[i] == ' ' && angle == 0) start = i + 1;
  }
  return std::string(head.substr(start));
}

std::string ShortenPath(std::string_view path) {
  const size_t last = path.rfind('/');
  if (last == std::string_view::npos || last == 0) return fmt::format(".../{}", path);
  const size_t prev = path.rfind('/', last - 1);
  return fmt::format(".../{}", prev == std::string_view::npos ? path : path.substr(prev + 1));
}

void TracedError::Append(const std::source_location& loc) {
  trace_.push_back(fmt::format("{} [{}:{}]", QualifiedFunctionName(loc.function_name()),
                               ShortenPath(loc.file_name()), loc.line()));
}

std::string TracedError::Message() const {
  return fmt::format("{} \n\nTRACE: \n{}", original_.Message(), fmt::join(trace_, " \n"));
}

bool TracedError::MatchesHook(const vesk::Error& target) const {
  if (!original_ && target) return false;
  return vesk::Is(original_, target);
}

std::string TracedError::PopTrace() {
  if (trace_.empty()) return "";
  std::string last = std::move(trace_.back());
  trace_.pop_back();
  return last;
}

TracedError* AsTraced(const vesk::Error& err) {
  return dynamic_cast<TracedError*>(err.Shared().get());
}

vesk::Error Trace(const vesk::Error& err, std::source_location loc) {
  if (TracedError* t = AsTraced(err)) {
    t->Append(loc);
    return err;
  }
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
