// One mail domain's settings under a plug-in root, "<root>|<domain>|<name>", read and written
// through the active settings store one call at a time, stopping at the first failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/settings/base/handles.hpp"
#include "internal/types/queue.hpp"

namespace vesk::plugins::mailstorage::domainsettings {

// The string list "<root>|mailDomains" of the domains configured on the plug-in.
vesk::settings::base::StringList DomainList(std::string_view root);

// The keys are formed with the lower-cased domain, as the record writer has always stored them,
// so that every spelling of a domain reaches the one set of keys.
//
// The first failed store call is kept, traced, and every later call does nothing: reads then give
// "", 0 or false. A sequence of calls thus ends at its first failure (the writes before it stay
// done) and the caller reports Err() once. Use on one thread, within the life of `ctx`.
class DomainSettings {
public:
  DomainSettings(const Context& ctx, std::string_view root, std::string_view domain);

  // "<root>|<domain>|<name>".
  std::string Key(std::string_view name) const;

  // An unset setting reads as "", 0 or false. Strings come back trimmed (the store keeps them so).
  std::string String(std::string_view name);
  int64_t Int(std::string_view name);
  bool Bool(std::string_view name);
  void SetString(std::string_view name, std::string_view value);
  void SetInt(std::string_view name, int64_t value);
  void SetBool(std::string_view name, bool value);
  // Deleting a setting that does not exist succeeds.
  void Del(std::string_view name);

  // The relay host: none when "SmartHost|Host" is empty, and the other three keys are then not
  // read; otherwise the host with "SmartHost|Port", "SmartHost|User" and "SmartHost|Pass".
  std::optional<types::SmartHost> SmartHost();
  // A smart host with a host writes host and port, and user and password only when the user is
  // not empty (an empty user leaves the stored pair as it was). None, or an empty host, deletes
  // the four keys.
  void SetSmartHost(const std::optional<types::SmartHost>& smartHost);
  // Deletes host, port, user and password, in this order.
  void DelSmartHost();

  // The first failure, null when every call succeeded.
  const Error& Err() const { return err_; }

private:
  template <typename T>
  T Read(Result<T> r);
  void Write(const Status& st);

  const Context& ctx_;
  std::string prefix_;  // "<root>|<domain>|"
  Error err_;
};

// A stored quota-notification threshold of 0 (or unset) reads as 90.
int64_t QuotaThresholdOrDefault(int64_t stored);

// Whether DomainList(root) holds the domain; a failing store answers false.
bool Listed(const Context& ctx, std::string_view root, std::string_view domain);
// The integer setting `name` of a listed domain; the traced "unknown domain" for a domain not
// listed (even when the setting is stored), the read's error when it fails.
Result<int64_t> ListedInt(const Context& ctx, std::string_view root, std::string_view domain,
                          std::string_view name);

}  // namespace vesk::plugins::mailstorage::domainsettings
