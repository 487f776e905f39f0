/*
 * Maps ConnParams to and from seven separate keys of the active settings store. Readers and writer
 * all build their handles with SettingKeys, so the key names are spelled in one place. Each stops
 * at its first error and reports it once at the end, which keeps the field lists free of checks.
 */
#include "internal/plugins/smtpqueue/pgsql/tools/settings.hpp"

#include <fmt/format.h>

#include "internal/common/trace/trace.hpp"

namespace vesk::plugins::smtpqueue::pgsql::tools {

namespace trace = common::trace;

Keys SettingKeys(std::string_view root) {
  // With root "a" and field "Host" this gives "a|Host".
  const auto key = [root](std::string_view field) { return fmt::format("{}|{}", root, field); };
  return Keys{
      .Host = {key("Host")},
      .Port = {key("Port")},
      .Db = {key("Db")},
      .User = {key("User")},
      .Pass = {key("Pass")},
      .MaxConn = {key("MaxConn")},
      .MaxQueueItems = {key("MaxQueueItems")},
  };
}

namespace {

// Reads settings one after another into fields; after the first failure the later reads are not
// made, and the failure is kept.
class Reader {
public:
  explicit Reader(const Context& ctx) : ctx_(ctx) {}

  template <typename Handle, typename Field>
  Reader& operator()(const Handle& handle, Field& field) {
    // Keeps the first error from being overwritten and spares the store further reads.
    if (err_) return *this;
    auto v = handle.Get(ctx_);
    if (v) {
      field = std::move(*v);
    } else {
      err_ = v.error();
    }
    // Returning the reader allows the calls to be chained. They run from left to right, which
    // fixes the order of the reads.
    return *this;
  }
  const Error& Err() const { return err_; }

private:
  const Context& ctx_;
  // Tests false until a read fails, so it also serves as the stop flag.
  Error err_;
};

}  // namespace

Result<ConnParams> ReadConnParams(const Context& ctx, std::string_view root) {
  const Keys keys = SettingKeys(root);
  ConnParams p;
  Reader read(ctx);
  read(keys.Host, p.Host)(keys.Port, p.Port)(keys.Db, p.Db)(keys.User, p.User)(keys.Pass, p.Pass);
  read(keys.MaxConn, p.MaxConn)(keys.MaxQueueItems, p.MaxQueueItems);
  // Fields read before the failure are dropped with p; no partial record gets out.
  if (read.Err()) return Fail(trace::Trace(read.Err()));
  return p;
}

Result<ConnParams> ReadOpenParams(const Context& ctx, std::string_view root) {
  const Keys keys = SettingKeys(root);
  ConnParams p;
  Reader read(ctx);
  read(keys.User, p.User)(keys.Pass, p.Pass)(keys.Host, p.Host)(keys.Port, p.Port)(keys.Db, p.Db);
  read(keys.MaxConn, p.MaxConn);
  if (read.Err()) return Fail(trace::Trace(read.Err()));
  return p;
}

Status WriteConnParams(const Context& ctx, std::string_view root, const ConnParams& params) {
  const Keys keys = SettingKeys(root);
  Error err;
  const auto set = [&](const auto& handle, const auto& value) {
    // Once a write has failed, the remaining calls do nothing, so later keys keep their former
    // values.
    if (err) return;
    if (auto st = handle.Set(ctx, value); !st) err = st.error();
  };
  set(keys.Host, params.Host);
  set(keys.Port, params.Port);
  set(keys.Db, params.Db);
  set(keys.User, params.User);
  set(keys.Pass, params.Pass);
  set(keys.MaxConn, params.MaxConn);
  set(keys.MaxQueueItems, params.MaxQueueItems);
  if (err) return Fail(trace::Trace(err));
  return {};
}

}  // namespace vesk::plugins::smtpqueue::pgsql::tools
