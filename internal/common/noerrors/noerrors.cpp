#include "internal/common/noerrors/noerrors.hpp"

#include <cstdint>

#define BOOST_STACKTRACE_USE_BACKTRACE
#include <boost/core/demangle.hpp>
#include <boost/stacktrace.hpp>

#include "internal/common/trace/trace.hpp"

namespace vesk::common::noerrors {

std::vector<std::string> CaptureStack(int skip) {
  // Skip this function itself as well as the frames the caller asked to leave out.
  const boost::stacktrace::stacktrace st(static_cast<std::size_t>(skip) + 1, 64);
  std::vector<std::string> lines;
  lines.reserve(st.size());
  for (const auto& raw : st) {
    // A frame's address is a return address, just past the call; after a call that never
    // returns it already lies in the next function, so look up the call instruction itself.
    const boost::stacktrace::frame frame(reinterpret_cast<boost::stacktrace::frame::native_frame_ptr_t>(
        reinterpret_cast<std::uintptr_t>(raw.address()) - 1));
    std::string name = frame.name();
    if (name.empty()) name = "??";
    std::string file = frame.source_file();
    const std::size_t line = frame.source_line();
    lines.push_back(file.empty() ? fmt::format("{} [??]", name)
                                 : fmt::format("{} [{}:{}]", name, file, line));
  }
  return lines;
}

std::string DemangledTypeName(const std::type_info& type) {
  return boost::core::demangle(type.name());
}

void RaisePanic(std::string text) {
  Panic p;
  p.kind = Panic::Kind::Text;
  p.text = std::move(text);
  p.stack = CaptureStack(1);
  throw p;
}

void RaisePanic(const char* text) {
  Panic p;
  p.kind = Panic::Kind::Text;
  p.text = text;
  p.stack = CaptureStack(1);
  throw p;
}

void RaisePanic(vesk::Error err) {
  Panic p;
  p.kind = Panic::Kind::Err;
  p.err = std::move(err);
  p.stack = CaptureStack(1);
  throw p;
}

namespace {

// A traced error around `err` whose trace is the stack lines alone (a traced `err` keeps its own
// lines first). Tracing here would add the guard's own line, so it is popped again.
vesk::Error WithStack(const vesk::Error& err, const std::vector<std::string>& stack) {
  vesk::Error traced = trace::Trace(err);
  trace::TracedError* t = trace::AsTraced(traced);
  t->PopTrace();
  for (const auto& line : stack) t->AddCustomTrace(line);
  return traced;
}

}  // namespace

vesk::Error PanicToError(const std::function<void()>& fn) {
  try {
    fn();
    return {};
  } catch (const Panic& p) {
    switch (p.kind) {
      case Panic::Kind::Text: return WithStack(NewError(p.text), p.stack);
      case Panic::Kind::Err: return WithStack(p.err, p.stack);
      case Panic::Kind::Other:
        return NewError(fmt::format("error type: {}; error value: {}", p.typeName, p.text));
    }
  } catch (const std::exception& e) {
    // The throw point of a foreign exception is gone by now; only its text is kept.
    return WithStack(NewError(e.what()), {});
  } catch (...) {
    return WithStack(NewError("unknown exception"), {});
  }
  return {};
}

}  // namespace vesk::common::noerrors
