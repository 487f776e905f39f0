// The folder index's flag signs: each flag name a folder has met is stored with the one
// character that stands for it in message file names.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/common/sqlitedb/conn.hpp"

namespace vesk::plugins::mailstorage::maildir::flags {

using common::sqlitedb::Conn;

// The signs new flag names take, in this order.
inline constexpr std::string_view FlagCharPool = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// The flags every new index is seeded with, as (sign, name); the same signs in every folder.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 6> defaultFlags = {{
    {"D", "\\Draft"},
    {"F", "\\Flagged"},
    {"P", "$Forwarded"},
    {"R", "\\Answered"},
    {"S", "\\Seen"},
    {"T", "\\Deleted"},
}};

// Every stored flag name, in the database's name order.
Result<std::vector<std::string>> FlagNames(const Context& ctx, Conn& conn);

// Every stored flag by sign.
Result<std::map<std::string, std::string>> FlagSignsNames(const Context& ctx, Conn& conn);

// The first sign of FlagCharPool no stored flag uses; the traced "no more signs for new flag" when
// all are taken.
Result<std::string> GetNextSign(const Context& ctx, Conn& conn);

// The sign stored for flag `name`, matched as FlagSign matches; none when the folder has no such
// flag. Stores nothing.
Result<std::optional<std::string>> FindFlagSign(const Context& ctx, Conn& conn, std::string_view name);

// The sign of flag `name`. Names are matched without regard to case, both sides folded by the
// Unicode simple case mapping, so "\SEEN" finds "\Seen" and a keyword in any spelling finds the
// sign it was first stored with. A name not stored yet takes the next free sign and is stored as
// spelled. In one savepoint: a failure adds nothing.
Result<std::string> FlagSign(const Context& ctx, Conn& conn, std::string_view name);

}  // namespace vesk::plugins::mailstorage::maildir::flags
