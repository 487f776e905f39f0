// The base-plug-in part shared by the fake plug-ins: an identity that tests may make fail, one
// settings record per key kept in memory, and a count of Init calls.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/common/trace/trace.hpp"
#include "internal/plugins/base/plugin.hpp"

namespace vesk::testsupport::fakeplugins {

namespace base = plugins::base;

// The traced error "not implemented" of every operation a fake does not model.
inline Error NotImplemented(std::source_location loc = std::source_location::current()) {
  return common::trace::NotImplemented(loc);
}

// Implements the eight base operations of `Interface` (a plug-in kind's interface). Thread-safe.
template <typename Interface>
class Base : public Interface {
public:
  Base(std::string name, std::string desc, int ptype)
      : name_(std::move(name)), desc_(std::move(desc)), ptype_(ptype) {}

  // --- Test controls -----------------------------------------------------------------------
  // A non-null error makes GetName, GetDesc or GetPType fail with it.
  void SetNameError(Error err) { Locked([&] { nameErr_ = std::move(err); }); }
  void SetDescError(Error err) { Locked([&] { descErr_ = std::move(err); }); }
  void SetPTypeError(Error err) { Locked([&] { ptypeErr_ = std::move(err); }); }
  // What GetPType reports (the kind of the fake's class by default).
  void SetReportedPType(int ptype) { Locked([&] { ptype_ = ptype; }); }
  // What GetEmptySettings returns (an empty value by default).
  void SetEmptySettings(base::SettingsRecord record) {
    Locked([&] { empty_ = std::move(record); });
  }
  // The record stored under the key; none when nothing is.
  std::optional<base::SettingsRecord> Stored(std::string_view key) const {
    std::lock_guard lock(mu_);
    const auto it = stored_.find(key);
    if (it == stored_.end()) return std::nullopt;
    return it->second;
  }
  // Runs `fn` with Init's context at every Init, after counting it.
  void OnInit(std::function<void(const Context&)> fn) { Locked([&] { onInit_ = std::move(fn); }); }
  int InitCount() const {
    std::lock_guard lock(mu_);
    return initCount_;
  }

  // --- Base plug-in --------------------------------------------------------------------------
  Status DelSettings(const Context&, std::string_view key) override {
    std::lock_guard lock(mu_);
    if (const auto it = stored_.find(key); it != stored_.end()) stored_.erase(it);
    return {};
  }
  Result<std::string> GetDesc(const Context&) override { return Answer(desc_, descErr_); }
  Result<base::SettingsRecord> GetEmptySettings(const Context&) override {
    std::lock_guard lock(mu_);
    return empty_;
  }
  Result<std::string> GetName(const Context&) override { return Answer(name_, nameErr_); }
  Result<int> GetPType(const Context&) override { return Answer(ptype_, ptypeErr_); }
  // A key without a record fails with the traced "no settings for this key".
  Result<base::SettingsRecord> GetSettings(const Context&, std::string_view key) override {
    std::lock_guard lock(mu_);
    const auto it = stored_.find(key);
    if (it == stored_.end()) return Fail(common::trace::Error("no settings for this key"));
    return it->second;
  }
  bool Init(const Context& ctx) override {
    std::function<void(const Context&)> onInit;
    {
      std::lock_guard lock(mu_);
      ++initCount_;
      onInit = onInit_;
    }
    if (onInit) onInit(ctx);
    return true;
  }
  Status SetSettings(const Context&, std::string_view key,
                     const base::SettingsRecord& settings) override {
    std::lock_guard lock(mu_);
    stored_.insert_or_assign(std::string(key), settings);
    return {};
  }

private:
  template <typename Fn>
  void Locked(Fn&& fn) {
    std::lock_guard lock(mu_);
    fn();
  }
  template <typename T>
  Result<T> Answer(const T& value, const Error& err) const {
    std::lock_guard lock(mu_);
    if (err) return Fail(err);
    return value;
  }

  mutable std::mutex mu_;
  std::string name_;
  std::string desc_;
  int ptype_;
  Error nameErr_, descErr_, ptypeErr_;
  base::SettingsRecord empty_;
  std::map<std::string, base::SettingsRecord, std::less<>> stored_;
  int initCount_ = 0;
  std::function<void(const Context&)> onInit_;
};

}  // namespace vesk::testsupport::fakeplugins
