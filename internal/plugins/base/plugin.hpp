// The base interface that every plug-in answers (settings stores, SMTP queues, user directories,
// mail storages), and the four plug-in kinds.
#pragma once

#include <any>
#include <string>
#include <string_view>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"

namespace vesk::plugins::base {

// Plug-in kinds: the value a plug-in's GetPType reports. No other kind exists.
inline constexpr int PTypeUserDB = 1;
inline constexpr int PTypeMailStorage = 2;
inline constexpr int PTypeSmtpQueue = 3;
inline constexpr int PTypeSettingsDB = 4;

// A plug-in's settings or parameter record. Its concrete type belongs to the plug-in: a plug-in
// any_casts a record it is given to its own type and fails with an error for any other type.
using SettingsRecord = std::any;

// Every plug-in object is held as a std::shared_ptr and may be used by several threads at once;
// each implementation guards its own state. The key of the three settings operations is a
// user-directory source id (kind 1), a mail domain (kind 2), empty (kind 3), or ignored (kind 4).
class Plugin {
public:
  virtual ~Plugin() = default;

  // Removes the plug-in's stored settings for the key.
  virtual Status DelSettings(const Context& ctx, std::string_view key) = 0;
  // A human-readable description of the plug-in.
  virtual Result<std::string> GetDesc(const Context& ctx) = 0;
  // A new record holding the plug-in's defaults.
  virtual Result<SettingsRecord> GetEmptySettings(const Context& ctx) = 0;
  // The plug-in's name, its key in the registry.
  virtual Result<std::string> GetName(const Context& ctx) = 0;
  // The plug-in's kind, 1 to 4.
  virtual Result<int> GetPType(const Context& ctx) = 0;
  // The plug-in's stored settings for the key.
  virtual Result<SettingsRecord> GetSettings(const Context& ctx, std::string_view key) = 0;
  // Prepares the object for use; opens no database. Background work it starts ends with `ctx`.
  virtual bool Init(const Context& ctx) = 0;
  // Stores the plug-in's settings for the key; takes what GetSettings or GetEmptySettings made.
  virtual Status SetSettings(const Context& ctx, std::string_view key,
                             const SettingsRecord& settings) = 0;
};

}  // namespace vesk::plugins::base
