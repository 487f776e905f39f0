// Test helpers of the directory's tests: records with every field given, and plain-SQL readers
// that show what landed (each row as its columns joined by "|", NULL as "NULL").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/common/pgdb/querier.hpp"
#include "internal/types/directory.hpp"

namespace vesk::plugins::userdb::pgsql::sql {

using Strings = std::vector<std::string>;

inline types::User user(std::string email, std::string displayName, std::optional<Strings> alternates,
                        int64_t quota = 10, std::string password = "", std::string uid = "") {
  types::User u;
  u.Uid = std::move(uid);
  u.Email = std::move(email);
  u.Password = std::move(password);
  u.DisplayName = std::move(displayName);
  u.AlternateEmails = std::move(alternates);
  u.Quota = quota;
  return u;
}

inline types::Group group(std::string name, std::string email, std::optional<Strings> alternates,
                          std::string gid = "") {
  types::Group g;
  g.Gid = std::move(gid);
  g.Name = std::move(name);
  g.Email = std::move(email);
  g.AlternateEmails = std::move(alternates);
  return g;
}

inline types::Redirect redirect(std::string name, std::string email, std::optional<Strings> destinations,
                                std::string rid = "") {
  types::Redirect r;
  r.Rid = std::move(rid);
  r.Email = std::move(email);
  r.Destinations = std::move(destinations);
  r.Name = std::move(name);
  return r;
}

// Each row of the statement as its columns joined by "|".
inline Strings RowLines(const Context& ctx, common::pgdb::Querier& q, const std::string& sql,
                        const common::pgdb::Params& params = {}) {
  Strings out;
  auto rows = q.Query(ctx, sql, params);
  EXPECT_TRUE(rows) << sql << ": " << rows.error().Message();
  if (!rows) return out;
  for (const auto& row : *rows) {
    std::string line;
    for (int c = 0; c < rows->Columns(); ++c) {
      if (c > 0) line += "|";
      line += row.At<std::optional<std::string>>(c).value().value_or("NULL");
    }
    out.push_back(std::move(line));
  }
  return out;
}

// Every row of every directory table, for comparing before and after a failed call.
inline Strings DirectorySnapshot(const Context& ctx, common::pgdb::Querier& q) {
  Strings out;
  for (const char* table : {"users", "groups", "redirects", "emails", "group_member_users", "group_member_groups"}) {
    for (auto& row : RowLines(ctx, q, fmt::format("select t::text from {} t order by 1", table))) {
      out.push_back(fmt::format("{}: {}", table, row));
    }
  }
  return out;
}

}  // namespace vesk::plugins::userdb::pgsql::sql
