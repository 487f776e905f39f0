// The SQL of the global address list and of the domain rename.
#include "internal/common/pgdb/errors.hpp"
#include "internal/plugins/userdb/pgsql/sql/addresses.hpp"
#include "internal/plugins/userdb/pgsql/sql/readers.hpp"
#include "internal/plugins/userdb/pgsql/sql/sql.hpp"
#include "internal/plugins/userdb/pgsql/tables/tables.hpp"

namespace vesk::plugins::userdb::pgsql::sql {

using tables::Emails;
using tables::Groups;
using tables::Redirects;
using tables::Users;

// RenameDomain returns this before it has changed a row, so a caller can tell an occupied domain
// from a database failure.
const Error ErrNewDomainAlreadyExists = NewError("new domain already exists");

namespace {

// select e.email, <nameColumn> from emails as e join <owner table> on the owner's id; `email`
// (when given) narrows it to that address; `mainOnly` to main addresses.
template <typename Owner>
gq::Stmt ownerEntries(const Owner& owner, const gq::Col& ownerColumn, const gq::Col& nameColumn, bool mainOnly,
                      const std::string_view* email) {
  // The inner join does two jobs: it brings in the owner's name, and it drops address rows that
  // belong to another kind of owner, whose id column here matches nothing.
  gq::Stmt s("SELECT ");
  s << Emails.Email << ", " << nameColumn << " FROM " << Emails.T << " INNER JOIN " << owner.T << " ON "
    << ownerColumn << " = " << owner.ID;
  if (email) s << " WHERE " << Eq(Emails.Email, *email);
  // The flag condition needs AND after an address condition and WHERE when it is the first one.
  // For a group looked up by address the text ends in "WHERE email = $1 AND main IS TRUE", for the
  // full list of groups in "WHERE main IS TRUE".
  if (mainOnly) s << (email ? gq::Frag(" AND ") : gq::Frag(" WHERE ")) << Emails.Main << " IS TRUE";
  return s;
}

// The one row of `s` as a T; nothing when there is no row.
template <typename T>
Result<std::optional<T>> oneEntry(const Context& ctx, Registry& registry, std::string_view sourceID,
                                  const gq::Stmt& s) {
  // No row is turned into a successful empty optional, so callers see two separate outcomes: an
  // error means that the read failed, an empty value that nobody matched.
  auto row = getOneStruct<T>(ctx, registry, sourceID, s.Text(), s.Params());
  if (!row && Is(row.error(), pgdb::ErrNoRows)) return std::nullopt;
  if (!row) return Fail(trace::Trace(row.error()));
  return std::optional<T>(std::move(*row));
}

// `domain` as a LIKE pattern "%@<domain>" that matches the domain's text only: the escape
// character and the wildcards in it are escaped.
std::string domainPattern(std::string_view domain) {
  std::string out = "%@";
  for (char c : domain) {
    // Without the backslash, "my_corp.com" would also match "myxcorp.com", because an underscore
    // stands for any one character in LIKE. The pattern becomes "%@my\_corp.com"; its leading
    // percent sign stays a wildcard for the local part, and the at sign keeps "notmy_corp.com"
    // out.
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

// Finds a user by main address only; an alternate address gives an empty result. The alternates
// are then read with a second statement, which needs the user id from the first.
Result<std::optional<structs::User>> GetUserGALInfoByEmail(const Context& ctx, Registry& registry,
                                                           std::string_view sourceID, std::string_view email) {
  gq::Stmt s("SELECT ");
  s << Users.ID << ", " << Emails.Email << ", " << Users.DisplayName << " FROM " << Emails.T << " INNER JOIN "
    << Users.T << " ON " << Emails.UserID << " = " << Users.ID << " WHERE " << Eq(Emails.Email, email) << " AND "
    << Emails.Main << " IS TRUE";
  auto user = oneEntry<structs::User>(ctx, registry, sourceID, s);
  if (!user) return Fail(trace::Trace(user.error()));
  // Nobody has this main address, so the empty optional is returned here; the lines below
  // dereference it.
  if (!*user) return user;
  gq::Stmt alternates("SELECT ");
  alternates << Emails.Email << " FROM " << Emails.T << " WHERE " << Eq(Emails.UserID, (*user)->ID) << " AND "
             << Emails.Main << " IS FALSE";
  // There is no ORDER BY, so callers must not count on the order of the alternates.
  auto emails = getSlice<std::string>(ctx, registry, sourceID, alternates.Text(), alternates.Params());
  if (!emails) return Fail(trace::Trace(emails.error()));
  (*user)->AlternateEmails = std::move(*emails);
  return user;
}

Result<std::optional<structs::Group>> GetGroupGALInfoByEmail(const Context& ctx, Registry& registry,
                                                             std::string_view sourceID, std::string_view email) {
  // As for users, only the main address finds a group, but its alternates are not read here.
  auto group =
      oneEntry<structs::Group>(ctx, registry, sourceID, ownerEntries(Groups, Emails.GroupID, Groups.Name, true, &email));
  if (!group) return Fail(trace::Trace(group.error()));
  return group;
}

Result<std::optional<structs::Redirect>> GetRedirectGALInfoByEmail(const Context& ctx, Registry& registry,
                                                                   std::string_view sourceID,
                                                                   std::string_view email) {
  // Redirects are matched without looking at the main flag, so every address row that carries the
  // redirect's id can find it.
  auto redirect = oneEntry<structs::Redirect>(
      ctx, registry, sourceID, ownerEntries(Redirects, Emails.RedirectID, Redirects.Name, false, &email));
  if (!redirect) return Fail(trace::Trace(redirect.error()));
  return redirect;
}

Result<std::vector<structs::User>> GetAllUsersGALInfo(const Context& ctx, Registry& registry,
                                                      std::string_view sourceID) {
  // A null address means no address filter, so each user with a main address gives an entry; a
  // user without one is missing from the list because of the join.
  const gq::Stmt s = ownerEntries(Users, Emails.UserID, Users.DisplayName, true, nullptr);
  auto users = getStructs<structs::User>(ctx, registry, sourceID, s.Text(), s.Params());
  if (!users) return Fail(trace::Trace(users.error()));
  return users;
}

Result<std::vector<structs::Group>> GetAllGroupsGALInfo(const Context& ctx, Registry& registry,
                                                        std::string_view sourceID) {
  const gq::Stmt s = ownerEntries(Groups, Emails.GroupID, Groups.Name, true, nullptr);
  auto groups = getStructs<structs::Group>(ctx, registry, sourceID, s.Text(), s.Params());
  if (!groups) return Fail(trace::Trace(groups.error()));
  return groups;
}

Result<std::vector<structs::Redirect>> GetAllRedirectsGALInfo(const Context& ctx, Registry& registry,
                                                              std::string_view sourceID) {
  // With neither filter the statement has no WHERE at all. The result has one entry per address
  // row, so a redirect with two addresses would be listed twice.
  const gq::Stmt s = ownerEntries(Redirects, Emails.RedirectID, Redirects.Name, false, nullptr);
  auto redirects = getStructs<structs::Redirect>(ctx, registry, sourceID, s.Text(), s.Params());
  if (!redirects) return Fail(trace::Trace(redirects.error()));
  return redirects;
}

// Works on the emails table alone, so main and alternate addresses of users, groups and redirects
// all move together.
Status RenameDomain(const Context& ctx, Registry& registry, std::string_view sourceID, std::string_view oldDomain,
                    std::string_view newDomain) {
  auto pool = registry.Get(ctx, sourceID);
  if (!pool) return Fail(trace::Trace(pool.error()));
  gq::Stmt taken("SELECT ");
  taken << dt::Count1() << " FROM " << Emails.T << " WHERE " << Emails.Email << " ILIKE ";
  // ILIKE ignores letter case, so an address in "new.com" also blocks a rename to "New.com". For
  // the same reason a rename that changes only the case of a domain in use is refused, as the
  // domain finds its own addresses.
  taken.Arg(domainPattern(newDomain)) << " ESCAPE '\\'";
  auto count = detail::OneText(ctx, **pool, taken);
  if (!count) return Fail(trace::Trace(count.error()));
  // OneText delivers the count as text, so it is compared with the string "0".
  if (*count != "0") return Fail(ErrNewDomainAlreadyExists);

  gq::Stmt move("UPDATE ");
  move << Emails.T << " SET " << dt::ColName(Emails.Email) << " = " << dt::SplitPart(Emails.Email, "@", 1) << " || ";
  // The new domain is bound here as a plain value and so must not be escaped; only the pattern for
  // the old domain is. If no address matches, nothing is updated and the call still succeeds.
  move.Arg("@" + std::string(newDomain)) << " WHERE " << Emails.Email << " ILIKE ";
  move.Arg(domainPattern(oldDomain)) << " ESCAPE '\\'";
  if (auto r = (*pool)->Exec(ctx, move.Text(), move.Params()); !r) return Fail(trace::Trace(r.error()));
  return {};
}

}  // namespace vesk::plugins::userdb::pgsql::sql
