// Records of the settings stores: background task rows, named state rows (cluster locks), login
// sessions and the paging request of listings; the rows are read by their column names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "internal/common/timeutil/timeutil.hpp"
#include "internal/types/columns.hpp"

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

template <>
struct RecordColumns<BGTask> {
  static constexpr auto value = std::tuple{
      Column{"id", &BGTask::ID},
      Column{"method", &BGTask::Method},
      Column{"module_id", &BGTask::ModuleID},
      Column{"data", &BGTask::Data},
      Column{"created_at", &BGTask::CreatedAt},
      Column{"last_error", &BGTask::LastError},
      Column{"updated_at", &BGTask::UpdatedAt},
  };
};

template <>
struct RecordColumns<State> {
  static constexpr auto value = std::tuple{
      Column{"id", &State::ID}, Column{"name", &State::Name},  Column{"data", &State::Data},
      Column{"ts", &State::TS}, Column{"now_ts", &State::Now},
  };
};

template <>
struct RecordColumns<AuthSession> {
  static constexpr auto value = std::tuple{
      Column{"id", &AuthSession::ID},
      Column{"email", &AuthSession::Email},
      Column{"refresh_token", &AuthSession::RefreshToken},
      Column{"fingerprint", &AuthSession::Fingerprint},
      Column{"expires_in", &AuthSession::ExpiresIn},
      Column{"created_at", &AuthSession::CreatedAt},
      Column{"password_crypted", &AuthSession::PasswordCrypted},
      Column{"is_admin", &AuthSession::IsAdmin},
      Column{"ip", &AuthSession::IP},
  };
};

}  // namespace vesk::types
