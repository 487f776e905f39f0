// The SQL of redirects: the redirects row with its destinations and its one address in emails.
#include <set>

#include "internal/common/pgdb/errors.hpp"
#include "internal/plugins/userdb/pgsql/sql/addresses.hpp"
#include "internal/plugins/userdb/pgsql/sql/readers.hpp"
#include "internal/plugins/userdb/pgsql/sql/sql.hpp"
#include "internal/plugins/userdb/pgsql/tables/tables.hpp"

namespace vesk::plugins::userdb::pgsql::sql {

using tables::Emails;
using tables::Redirects;

namespace {

// select r.id, r.name, r.destinations, e.email from emails as e join redirects as r, main rows
// only; `where` is added to the main-row condition.
gq::Stmt selectRedirects(const gq::Frag* where) {
  gq::Stmt s("SELECT ");
  // The inner join drops a redirect that has no address row, so neither the listing nor an edit
  // sees one. The four columns are the fields read into types::Redirect by both callers.
  s << Redirects.ID << ", " << Redirects.Name << ", " << Redirects.Destinations << ", " << Emails.Email << " FROM "
    << Emails.T << " INNER JOIN " << Redirects.T << " ON " << Emails.RedirectID << " = " << Redirects.ID << " WHERE ";
  // The main-row test comes last and is always written, so the text after WHERE is never empty. A
  // caller can therefore pass a bare condition or none, and GetRedirects can append its ORDER BY
  // straight away.
  if (where) s << *where << " AND ";
  s << Emails.Main << " IS TRUE";
  return s;
}

}  // namespace

Result<std::vector<std::string>> GetRedirectDestinationsByEmail(const Context& ctx, Pool& pool,
                                                                std::string_view email) {
  gq::Stmt s("SELECT ");
  // An address held by a user or a group has a NULL redirect_id and joins nothing, so it gives the
  // same empty list as an unknown address.
  s << Redirects.Destinations << " FROM " << Emails.T << " INNER JOIN " << Redirects.T << " ON "
    << Emails.RedirectID << " = " << Redirects.ID << " WHERE " << Eq(Emails.Email, email);
  auto rows = pool.Query(ctx, s.Text(), s.Params());
  if (!rows) return Fail(trace::Trace(rows.error()));
  if (rows->Empty()) return std::vector<std::string>{};
  auto destinations = (*rows)[0].At<std::vector<std::string>>(0);
  if (!destinations) return Fail(trace::Trace(destinations.error()));
  return destinations;
}

Status CreateRedirect(const Context& ctx, Registry& registry, std::string_view sourceID,
                      const types::Redirect& redirect) {
  // Both inserts share one transaction: an address that is already taken fails the second one,
  // after the redirects row went in, and that row must not stay behind.
  return detail::InSourceTx(ctx, registry, sourceID, [&](pgdb::Tx& tx) -> Status {
    gq::Stmt s("INSERT INTO ");
    s << dt::TabName(Redirects.T) << " (" << dt::ColName(Redirects.Name) << ", " << dt::ColName(Redirects.Destinations)
      << ") VALUES (";
    s.Arg(redirect.Name) << ", ";
    // The whole list is one bound parameter, so an element such as "a,b@y" or "NULL" stays a
    // single text and is not read as array syntax. The values must be bound in the order of the
    // column list above.
    s.Arg(pgdb::Param::TextArray(types::Items(redirect.Destinations))) << ") RETURNING " << dt::ColName(Redirects.ID);
    auto id = detail::OneText(ctx, tx, s);
    if (!id) return Fail(trace::Trace(id.error()));
    // The id from RETURNING becomes the owner of the address row, so this insert has to come
    // second. The empty last argument means no alternates.
    if (auto st = detail::InsertEmails(ctx, tx, Emails.RedirectID, *id, &redirect.Email, {}); !st) {
      return Fail(trace::Trace(st.error()));
    }
    return {};
  });
}

Status EditRedirect(const Context& ctx, Registry& registry, std::string_view sourceID,
                    const types::Redirect& redirect) {
  return detail::InSourceTx(ctx, registry, sourceID, [&](pgdb::Tx& tx) -> Status {
    const gq::Frag byID = Eq(Redirects.ID, redirect.Rid);
    const gq::Stmt read = selectRedirects(&byID);
    // Reading first gives the values to compare with and ends the edit with ErrNoRows, before any
    // write, when Rid names no redirect.
    auto stored = pgpool::Struct<types::Redirect>(tx).QueryOne(ctx, read.Text(), read.Params());
    if (!stored) return Fail(trace::Trace(stored.error()));

    detail::RowChanges changes;
    if (redirect.Name != stored->Name) changes.Set(Redirects.Name, redirect.Name);
    const auto& wanted = types::Items(redirect.Destinations);
    const auto& had = types::Items(stored->Destinations);
    // Comparing as sets ignores order and repeats: a stored {a@y,b@y} against a wanted {b@y,a@y}
    // is no change, and the stored order stays. When the sets differ, the wanted list is written
    // as given, with its own order and repeats.
    if (std::set<std::string>(wanted.begin(), wanted.end()) != std::set<std::string>(had.begin(), had.end())) {
      changes.Set(Redirects.Destinations, pgdb::Param::TextArray(wanted));
    }
    if (auto st = changes.Apply(ctx, tx, Redirects.T, Redirects.UpdatedAt, Redirects.ID, redirect.Rid); !st) {
      return Fail(trace::Trace(st.error()));
    }
    // The address lives in emails and is not part of the row changes above, so a new address alone
    // leaves updated_at as it was. A taken address fails here and undoes the name and destinations
    // too.
    if (auto st = detail::RewriteMainEmail(ctx, tx, Emails.RedirectID, redirect.Rid, stored->Email, redirect.Email);
        !st) {
      return Fail(trace::Trace(st.error()));
    }
    return {};
  });
}

Status DeleteRedirect(const Context& ctx, Registry& registry, std::string_view sourceID,
                      std::string_view redirectID) {
  // An id that matches nothing is a success, so deleting the same redirect twice gives no error.
  if (auto st = detail::DeleteByID(ctx, registry, sourceID, Redirects.T, Redirects.ID, redirectID); !st) {
    return Fail(trace::Trace(st.error()));
  }
  return {};
}

Result<std::vector<types::Redirect>> GetRedirects(const Context& ctx, Registry& registry,
                                                  std::string_view sourceID) {
  gq::Stmt s = selectRedirects(nullptr);
  s << " ORDER BY " << Emails.Email << " ASC";
  auto redirects = getStructs<types::Redirect>(ctx, registry, sourceID, s.Text(), s.Params());
  if (!redirects) return Fail(trace::Trace(redirects.error()));
  for (auto& r : *redirects) {
    // An unset list is not equal to an empty one, so it is filled here and callers can use the
    // list without testing for it.
    if (!r.Destinations) r.Destinations.emplace();
  }
  return redirects;
}

}  // namespace vesk::plugins::userdb::pgsql::sql
