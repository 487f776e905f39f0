// The SQL of users: the users row and its addresses in emails.
#include <map>

#include "internal/common/pgdb/errors.hpp"
#include "internal/plugins/userdb/pgsql/sql/addresses.hpp"
#include "internal/plugins/userdb/pgsql/sql/sql.hpp"
#include "internal/plugins/userdb/pgsql/tables/tables.hpp"

namespace vesk::plugins::userdb::pgsql::sql {

using tables::Emails;
using tables::Users;

Result<std::string> GetUserIDByEmail(const Context& ctx, Pool& pool, std::string_view email) {
  gq::Stmt s("SELECT ");
  s << Emails.UserID << " FROM " << Emails.T << " WHERE " << Eq(Emails.Email, email) << " AND " << Emails.Main
    << " IS TRUE";
  // A NULL user_id (the address of a group or a redirect) fails the read.
  auto id = detail::OneText(ctx, pool, s);
  // No row is an answer here, not a failure, so it is sorted out before other errors are traced. A
  // caller has to test for "" before using the id.
  if (!id && Is(id.error(), pgdb::ErrNoRows)) return std::string();
  if (!id) return Fail(trace::Trace(id.error()));
  return id;
}

Result<std::string> GetUserMainEmailByID(const Context& ctx, Pool& pool, std::string_view userID) {
  auto email = detail::StoredMainEmail(ctx, pool, Emails.UserID, userID);
  // The added trace wraps the error, so a missing address is recognised with Is.
  if (!email) return Fail(trace::Trace(email.error()));
  return email;
}

// Works in two steps, from the alternate address to its owner's id and from that id to the owner's
// main address.
Result<std::optional<std::string>> GetUserMainEmailByAlternate(const Context& ctx, Pool& pool,
                                                               std::string_view alternateEmail) {
  gq::Stmt owner("SELECT ");
  // The NULL test leaves out alternates of groups; without it their NULL user_id would fail the
  // read, where the answer should be nothing. A main address matches no row because of IS FALSE.
  owner << Emails.UserID << " FROM " << Emails.T << " WHERE " << Eq(Emails.Email, alternateEmail) << " AND "
        << Emails.Main << " IS FALSE AND " << Emails.UserID << " IS NOT NULL";
  auto id = detail::OneText(ctx, pool, owner);
  if (!id && Is(id.error(), pgdb::ErrNoRows)) return std::nullopt;
  if (!id) return Fail(trace::Trace(id.error()));
  gq::Stmt main("SELECT ");
  main << Emails.Email << " FROM " << Emails.T << " WHERE " << Eq(Emails.UserID, *id) << " AND " << Emails.Main
       << " IS TRUE";
  auto rows = pool.Query(ctx, main.Text(), main.Params());
  if (!rows) return Fail(trace::Trace(rows.error()));
  // The two statements share no transaction, so the owner may have lost its main address or been
  // deleted in between; that counts as nothing found.
  if (rows->Empty()) return std::nullopt;
  auto email = (*rows)[0].At<std::optional<std::string>>(0);
  if (!email) return Fail(trace::Trace(email.error()));
  return *email;
}

Status CreateUser(const Context& ctx, Registry& registry, std::string_view sourceID, const types::User& user) {
  // The user's row and its addresses are written together, so an address already in use also
  // undoes the new users row.
  return detail::InSourceTx(ctx, registry, sourceID, [&](pgdb::Tx& tx) -> Status {
    gq::Stmt s("INSERT INTO ");
    s << dt::TabName(Users.T) << " (" << dt::ColName(Users.DisplayName) << ", " << dt::ColName(Users.Password)
      << ", " << dt::ColName(Users.Quota) << ") VALUES (";
    // The values are bound in the order of the column list: display name, password, quota.
    s.Arg(user.DisplayName) << ", ";
    s.Arg(user.Password) << ", ";
    s.Arg(user.Quota) << ") RETURNING " << dt::ColName(Users.ID);
    auto id = detail::OneText(ctx, tx, s);
    if (!id) return Fail(trace::Trace(id.error()));
    const auto& alternates = types::Items(user.AlternateEmails);
    // The id returned by the first insert is the owner of every address row, so the users row has
    // to exist first.
    if (auto st = detail::InsertEmails(ctx, tx, Emails.UserID, *id, &user.Email, alternates); !st) {
      return Fail(trace::Trace(st.error()));
    }
    return {};
  });
}

Status EditUser(const Context& ctx, Registry& registry, std::string_view sourceID, const types::User& user) {
  return detail::InSourceTx(ctx, registry, sourceID, [&](pgdb::Tx& tx) -> Status {
    gq::Stmt read("SELECT ");
    read << Users.DisplayName << ", " << Users.Password << ", " << Users.Quota << " FROM " << Users.T << " WHERE "
         << Eq(Users.ID, user.Uid);
    // An unknown Uid ends the edit here with ErrNoRows, before anything is written.
    auto stored = pgpool::Struct<types::User>(tx).QueryOne(ctx, read.Text(), read.Params());
    if (!stored) return Fail(trace::Trace(stored.error()));

    // Only columns set here are written. With the same name, no password and a quota going from 10
    // to 20, quota is the one value set, and the stored password stays.
    detail::RowChanges changes;
    if (user.DisplayName != stored->DisplayName) changes.Set(Users.DisplayName, user.DisplayName);
    // A new password comes as a digest only when one was given; an equal one is written as well.
    if (!user.Password.empty()) changes.Set(Users.Password, user.Password);
    if (user.Quota != stored->Quota) changes.Set(Users.Quota, user.Quota);
    if (auto st = changes.Apply(ctx, tx, Users.T, Users.UpdatedAt, Users.ID, user.Uid); !st) {
      return Fail(trace::Trace(st.error()));
    }
    // Addresses are handled apart from the row, in the same transaction, so a taken one also takes
    // back the changes applied above. An absent alternates list is passed on as an empty one:
    // leaving it out means that the user shall have no alternates, not that the stored ones are
    // kept.
    if (auto st = detail::EditEmails(ctx, tx, Emails.UserID, user.Uid, user.Email, types::Items(user.AlternateEmails),
                                     true);
        !st) {
      return Fail(trace::Trace(st.error()));
    }
    return {};
  });
}

Status DeleteUser(const Context& ctx, Registry& registry, std::string_view sourceID, std::string_view uid) {
  if (auto st = detail::DeleteByID(ctx, registry, sourceID, Users.T, Users.ID, uid); !st) {
    return Fail(trace::Trace(st.error()));
  }
  return {};
}

// Runs in two stages: the users with their main addresses in sorted order, then the alternates,
// which are put into the users already read without disturbing that order.
Result<std::vector<types::User>> GetUsers(const Context& ctx, Registry& registry, std::string_view sourceID) {
  auto pool = registry.Get(ctx, sourceID);
  if (!pool) return Fail(trace::Trace(pool.error()));
  gq::Stmt list("SELECT ");
  // The inner join with the main-row test gives one row for each main address, so a user without
  // one is not listed. The password is not selected and keeps its default value.
  list << Users.ID << ", " << Users.DisplayName << ", " << Users.Quota << ", " << Emails.Email << " FROM "
       << Emails.T << " INNER JOIN " << Users.T << " ON " << Emails.UserID << " = " << Users.ID << " WHERE "
       << Emails.Main << " IS TRUE ORDER BY " << Emails.Email << " ASC";
  auto users = pgpool::Struct<types::User>(**pool).Query(ctx, list.Text(), list.Params());
  if (!users) return Fail(trace::Trace(users.error()));
  // The map points into the users vector, so the vector must not grow or be reordered until the
  // alternates are filled in.
  std::map<std::string, types::User*> byID;
  std::vector<std::string> ids;
  for (auto& u : *users) {
    // Every user gets an empty list up front, so one for whom no alternates are delivered still
    // has a list.
    u.AlternateEmails.emplace();
    byID[u.Uid] = &u;
    ids.push_back(u.Uid);
  }
  // Without users there are no owners to look up, and the empty list is returned as it is.
  if (ids.empty()) return users;

  const Status filled =
      detail::EachOwnersAlternates(ctx, **pool, Emails.UserID, ids, [&](const std::string& id, std::vector<std::string> emails) {
        // find is used because operator[] would add a null pointer for an id that is not in the
        // map, and the assignment would then go through it.
        if (const auto it = byID.find(id); it != byID.end()) it->second->AlternateEmails = std::move(emails);
      });
  if (!filled) return Fail(trace::Trace(filled.error()));
  return users;
}

}  // namespace vesk::plugins::userdb::pgsql::sql
