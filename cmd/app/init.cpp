#include "cmd/app/app.hpp"
#include "internal/common/trace/trace.hpp"

namespace vesk::cmd::app {

Status initComponents(const Context&) { return Fail(common::trace::Error("not implemented")); }

}  // namespace vesk::cmd::app
