// The directory's tables as the statements name them: each table under its alias (users AS u,
// emails AS e, groups AS g, redirects AS r, group_member_users AS gmu, group_member_groups AS
// gmg) and each column qualified by that alias. Inserts and deletes take the bare names with
// dt::TabName and dt::DC.
#pragma once

#include "internal/common/dbi/gq/gq.hpp"

namespace vesk::plugins::userdb::pgsql::tables {

namespace gq = common::dbi::gq;

struct usersTable {
  gq::Table T{"users", "u"};
  gq::Col ID = T.Column("id");
  gq::Col Password = T.Column("password");
  gq::Col DisplayName = T.Column("display_name");
  gq::Col Quota = T.Column("quota");
  gq::Col CreatedAt = T.Column("created_at");
  gq::Col UpdatedAt = T.Column("updated_at");
};

struct emailsTable {
  gq::Table T{"emails", "e"};
  gq::Col Email = T.Column("email");
  gq::Col Main = T.Column("main");
  gq::Col UserID = T.Column("user_id");
  gq::Col GroupID = T.Column("group_id");
  gq::Col RedirectID = T.Column("redirect_id");
  gq::Col CreatedAt = T.Column("created_at");
};

struct groupsTable {
  gq::Table T{"groups", "g"};
  gq::Col ID = T.Column("id");
  gq::Col Name = T.Column("name");
  gq::Col CreatedAt = T.Column("created_at");
  gq::Col UpdatedAt = T.Column("updated_at");
};

struct redirectsTable {
  gq::Table T{"redirects", "r"};
  gq::Col ID = T.Column("id");
  gq::Col Name = T.Column("name");
  gq::Col Destinations = T.Column("destinations");
  gq::Col CreatedAt = T.Column("created_at");
  gq::Col UpdatedAt = T.Column("updated_at");
};

struct groupMemberUsersTable {
  gq::Table T{"group_member_users", "gmu"};
  gq::Col GroupID = T.Column("group_id");
  gq::Col MemberUserID = T.Column("member_user_id");
  gq::Col CreatedAt = T.Column("created_at");
};

struct groupMemberGroupsTable {
  gq::Table T{"group_member_groups", "gmg"};
  gq::Col GroupID = T.Column("group_id");
  gq::Col MemberGroupID = T.Column("member_group_id");
  gq::Col CreatedAt = T.Column("created_at");
};

inline constexpr usersTable Users{};
inline constexpr emailsTable Emails{};
inline constexpr groupsTable Groups{};
inline constexpr redirectsTable Redirects{};
inline constexpr groupMemberUsersTable GroupMemberUsers{};
inline constexpr groupMemberGroupsTable GroupMemberGroups{};

}  // namespace vesk::plugins::userdb::pgsql::tables
