/*
 * Builds and runs the SQL that several kinds of address owner have in common, with values bound as
 * parameters rather than written into the text. Functions that take a registry look up the
 * source's pool themselves, while those that take a querier or a transaction run on what the
 * caller hands them and so can be combined into one unit of work. An address edit reads the stored
 * rows first, then rewrites the main address, deletes dropped alternates and inserts new ones, in
 * that order. Errors are passed up with a trace added, and callers can still match the original
 * error underneath.
 */
#include "internal/plugins/userdb/pgsql/sql/addresses.hpp"

#include <cstdio>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/common/helpers/slices/slices.hpp"
#include "internal/common/pgdb/errors.hpp"
#include "internal/plugins/userdb/pgsql/tables/tables.hpp"

namespace vesk::plugins::userdb::pgsql::sql::detail {

using tables::Emails;

gq::Frag Eq(const gq::Col& col, pgdb::Param value) {
  gq::Frag f(col);
  f << " = ";
  f.Arg(std::move(value));
  return f;
}

// A failed pool lookup returns before `fn` is called. An error from `fn` itself comes back through
// InTx, so the caller gets one status for the lookup, the body and the transaction.
Status InSourceTx(const Context& ctx, Registry& registry, std::string_view sourceID,
                  const std::function<Status(pgdb::Tx&)>& fn) {
  auto pool = registry.Get(ctx, sourceID);
  if (!pool) return Fail(trace::Trace(pool.error()));
  if (auto st = pgdb::InTx(ctx, **pool, fn); !st) return Fail(trace::Trace(st.error()));
  return {};
}

Status ExecOnSource(const Context& ctx, Registry& registry, std::string_view sourceID, const gq::Stmt& stmt) {
  auto pool = registry.Get(ctx, sourceID);
  if (!pool) return Fail(trace::Trace(pool.error()));
  if (auto r = (*pool)->Exec(ctx, stmt.Text(), stmt.Params()); !r) return Fail(trace::Trace(r.error()));
  return {};
}

Status DeleteByID(const Context& ctx, Registry& registry, std::string_view sourceID, const gq::Table& table,
                  const gq::Col& idColumn, std::string_view id) {
  gq::Stmt s("DELETE FROM ");
  s << dt::TabName(table) << " WHERE " << Eq(dt::DC(idColumn), id);
  if (auto st = ExecOnSource(ctx, registry, sourceID, s); !st) return Fail(trace::Trace(st.error()));
  return {};
}

// Each assignment ends in a comma, which is valid only because Apply puts the updated_at
// assignment after the last one. Setting the name to H gives in outline "name = $1, updated_at =
// now()".
void RowChanges::Set(const gq::Col& column, pgdb::Param value) {
  sets_ << dt::ColName(column) << " = ";
  sets_.Arg(std::move(value)) << ", ";
  changed_ = true;
}

Status RowChanges::Apply(const Context& ctx, pgdb::Querier& q, const gq::Table& table, const gq::Col& updatedAt,
                         const gq::Col& idColumn, std::string_view id) const {
  // Without this return an unchanged row would still get a new updated_at, since that assignment
  // is part of the statement whatever was set.
  if (!changed_) return {};
  gq::Stmt s("UPDATE ");
  s << table << " SET " << sets_ << dt::ColName(updatedAt) << " = " << dt::Now() << " WHERE " << Eq(idColumn, id);
  if (auto r = q.Exec(ctx, s.Text(), s.Params()); !r) return Fail(trace::Trace(r.error()));
  return {};
}

// Three things can fail here: the query, taking the row, and reading the column as text. A missing
// row is therefore an error, and callers for whom it is a normal result must test for ErrNoRows or
// query another way.
Result<std::string> OneText(const Context& ctx, pgdb::Querier& q, const gq::Stmt& stmt) {
  auto rows = q.Query(ctx, stmt.Text(), stmt.Params());
  if (!rows) return Fail(trace::Trace(rows.error()));
  auto row = rows->One();
  if (!row) return Fail(trace::Trace(row.error()));
  auto v = row->At<std::string>(0);
  if (!v) return Fail(trace::Trace(v.error()));
  return v;
}

Status InsertEmails(const Context& ctx, pgdb::Querier& q, const gq::Col& owner, std::string_view ownerID,
                    const std::string* mainEmail, const std::vector<std::string>& alternates) {
  // VALUES needs at least one row, so with nothing to insert no statement may be sent. EditEmails
  // relies on this when no alternate was added.
  if (!mainEmail && alternates.empty()) return {};
  gq::Stmt s("INSERT INTO ");
  s << dt::TabName(Emails.T) << " (" << dt::ColName(Emails.Email) << ", " << dt::ColName(Emails.Main) << ", "
    << dt::ColName(owner) << ") VALUES ";
  bool first = true;
  // Appends one "(email, main, owner)" group and puts the comma before every group but the first.
  // A main address with one alternate gives "($1, $2, $3), ($4, $5, $6)". As it is a single
  // statement, one address that is already taken makes the whole insert fail.
  const auto row = [&](const std::string& email, bool main) {
    if (!first) s << ", ";
    first = false;
    s << "(";
    s.Arg(email) << ", ";
    s.Arg(main) << ", ";
    s.Arg(std::string(ownerID)) << ")";
  };
  if (mainEmail) row(*mainEmail, true);
  for (const auto& a : alternates) row(a, false);
  if (auto r = q.Exec(ctx, s.Text(), s.Params()); !r) return Fail(trace::Trace(r.error()));
  return {};
}

// Owners without alternates produce no group and hence no call, so a caller that wants an empty
// list for them must set it beforehand. The aggregate has no ORDER BY, so the order of the
// addresses is not fixed.
Status EachOwnersAlternates(const Context& ctx, pgdb::Querier& q, const gq::Col& owner,
                            const std::vector<std::string>& ids,
                            const std::function<void(const std::string& id, std::vector<std::string> emails)>& fn) {
  gq::Stmt s("SELECT ");
  s << owner << ", " << dt::ArrayAgg(Emails.Email) << " FROM " << Emails.T << " WHERE " << owner << " = "
    << dt::AnyUUID(ids) << " AND " << Emails.Main << " IS FALSE GROUP BY " << owner;
  // Errors from reading a row are returned bare here, because the trace is added once to the
  // result of the whole walk.
  const Status walked = q.EachRow(ctx, s.Text(), s.Params(), [&](const pgdb::Row& row) -> Status {
    auto id = row.At<std::string>(0);
    if (!id) return Fail(id.error());
    auto emails = row.At<std::vector<std::string>>(1);
    if (!emails) return Fail(emails.error());
    fn(*id, std::move(*emails));
    return {};
  });
  if (!walked) return Fail(trace::Trace(walked.error()));
  return {};
}

Result<std::string> StoredMainEmail(const Context& ctx, pgdb::Querier& q, const gq::Col& owner,
                                    std::string_view ownerID) {
  gq::Stmt s("SELECT ");
  s << Emails.Email << " FROM " << Emails.T << " WHERE " << Eq(owner, std::string(ownerID)) << " AND " << Emails.Main
    << " IS TRUE";
  auto email = OneText(ctx, q, s);
  if (!email) return Fail(trace::Trace(email.error()));
  return email;
}

Status RewriteMainEmail(const Context& ctx, pgdb::Querier& q, const gq::Col& owner, std::string_view ownerID,
                        const std::string& stored, const std::string& wanted) {
  // An unchanged address costs no statement, which is the usual case when only alternates or a
  // name are edited.
  if (wanted == stored) return {};
  gq::Stmt s("UPDATE ");
  s << Emails.T << " SET " << dt::ColName(Emails.Email) << " = ";
  s.Arg(wanted) << " WHERE " << Eq(Emails.Email, stored) << " AND " << Eq(owner, std::string(ownerID)) << " AND "
                << Emails.Main << " IS TRUE";
  if (auto r = q.Exec(ctx, s.Text(), s.Params()); !r) return Fail(trace::Trace(r.error()));
  return {};
}

// Takes a transaction rather than any querier because the reads and up to three writes belong
// together: if the insert of a new alternate fails, the rewritten main address and the deletes
// must be undone too.
Status EditEmails(const Context& ctx, pgdb::Tx& tx, const gq::Col& owner, std::string_view ownerID,
                  const std::string& mainEmail, const std::vector<std::string>& alternates, bool printRemoval) {
  auto storedMain = StoredMainEmail(ctx, tx, owner, ownerID);
  if (!storedMain) return Fail(trace::Trace(storedMain.error()));
  gq::Stmt readAlternates("SELECT ");
  readAlternates << Emails.Email << " FROM " << Emails.T << " WHERE " << Eq(owner, std::string(ownerID)) << " AND "
                 << Emails.Main << " IS FALSE";
  auto storedAlternates =
      common::dbi::pgpool::Slice<std::string>(tx).Query(ctx, readAlternates.Text(), readAlternates.Params());
  if (!storedAlternates) return Fail(trace::Trace(storedAlternates.error()));

  // The main address goes first: a new main address that is still an alternate then fails on the
  // primary key instead of silently taking the alternate's place.
  if (auto st = RewriteMainEmail(ctx, tx, owner, ownerID, *storedMain, mainEmail); !st) {
    return Fail(trace::Trace(st.error()));
  }
  // Only the differences are written, so an alternate that stays keeps its row. With g1@x and g2@x
  // stored and g2@x and g3@x wanted, g1@x is removed, g3@x is added and g2@x is not touched.
  const auto removed = common::helpers::slices::Difference(*storedAlternates, alternates);
  const auto added = common::helpers::slices::Difference(alternates, *storedAlternates);
  if (!removed.empty()) {
    // Besides the address, the condition asks for an alternate of this owner, so the delete can
    // reach neither a main address nor rows of another owner.
    gq::Stmt del("DELETE FROM ");
    del << dt::TabName(Emails.T) << " WHERE " << dt::DC(Emails.Email) << " = " << dt::AnyText(removed) << " AND "
        << dt::DC(Emails.Main) << " IS FALSE AND " << Eq(dt::DC(owner), std::string(ownerID));
    // Printed before the delete runs, so the line is there even when the statement fails. Two
    // removed addresses appear as "[[a@x b@x] id]" after the statement text; the flush sends the
    // line out at once.
    if (printRemoval) {
      fmt::print("{} [[{}] {}]\n", del.Text(), fmt::join(removed, " "), ownerID);
      std::fflush(stdout);
    }
    if (auto r = tx.Exec(ctx, del.Text(), del.Params()); !r) return Fail(trace::Trace(r.error()));
  }
  // The main address has its row already, hence the null pointer. Running last lets the former
  // main address become an alternate: if g@x was replaced by new@x and is now listed as an
  // alternate, the rewrite has already freed g@x.
  if (auto st = InsertEmails(ctx, tx, owner, ownerID, nullptr, added); !st) return Fail(trace::Trace(st.error()));
  return {};
}

}  // namespace vesk::plugins::userdb::pgsql::sql::detail
