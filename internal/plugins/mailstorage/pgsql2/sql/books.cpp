/*
 * Runs the SQL for address books, their grants and their objects against the database the pool
 * gives for a domain. Ownership is itself a grant row with is_owner set, so a book and its owner
 * grant are written in one transaction, and the ownership queries go through the grants table.
 * Listings build a fragment with bound arguments, let pagedList and queryList page it, and return
 * the rows with a total. Writes that touch two tables use inMainTx, and new ids reach the caller's
 * objects only after the inserts succeed. Errors are passed up with a trace added at each level.
 */
#include "internal/plugins/mailstorage/pgsql2/sql/books.hpp"

#include <fmt/format.h>

#include "internal/common/dbi/gq/gq.hpp"
#include "internal/common/dbi/pgpool/pgpool.hpp"
#include "internal/common/helpers/unicode/unicode.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/exec_query.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/get_slice.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/list_query.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/main_db.hpp"

namespace vesk::plugins::mailstorage::pgsql2::sql {

namespace gq = common::dbi::gq;
namespace pgdb = common::pgdb;
namespace trace = common::trace;
namespace unicode = common::helpers::unicode;

namespace {

// The number of books named $1 whose owner grant $2 holds.
constexpr std::string_view kUserBookCount =
    "select count(1) from books_books b join books_books_access a on b.id = a.book_id "
    "where b.name = $1 and a.access_to = $2 and is_owner = true";

}  // namespace

// Inserts the book first because the grant row needs its id. Both ids are set only after the
// second insert, but before the caller's transaction ends, so a caller that rolls back must not
// use them. The grant insert does not list is_group, so grant.IsGroup is not stored and the column
// takes its default.
Status BooksAddBookTx(const Context& ctx, pgdb::Tx& tx, types::Book& book, types::BookAccess& grant) {
  auto newID = insertReturningID(ctx, tx, "insert into books_books(name) values($1) returning id;", {book.Name});
  if (!newID) return Fail(trace::Trace(newID.error()));
  auto r = tx.Exec(ctx,
                   "insert into books_books_access(book_id, domain, access_to, is_owner, permissions) "
                   "values($1, $2, $3, $4, $5) ;",
                   {*newID, grant.Domain, grant.AccessTo, grant.IsOwner, grant.Permissions});
  if (!r) return Fail(trace::Trace(r.error()));
  book.Id = *newID;
  grant.BookId = *newID;
  return {};
}

Status BooksAddBook(const Context& ctx, pool::Pool& pools, types::Book& book, types::BookAccess& grant) {
  // The transaction works on copies because BooksAddBookTx fills in the ids before the transaction
  // has ended. If it then fails, the caller's book and grant are unchanged.
  types::Book stored = book;
  types::BookAccess owner = grant;
  auto st = inMainTx(ctx, pools, grant.Domain,
                     [&](pgdb::Tx& tx) -> Status { return BooksAddBookTx(ctx, tx, stored, owner); });
  if (!st) return Fail(trace::Trace(st.error()));
  book.Id = stored.Id;
  grant.BookId = owner.BookId;
  return {};
}

// The user is compared as given, without the trimming and lower-casing that BooksGetSharedBooks
// does. The domain is not a condition of the SQL; it is only handed to getSlice with the pool.
Result<bool> BooksUserBookExist(const Context& ctx, pool::Pool& pools, std::string_view domain,
                                std::string_view user, std::string_view name) {
  auto counts = getSlice<int64_t>(ctx, "", pools, domain, kUserBookCount, {name, user});
  if (!counts) return Fail(trace::Trace(counts.error()));
  return !counts->empty() && counts->front() > 0;
}

// Runs on the caller's transaction, so it also sees books that transaction has added but not
// committed. This lets a caller check a name and then call BooksAddBookTx in one unit.
Result<bool> BooksUserBookExistTx(const Context& ctx, pgdb::Tx& tx, std::string_view user, std::string_view name) {
  auto counts = getTxSlice<int64_t>(ctx, tx, kUserBookCount, {name, user});
  if (!counts) return Fail(trace::Trace(counts.error()));
  return !counts->empty() && counts->front() > 0;
}

Result<std::pair<std::vector<types::Book>, int64_t>> BooksGetUserBooks(const Context& ctx, pool::Pool& pools,
                                                                       std::string_view domain, std::string_view user,
                                                                       int64_t id, const types::Pagination& page) {
  // Ownership is tested with a subquery instead of a join, so a book appears once however many
  // grants match. Each Arg binds its value at that point of the text, so the order of the calls
  // must follow the order of the conditions.
  gq::Frag rows(
      "select id, name from books_books where id in (select book_id from books_books_access where domain = ");
  rows.Arg(domain) << " and access_to = ";
  rows.Arg(user) << " and is_owner = true)";
  if (id != 0) {
    rows << " and id = ";
    rows.Arg(id);
  }
  if (!page.Search.empty()) {
    rows << " and name ilike ";
    rows.Arg(containsPattern(page.Search));
  }
  // The optional conditions must be in the fragment before this call, so that the page and the
  // total are taken over the same filtered set.
  auto list = queryList(ctx, pools, domain, pagedList(rows, page));
  if (!list) return Fail(trace::Trace(list.error()));
  std::vector<types::Book> books;
  books.reserve(list->first.Size());
  // Reading starts at column 1 because the paged result carries a column ahead of the ones
  // selected above. The direct queries further down start at 0.
  for (const pgdb::Row row : list->first) {
    types::Book b;
    if (auto st = readColumns(row, 1, b.Id, b.Name); !st) return Fail(trace::Trace(st.error()));
    books.push_back(std::move(b));
  }
  return std::pair{std::move(books), list->second};
}

// Sets the name only. The change time has its own statement in BooksUpdateBookUpdatedAt, so a
// rename that should count as a change needs both calls.
Status BooksUpdateBook(const Context& ctx, pool::Pool& pools, std::string_view domain, const types::Book& book) {
  auto st = ExecQuery(ctx, "", pools, domain, "update books_books set name = $1 where id = $2", {book.Name, book.Id});
  if (!st) return Fail(trace::Trace(st.error()));
  return {};
}

// Names only books_books, so removing the dependent grants, objects and data is left to the
// database schema. A new table that refers to books has to provide for this there.
Status BooksDeleteBook(const Context& ctx, pool::Pool& pools, std::string_view domain, int64_t bookId) {
  auto st = ExecQuery(ctx, "", pools, domain, "delete from books_books where id = $1", {bookId});
  if (!st) return Fail(trace::Trace(st.error()));
  return {};
}

// The existence test uses book, domain and grantee but not is_group. If "sales" already holds a
// grant as a user, adding "sales" as a group on the same domain inserts nothing, and the old
// permissions stay. Changing permissions is the job of BooksUpdateBookAccess.
Status BooksAddBookAccess(const Context& ctx, pool::Pool& pools, const types::BookAccess& grant) {
  // The values come from a select, not a values list, so that the where clause can suppress the
  // row. The casts give the bare parameters their types there.
  auto st = ExecQuery(ctx, "", pools, grant.Domain,
                      "insert into books_books_access(book_id, domain, access_to, is_owner, permissions, is_group) "
                      "select $1::bigint, $2::varchar, $3::varchar, $4::boolean, $5::varchar, $6::boolean "
                      "where not exists(select 1 from books_books_access "
                      "where book_id = $1 and domain = $2 and access_to = $3)",
                      {grant.BookId, grant.Domain, grant.AccessTo, grant.IsOwner, grant.Permissions, grant.IsGroup});
  if (!st) return Fail(trace::Trace(st.error()));
  return {};
}

// An unset isGroup adds no condition and returns both kinds; true or false narrows the list to
// groups or users. The SQL does not filter by domain, which is why each returned grant carries its
// own.
Result<std::pair<std::vector<types::BookAccess>, int64_t>> BooksGetBookAccess(
    const Context& ctx, pool::Pool& pools, std::string_view domain, int64_t bookId, std::optional<bool> isGroup,
    const types::Pagination& page) {
  gq::Frag rows(
      "select book_id, domain, access_to, is_owner, permissions, is_group from books_books_access where book_id = ");
  rows.Arg(bookId);
  if (isGroup) {
    rows << " and is_group = ";
    rows.Arg(*isGroup);
  }
  // Added whatever isGroup says, so the owner's row counts neither in the page nor in the total.
  rows << " and is_owner = false";
  if (!page.Search.empty()) {
    rows << " and access_to ilike ";
    rows.Arg(containsPattern(page.Search));
  }
  auto list = queryList(ctx, pools, domain, pagedList(rows, page));
  if (!list) return Fail(trace::Trace(list.error()));
  std::vector<types::BookAccess> grants;
  grants.reserve(list->first.Size());
  for (const pgdb::Row row : list->first) {
    types::BookAccess g;
    if (auto st = readColumns(row, 1, g.BookId, g.Domain, g.AccessTo, g.IsOwner, g.Permissions, g.IsGroup); !st) {
      return Fail(trace::Trace(st.error()));
    }
    grants.push_back(std::move(g));
  }
  return std::pair{std::move(grants), list->second};
}

// is_group is part of the key here, so a user and a group with the same name are told apart. The
// grant's domain goes to ExecQuery but is not a condition of the update.
Status BooksUpdateBookAccess(const Context& ctx, pool::Pool& pools, const types::BookAccess& grant) {
  auto st = ExecQuery(ctx, "", pools, grant.Domain,
                      "update books_books_access set permissions = $1 where book_id = $2 and access_to = $3 "
                      "and is_group = $4;",
                      {grant.Permissions, grant.BookId, grant.AccessTo, grant.IsGroup});
  if (!st) return Fail(trace::Trace(st.error()));
  return {};
}

// The kind must match as well as the name: with IsGroup false, a group grant to the same name
// stays.
Status BooksDeleteBookAccess(const Context& ctx, pool::Pool& pools, const types::BookAccess& grant) {
  auto st = ExecQuery(ctx, "", pools, grant.Domain,
                      "delete from books_books_access where book_id = $1 and access_to = $2 and is_group = $3;",
                      {grant.BookId, grant.AccessTo, grant.IsGroup});
  if (!st) return Fail(trace::Trace(st.error()));
  return {};
}

// Works in two stages: a named subquery picks one grant per book, then the main select joins the
// book, its owner and the owner's mailbox. Owner grants are not filtered out, which is how the
// user's own books get in.
Result<std::pair<std::vector<types::SharedBook>, int64_t>> BooksGetSharedBooks(
    const Context& ctx, pool::Pool& pools, std::string_view domain, std::string_view user,
    const std::vector<std::string>& groups, int64_t bookId, const types::Pagination& page) {
  // One grant per book: the one whose permission text sorts first.
  gq::Frag grants(
      "grants as (select distinct on (book_id) book_id, permissions from books_books_access where domain = ");
  // The double parenthesis keeps the user and group alternatives together. Without it, the domain
  // and book conditions would bind to one side of the "or" only.
  grants.Arg(domain) << " and ((access_to = ";
  grants.Arg(unicode::ToLower(unicode::TrimSpace(user))) << " and is_group = false)";
  // With no groups the whole alternative is left out, and only the user's direct grants count.
  if (!groups.empty()) {
    grants << " or (is_group = true and access_to = any(";
    grants.Arg(pgdb::Param::TextArray(groups)) << "))";
  }
  grants << ")";
  if (bookId != 0) {
    grants << " and book_id = ";
    grants.Arg(bookId);
  }
  // PostgreSQL requires the "distinct on" column to lead the ordering; permissions after it
  // decides which row is kept. A user holding "r" directly and "w" through a group gets "r". The
  // text ends with a comma because pagedList has to continue the "with" list after it.
  grants << " order by book_id, permissions), ";
  // The inner join on the owner grant drops a book that has no owner row. The mailbox join is a
  // left join, so a book whose owner has no mailbox stays and is reported as 'deleted'; an
  // archived mailbox gives 'archived', and any other gives an empty status.
  gq::Frag rows(
      "select books.id, books.name, books.updated_at, o.access_to as owner, g.permissions, "
      "(case when m.email is null then 'deleted' else "
      "(case when m.archived = true then 'archived' else '' end) end) as owner_status "
      "from grants g join books_books books on books.id = g.book_id "
      "join books_books_access o on o.book_id = books.id and o.is_owner = true "
      "left join mailboxes m on m.email = o.access_to");
  // Starts with "where", not "and", because the select above has no condition of its own yet.
  if (!page.Search.empty()) {
    rows << " where books.name ilike ";
    rows.Arg(containsPattern(page.Search));
  }
  auto list = queryList(ctx, pools, domain, pagedList(rows, page, grants));
  if (!list) return Fail(trace::Trace(list.error()));
  std::vector<types::SharedBook> books;
  books.reserve(list->first.Size());
  for (const pgdb::Row row : list->first) {
    types::SharedBook b;
    if (auto st = readColumns(row, 1, b.Id, b.Name, b.UpdatedAt, b.Owner, b.Permissions, b.OwnerStatus); !st) {
      return Fail(trace::Trace(st.error()));
    }
    books.push_back(std::move(b));
  }
  return std::pair{std::move(books), list->second};
}

// Writes the time the caller set in book.UpdatedAt, not the database clock, so the caller must
// fill it in first.
Status BooksUpdateBookUpdatedAt(const Context& ctx, pool::Pool& pools, std::string_view domain,
                                const types::Book& book) {
  auto st = ExecQuery(ctx, "", pools, domain, "update books_books set updated_at = $1 where id = $2",
                      {timeParam(book.UpdatedAt), book.Id});
  if (!st) return Fail(trace::Trace(st.error()));
  return {};
}

Status BooksAddBookObjectData(const Context& ctx, pool::Pool& pools, std::string_view /*user*/,
                              std::string_view domain, types::BookObjectWithData& object) {
  // The new id is held here until the transaction has succeeded, so a failed call leaves object.Id
  // as it was.
  int64_t id = 0;
  auto st = inMainTx(ctx, pools, domain, [&](pgdb::Tx& tx) -> Status {
    auto newID = insertReturningID(ctx, tx,
                                   "insert into books_objects(uid, updated_at, book_id) values($1, $2, $3) returning id;",
                                   {object.Uid, timeParam(object.UpdatedAt), object.BookId});
    if (!newID) return Fail(trace::Trace(newID.error()));
    id = *newID;
    // The data row refers to the object by the id just returned, so this insert has to come
    // second.
    auto r = tx.Exec(ctx, "insert into books_objects_data (object_id, data) values($1, $2)", {id, object.Data});
    if (!r) return Fail(trace::Trace(r.error()));
    return {};
  });
  if (!st) return Fail(trace::Trace(st.error()));
  object.Id = id;
  return {};
}

// Runs as one plain statement with no paging and no "order by", so callers must not rely on the
// order of the objects. The change time is read, which lets a caller compare objects without
// loading their data.
Result<std::vector<types::BookObject>> BooksGetBookObjects(const Context& ctx, pool::Pool& pools,
                                                           std::string_view domain, const types::Book& book,
                                                           std::string_view uid) {
  gq::Stmt statement("select id, uid, updated_at, book_id from books_objects where book_id = ");
  statement.Arg(book.Id);
  if (!uid.empty()) {
    statement << " and uid = ";
    statement.Arg(uid);
  }
  // The connection is fetched only after the statement is complete, and a failure to get one is
  // returned before anything is run.
  auto conn = pools.Get(ctx, domain, "");
  if (!conn) return Fail(trace::Trace(conn.error()));
  auto rows = (*conn)->Query(ctx, statement.Text(), statement.Params());
  if (!rows) return Fail(trace::Trace(rows.error()));
  std::vector<types::BookObject> objects;
  objects.reserve(rows->Size());
  for (const pgdb::Row row : *rows) {
    types::BookObject o;
    if (auto st = readColumns(row, 0, o.Id, o.Uid, o.UpdatedAt, o.BookId); !st) return Fail(trace::Trace(st.error()));
    objects.push_back(std::move(o));
  }
  return objects;
}

Result<std::optional<types::BookObjectWithData>> BooksGetBookObjectData(const Context& ctx, pool::Pool& pools,
                                                                        std::string_view domain, int64_t bookId,
                                                                        std::string_view uid) {
  auto conn = pools.Get(ctx, domain, "");
  if (!conn) return Fail(trace::Trace(conn.error()));
  auto rows = (*conn)->Query(ctx,
                             "select o.id, o.uid, o.updated_at, o.book_id, d.data from books_objects o "
                             "join books_objects_data d on d.object_id = o.id "
                             "where o.book_id = $1 and o.uid = $2 limit 1",
                             {bookId, uid});
  if (!rows) return Fail(trace::Trace(rows.error()));
  // No match is a normal result, not an error. The inner join means an object without a data row
  // also ends here.
  if (rows->Empty()) return std::optional<types::BookObjectWithData>();
  types::BookObjectWithData o;
  if (auto st = readColumns((*rows)[0], 0, o.Id, o.Uid, o.UpdatedAt, o.BookId, o.Data); !st) {
    return Fail(trace::Trace(st.error()));
  }
  return std::optional<types::BookObjectWithData>(std::move(o));
}

// Both updates go by object.Id alone; Uid and BookId are not written, so this cannot rename an
// object or move it to another book. The shared transaction keeps new data from being stored with
// the old change time.
Status BooksUpdateBookObjectData(const Context& ctx, pool::Pool& pools, std::string_view /*user*/,
                                 std::string_view domain, const types::BookObjectWithData& object) {
  auto st = inMainTx(ctx, pools, domain, [&](pgdb::Tx& tx) -> Status {
    auto r = tx.Exec(ctx, "update books_objects_data set data = $1 where object_id = $2", {object.Data, object.Id});
    if (!r) return Fail(trace::Trace(r.error()));
    r = tx.Exec(ctx, "update books_objects set updated_at = $1  where id = $2;",
                {timeParam(object.UpdatedAt), object.Id});
    if (!r) return Fail(trace::Trace(r.error()));
    return {};
  });
  if (!st) return Fail(trace::Trace(st.error()));
  return {};
}

// Deletes by object id without checking the book, so the caller must have found the id in the
// right book. As with BooksDeleteBook, the data row is left to the schema.
Status BooksDeleteBookObject(const Context& ctx, pool::Pool& pools, std::string_view domain, int64_t objectId) {
  auto st = ExecQuery(ctx, "", pools, domain, "delete from books_objects where id = $1;", {objectId});
  if (!st) return Fail(trace::Trace(st.error()));
  return {};
}

// The subquery finds the books by their owner grant, and the outer is_owner condition spares that
// same grant. If the user owns books 7 and 9, the other grants on both go, while grants the user
// holds on other people's books stay.
Status DeleteAllSharedAccessForUserBooks(const Context& ctx, pool::Pool& pools, std::string_view domain,
                                         std::string_view user) {
  auto st = ExecQuery(ctx, "", pools, domain,
                      "delete from books_books_access where book_id in (select book_id from books_books_access "
                      "where access_to = $1 and is_owner = true) and is_owner = false;",
                      {user});
  if (!st) return Fail(trace::Trace(st.error()));
  return {};
}

}  // namespace vesk::plugins::mailstorage::pgsql2::sql
