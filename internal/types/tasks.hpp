// Records of the settings stores: background task rows, named state rows (cluster locks), login
// sessions and the paging request of listings; the rows are read by their column names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "internal/common/records/columns.hpp"
#include "internal/common/timeutil/timeutil.hpp"

namespace vesk::types {

// One row of the background task queue.
struct BGTask {
  std::string ID;
  std::string Method;    // the task's method, e.g. "delete_messages"
  std::string ModuleID;  // the module that handles it, e.g. "mailstorage"
  std::string Data;      // the task's JSON data (bytes)
  common::timeutil::Time CreatedAt;
  std::string LastError;                            // the last failure's text, empty if none
  std::optional<common::timeutil::Time> UpdatedAt;  // absent until the row is first updated

  friend bool operator==(const BGTask&, const BGTask&) = default;
};

// One named state row.
struct State {
  std::string ID;
  std::string Name;
  std::optional<std::string> Data;
  common::timeutil::Time TS;   // the row's time
  common::timeutil::Time Now;  // the database's current time when read

  friend bool operator==(const State&, const State&) = default;
};

// One refresh-token session of a login.
struct AuthSession {
  int64_t ID = 0;
  std::string Email;
  std::string RefreshToken;
  std::string Fingerprint;
  common::timeutil::Time ExpiresIn;  // when the session expires
  common::timeutil::Time CreatedAt;
  std::string PasswordCrypted;
  bool IsAdmin = false;
  std::string IP;

  friend bool operator==(const AuthSession&, const AuthSession&) = default;
};

// One page of a listing.
struct Pagination {
  std::string Search;  // filter, empty for all
  int64_t PageNum = 0;
  int64_t PageSize = 0;

  friend bool operator==(const Pagination&, const Pagination&) = default;
};

}  // namespace vesk::types

// The column names of the records read from rows.
namespace vesk::common::records {

template <>
struct RecordColumns<types::BGTask> {
  static constexpr auto value = std::tuple{
      Column{"id", &types::BGTask::ID},
      Column{"method", &types::BGTask::Method},
      Column{"module_id", &types::BGTask::ModuleID},
      Column{"data", &types::BGTask::Data},
      Column{"created_at", &types::BGTask::CreatedAt},
      Column{"last_error", &types::BGTask::LastError},
      Column{"updated_at", &types::BGTask::UpdatedAt},
  };
};

template <>
struct RecordColumns<types::State> {
  static constexpr auto value = std::tuple{
      Column{"id", &types::State::ID}, Column{"name", &types::State::Name},  Column{"data", &types::State::Data},
      Column{"ts", &types::State::TS}, Column{"now_ts", &types::State::Now},
  };
};

template <>
struct RecordColumns<types::AuthSession> {
  static constexpr auto value = std::tuple{
      Column{"id", &types::AuthSession::ID},
      Column{"email", &types::AuthSession::Email},
      Column{"refresh_token", &types::AuthSession::RefreshToken},
      Column{"fingerprint", &types::AuthSession::Fingerprint},
      Column{"expires_in", &types::AuthSession::ExpiresIn},
      Column{"created_at", &types::AuthSession::CreatedAt},
      Column{"password_crypted", &types::AuthSession::PasswordCrypted},
      Column{"is_admin", &types::AuthSession::IsAdmin},
      Column{"ip", &types::AuthSession::IP},
  };
};

}  // namespace vesk::common::records
