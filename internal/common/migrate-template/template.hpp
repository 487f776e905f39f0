// A migration source that renders every migration file of another source as a template before
// the runner applies it, so that one set of files can create the tables of many owners, each
// under its own name prefix ("{{.prefix}}_folder"). The engine is render.hpp's.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "internal/common/migrate-template/render.hpp"
#include "internal/common/migrate/source.hpp"

namespace vesk::common::migratetemplate {

class Source;

// Changes a wrapper while Wrap makes it.
using Option = std::function<void(Source&)>;

// The wrapper. First, Next and Prev are the inner source's, results and errors unchanged
// (ErrNotExist stays ErrNotExist for the runner); ReadUp and ReadDown render what the inner
// source reads, and return its error unchanged when the read fails. Each read renders anew.
// Holds no lock and no mutable state after Wrap: safe to use from several threads.
class Source final : public migrate::Source {
public:
  explicit Source(std::shared_ptr<const migrate::Source> inner) : inner_(std::move(inner)) {}

  Result<uint64_t> First() const override { return inner_->First(); }
  Result<uint64_t> Next(uint64_t version) const override { return inner_->Next(version); }
  Result<uint64_t> Prev(uint64_t version) const override { return inner_->Prev(version); }
  Result<migrate::Script> ReadUp(uint64_t version) const override;
  Result<migrate::Script> ReadDown(uint64_t version) const override;

  const M& Vars() const { return vars_; }

private:
  friend Option WithVars(M vars);

  Result<migrate::Script> render(Result<migrate::Script> read) const;

  std::shared_ptr<const migrate::Source> inner_;
  M vars_;
};

// `inner` wrapped, with each option applied in the order given.
template <typename... Options>
Source Wrap(std::shared_ptr<const migrate::Source> inner, Options&&... options) {
  Source src(std::move(inner));
  (std::invoke(std::forward<Options>(options), src), ...);
  return src;
}

// Sets every variable of `vars`, replacing one of the same name that an earlier option set.
Option WithVars(M vars);

}  // namespace vesk::common::migratetemplate
