/*
 * Feeds each script read from the inner source through Render, with the variables that the options
 * have gathered in vars_.
 */
#include "internal/common/migrate-template/template.hpp"

#include "internal/common/trace/trace.hpp"

namespace vesk::common::migratetemplate {

Result<migrate::Script> Source::ReadUp(uint64_t version) const { return render(inner_->ReadUp(version)); }

Result<migrate::Script> Source::ReadDown(uint64_t version) const { return render(inner_->ReadDown(version)); }

Result<migrate::Script> Source::render(Result<migrate::Script> read) const {
  if (!read) return read;
  // The script's identifier becomes the template name, so a render error starts with the file, as
  // in "3_c.up.sql:1:1".
  auto body = Render(read->identifier, read->body, vars_);
  if (!body) return Fail(trace::Trace(body.error()));
  read->body = std::move(*body);
  return read;
}

Option WithVars(M vars) {
  return [vars = std::move(vars)](Source& src) {
    for (const auto& [name, value] : vars) src.vars_.insert_or_assign(name, value);
  };
}

}  // namespace vesk::common::migratetemplate
