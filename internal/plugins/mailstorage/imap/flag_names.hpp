// The flag-name table that both mail storages keep, read as the tokens a message stores for its
// flags (a Maildir sign, a flag row's id) mapped to the names FETCH answers.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"

namespace vesk::plugins::mailstorage::imap {

// A mailbox's flag names by token. Tables only grow: a token once read keeps its name.
class FlagNameTable {
public:
  virtual ~FlagNameTable() = default;
  // The whole table, token to name; the storage's error, traced.
  virtual Result<std::map<std::string, std::string>> ReadFlagNames(const Context& ctx) = 0;
};

// A table read once for a command: names of tokens in the order given. A token missing from what
// was read (a flag another connection has just made) reads the table again, once per call;
// tokens still unknown are left out. Used by one thread at a time.
class FlagNames {
public:
  explicit FlagNames(FlagNameTable& table) : table_(table) {}
  Result<std::vector<std::string>> Names(const Context& ctx, std::span<const std::string> tokens);
  // Forgets what was read: the next call reads the table.
  void Reset() { byToken_.reset(); }

private:
  FlagNameTable& table_;
  std::optional<std::map<std::string, std::string>> byToken_;
};

}  // namespace vesk::plugins::mailstorage::imap
