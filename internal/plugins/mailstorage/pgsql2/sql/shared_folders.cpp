/*
 * Keeps shared folders and their grants in shared_folder_access, where a row holds a domain, a
 * creator, a folder name and a grantee. A row with both group_access and email_access empty stands
 * for the folder itself; a row with either filled is a grant. Creating and deleting a folder also
 * change the folder table under migrate::kSharedFolderPrefix, in the same transaction as the
 * access rows. The Adm functions list and edit folders, while GetSharedFoldersACL and
 * HasSharedFolderAccess work out what one user and their groups can reach. The pool is asked with
 * an empty prefix, since these tables belong to no single mailbox.
 */
#include "internal/plugins/mailstorage/pgsql2/sql/shared_folders.hpp"

#include <unordered_map>

#include "internal/common/dbi/gq/gq.hpp"
#include "internal/common/helpers/imap_utf7.hpp"
#include "internal/common/journal/journal.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/pgsql2/migrate/migrate.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/exec_query.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/folders.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/get_slice.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/list_query.hpp"

namespace vesk::plugins::mailstorage::pgsql2::sql {

namespace gq = common::dbi::gq;
namespace pgdb = common::pgdb;
namespace trace = common::trace;

const Error ErrSharedFolderNameUsed = NewError("shared folder name is used by another domain");
const Error ErrNoGrantee = NewError("neither group nor email given");

namespace {

// The creator of the folder's rows; empty when the domain has none.
Result<std::vector<std::string>> folderCreator(const Context& ctx, pool::Pool& pools, std::string_view domain,
                                               std::string_view name) {
  // Grants are stored with the creator already on record, so any one row of the folder is enough
  // to learn it.
  return getSlice<std::string>(ctx, "", pools, domain,
                               "select creator from shared_folder_access where domain = $1 and name = $2 limit 1;",
                               {domain, name});
}

// The modified UTF-7 form of a search text as it appears inside a stored name: without the
// shift characters that open and close the encoded run. A text that is nothing but shift
// characters ("&", "-") is searched as given: an empty pattern would match every name.
std::string utf7SearchText(std::string_view search) {
  // Stored names are in modified UTF-7, so the search text has to take the same form to match.
  // "日本語" encodes to "&ZeVnLIqe-" and is searched as "ZeVnLIqe", which also matches when the
  // characters sit inside a longer encoded run, where no "&" or "-" stands next to them.
  std::string text = common::helpers::ToImap4Utf7(search);
  const size_t first = text.find_first_not_of('&');
  if (first == std::string::npos) return std::string(search);
  text.erase(0, first);
  // When only dashes are left, find_last_not_of returns npos and adding 1 wraps to 0, so the whole
  // text is erased. A search for "&" goes that way: it encodes to "&-", becomes "-", then empty,
  // and the original "&" is used.
  text.erase(text.find_last_not_of('-') + 1);
  if (text.empty()) return std::string(search);
  return text;
}

// " or group_access in ($n, ...)" with one placeholder per group, or nothing without groups.
gq::Frag groupGrants(std::span<const std::string> groups) {
  // The text starts with " or", so it has to be spliced after another condition and inside that
  // condition's parentheses. Without groups it must vanish altogether, because "in ()" is a syntax
  // error in PostgreSQL.
  gq::Frag f;
  if (groups.empty()) return f;
  f << " or group_access in (";
  for (size_t i = 0; i < groups.size(); ++i) {
    if (i > 0) f << ", ";
    f.Arg(groups[i]);
  }
  f << ")";
  return f;
}

}  // namespace

Result<std::pair<std::vector<types::SharedFolderMeta>, int64_t>> AdmGetSharedFoldersNamesWithOwners(
    const Context& ctx, pool::Pool& pools, std::string_view domain, std::string_view creator, bool isUser,
    const types::Pagination& page) {
  // The left join keeps folders whose creator has no mailbox row; those get the status 'deleted'.
  // The creator 'admin' is exempt: with no mailbox, m.archived is null, the inner case falls to
  // its else branch and the status is empty.
  gq::Frag rows(
      "select s.domain, creator, name, "
      "(case when (m.email is null and not creator = 'admin') then 'deleted' else "
      "(case when m.archived = true then 'archived' else '' end) end) as status "
      "from shared_folder_access s left join mailboxes m on creator = m.email where ");
  if (isUser) {
    rows << "creator = ";
    rows.Arg(creator) << " and ";
  }
  // Only the folder's own row is listed, so a folder with ten grants still appears once and counts
  // once in the total.
  rows << "group_access = '' and email_access = ''";
  if (!page.Search.empty()) {
    // The name is stored encoded and the creator is not, so each gets its own form of the search
    // text. The parentheses keep the "or" from bypassing the domain and creator conditions.
    rows << " and (name ilike ";
    rows.Arg(containsPattern(utf7SearchText(page.Search))) << " or creator ilike ";
    rows.Arg(containsPattern(page.Search)) << ")";
  }
  rows << " and s.domain = ";
  rows.Arg(domain);

  auto conn = pools.Get(ctx, domain, "");
  if (!conn) return Fail(trace::Trace(conn.error()));
  const gq::Stmt list = pagedList(rows, page);
  auto result = (*conn)->Query(ctx, list.Text(), list.Params());
  if (!result) return Fail(trace::Trace(result.error()));
  auto total = listTotal(*result);
  if (!total) return Fail(trace::Trace(total.error()));
  std::vector<types::SharedFolderMeta> folders;
  folders.reserve(result->Size());
  for (const pgdb::Row row : *result) {
    types::SharedFolderMeta f;
    // pagedList puts a column of its own in front of the selected ones, so domain is at index 1,
    // not 0.
    if (auto st = readColumns(row, 1, f.Domain, f.Creator, f.Name, f.CreatorStatus); !st) {
      return Fail(trace::Trace(st.error()));
    }
    // Name keeps the stored form, which the other functions compare against; CName is the decoded
    // text.
    f.CName = common::helpers::FromImap4Utf7(f.Name);
    folders.push_back(std::move(f));
  }
  return std::pair{std::move(folders), *total};
}

// Adds a folder row or a grant inside the caller's transaction. A repeated call inserts nothing
// and still succeeds. The creator is not part of the duplicate check, so a second creator for the
// same folder and grantee does not add another row.
Status admAddSharedFolderAccessTx(const Context& ctx, pgdb::Tx& tx, std::string_view domain, std::string_view creator,
                                  std::string_view name, std::string_view groupAccess, std::string_view emailAccess) {
  // The casts give the parameters their types, since a bare select list offers PostgreSQL no
  // column to infer them from.
  auto r = tx.Exec(ctx,
                   "insert into shared_folder_access(domain, creator, name, group_access, email_access) "
                   "select $1::varchar, $2::varchar, $3::text, $4::text, $5::text "
                   "where not exists(select 1 from shared_folder_access "
                   "where domain = $1 and name = $3 and group_access = $4 and email_access = $5)",
                   {domain, creator, name, groupAccess, emailAccess});
  if (!r) return Fail(trace::Trace(r.error()));
  return {};
}

Status AdmCreateSharedFolder(const Context& ctx, pool::Pool& pools, std::string_view domain, std::string_view creator,
                             std::string_view name) {
  auto conn = pools.Get(ctx, domain, "");
  if (!conn) return Fail(trace::Trace(conn.error()));
  auto st = pgdb::InTx(ctx, **conn, [&](pgdb::Tx& tx) -> Status {
    // Folder rows under the shared prefix are found by name alone, with no domain, so a name that
    // another domain holds is refused before anything is written.
    auto other = tx.Query(ctx, "select 1 from shared_folder_access where name = $1 and domain != $2 limit 1",
                          {name, domain});
    if (!other) return Fail(trace::Trace(other.error()));
    if (!other->Empty()) return Fail(trace::Trace(ErrSharedFolderNameUsed));
    // Two empty grantees make this the folder's own row. It shares the transaction with the folder
    // added next, so neither appears without the other.
    if (auto st = admAddSharedFolderAccessTx(ctx, tx, domain, creator, name, "", ""); !st) {
      return Fail(trace::Trace(st.error()));
    }
    if (auto st = addFolderTx(ctx, tx, migrate::kSharedFolderPrefix, name, false); !st) return Fail(trace::Trace(st.error()));
    return {};
  });
  if (!st) return Fail(trace::Trace(st.error()));
  return {};
}

Status AdmDeleteSharedFolder(const Context& ctx, pool::Pool& pools, std::string_view domain, std::string_view name) {
  auto folders = migrate::MboxTable(migrate::kSharedFolderPrefix, "folder");
  if (!folders) return Fail(trace::Trace(folders.error()));
  // Another domain's folder of the same name is this very row: it stays while that domain has it.
  gq::Stmt del("delete from ");
  del << *folders << " where name = ";
  del.Arg(name) << " and not exists(select 1 from shared_folder_access where name = ";
  del.Arg(name) << " and domain != ";
  del.Arg(domain) << ");";
  auto conn = pools.Get(ctx, domain, "");
  if (!conn) return Fail(trace::Trace(conn.error()));
  auto st = pgdb::InTx(ctx, **conn, [&](pgdb::Tx& tx) -> Status {
    auto r = tx.Exec(ctx, del.Text(), del.Params());
    if (!r) return Fail(trace::Trace(r.error()));
    // Takes the folder's own row and all its grants in this domain. The delete above looks only at
    // other domains' rows, so its result does not depend on these.
    r = tx.Exec(ctx, "delete from shared_folder_access where domain = $1 and name = $2;", {domain, name});
    if (!r) return Fail(trace::Trace(r.error()));
    return {};
  });
  if (!st) return Fail(trace::Trace(st.error()));
  return {};
}

Status AdmAddSharedFolderAccess(const Context& ctx, pool::Pool& pools, std::string_view domain,
                                std::string_view creator, std::string_view name, std::string_view group,
                                std::string_view email) {
  // Granting on a name that has no rows in the domain creates the folder first, with the given
  // creator. If group and email are both empty, the insert below finds the folder's own row
  // already there and adds nothing.
  auto creators = folderCreator(ctx, pools, domain, name);
  if (!creators) return Fail(trace::Trace(creators.error()));
  std::string owner(creator);
  if (creators->empty()) {
    if (auto st = AdmCreateSharedFolder(ctx, pools, domain, creator, name); !st) return Fail(trace::Trace(st.error()));
  } else {
    // The creator on record replaces the argument. AdmDeleteSharedFolderAccess matches on that
    // creator, so a grant stored under a different one would not be found there.
    owner = creators->front();
  }
  auto conn = pools.Get(ctx, domain, "");
  if (!conn) return Fail(trace::Trace(conn.error()));
  auto st = pgdb::InTx(ctx, **conn, [&](pgdb::Tx& tx) -> Status {
    if (auto st = admAddSharedFolderAccessTx(ctx, tx, domain, owner, name, group, email); !st) {
      return Fail(trace::Trace(st.error()));
    }
    return {};
  });
  if (!st) return Fail(trace::Trace(st.error()));
  return {};
}

Status AdmDeleteSharedFolderAccess(const Context& ctx, pool::Pool& pools, std::string_view domain,
                                   std::string_view name, std::string_view group, std::string_view email) {
  // With both empty, the delete below would match the folder's own row and take away its owner
  // instead of a grant.
  if (group.empty() && email.empty()) return Fail(trace::Trace(ErrNoGrantee));
  auto creators = folderCreator(ctx, pools, domain, name);
  if (!creators) return Fail(trace::Trace(creators.error()));
  // No rows for the name means there is no grant to remove, which counts as success.
  if (creators->empty()) return {};
  // Both grantee columns must match exactly. A row stored for group "team" alone is removed by
  // ("team", ""), but not by a call that also names an email.
  auto st = ExecQuery(ctx, "", pools, domain,
                      "delete from shared_folder_access where domain = $1 and creator = $2 and name = $3 "
                      "and group_access = $4 and email_access = $5;",
                      {domain, creators->front(), name, group, email});
  if (!st) return Fail(trace::Trace(st.error()));
  return {};
}

Status AdmDeleteAllSharedFolderAccesses(const Context& ctx, pool::Pool& pools, std::string_view domain,
                                        std::string_view name) {
  // The row with both columns empty is left out of the delete, so the folder and its owner remain
  // and new grants can be added.
  auto st = ExecQuery(ctx, "", pools, domain,
                      "delete from shared_folder_access where domain = $1 and name = $2 "
                      "and (group_access != '' or email_access != '');",
                      {domain, name});
  if (!st) return Fail(trace::Trace(st.error()));
  return {};
}

// A grant counts as well as the folder's own row. A failed query also gives false, with a DEBUG
// line as its only trace, so false does not prove that the folder is absent.
bool AdmSharedFolderExists(const Context& ctx, pool::Pool& pools, std::string_view domain, std::string_view name) {
  auto counts = getSlice<int64_t>(
      ctx, "", pools, domain, "select coalesce(count(1), 0) from shared_folder_access where domain = $1 and name = $2;",
      {domain, name});
  if (!counts) {
    common::journal::Debug(trace::Trace(counts.error()));
    return false;
  }
  return !counts->empty() && counts->front() > 0;
}

Result<std::pair<std::optional<types::SharedFolderMeta>, int64_t>> AdmGetSharedFolder(
    const Context& ctx, pool::Pool& pools, std::string_view domain, std::string_view name, std::string_view creator,
    bool isUser, bool groups, const types::Pagination& page) {
  auto conn = pools.Get(ctx, domain, "");
  if (!conn) return Fail(trace::Trace(conn.error()));

  // This filter is spliced into both queries below, so the grantees listed belong to the same
  // folder, and under the same creator limit, as the row that was found.
  gq::Frag folderRow(" where domain = ");
  folderRow.Arg(domain) << " and name = ";
  folderRow.Arg(name);
  if (isUser) {
    folderRow << " and creator = ";
    folderRow.Arg(creator);
  }
  gq::Stmt ownerQuery("select domain, creator, name from shared_folder_access");
  ownerQuery << folderRow << " and email_access = '' and group_access = ''";
  auto owner = (*conn)->Query(ctx, ownerQuery.Text(), ownerQuery.Params());
  if (!owner) return Fail(trace::Trace(owner.error()));
  // An unknown folder is no error: the caller gets an empty optional and a total of 0. With isUser
  // set, a folder of another creator gives the same answer.
  if (owner->Empty()) return std::pair{std::optional<types::SharedFolderMeta>(), int64_t{0}};
  types::SharedFolderMeta folder;
  if (auto st = readColumns((*owner)[0], 0, folder.Domain, folder.Creator, folder.Name); !st) {
    return Fail(trace::Trace(st.error()));
  }

  // A column name cannot be bound, so it is picked from two fixed literals. The flag decides which
  // kind of grant is filtered, searched, counted and returned; the other list in the result stays
  // empty.
  const gq::Lit column = groups ? gq::Lit("group_access") : gq::Lit("email_access");
  gq::Frag rows("select domain, creator, name, ");
  rows << column << " from shared_folder_access" << folderRow << " and " << column << " != ''";
  if (!page.Search.empty()) {
    rows << " and " << column << " ilike ";
    rows.Arg(containsPattern(page.Search));
  }
  const gq::Stmt list = pagedList(rows, page);
  auto result = (*conn)->Query(ctx, list.Text(), list.Params());
  if (!result) return Fail(trace::Trace(result.error()));
  auto total = listTotal(*result);
  if (!total) return Fail(trace::Trace(total.error()));
  auto& grantees = groups ? folder.Groups : folder.Emails;
  for (const pgdb::Row row : *result) {
    // The fourth selected column is at index 4, because pagedList's own column takes index 0.
    auto v = row.At<std::string>(4);
    if (!v) return Fail(trace::Trace(v.error()));
    if (!v->empty()) grantees.push_back(std::move(*v));
  }
  return std::pair{std::optional<types::SharedFolderMeta>(std::move(folder)), *total};
}

Result<std::vector<types::SharedFolderMeta>> GetSharedFoldersACL(const Context& ctx, pool::Pool& pools,
                                                                 std::string_view domain, std::string_view email,
                                                                 std::span<const std::string> groups) {
  gq::Stmt s("select domain, creator, name, group_access, email_access from shared_folder_access\nwhere domain = ");
  // The creator is stored on grant rows too, so the owner gets every row of the folder and sees
  // all its grants. Anyone else gets only the rows that name their email or one of their groups,
  // and so sees just those grants.
  s.Arg(domain) << " and (creator = ";
  s.Arg(email) << " or email_access = ";
  s.Arg(email) << groupGrants(groups) << ");";
  auto conn = pools.Get(ctx, domain, "");
  if (!conn) return Fail(trace::Trace(conn.error()));
  auto rows = (*conn)->Query(ctx, s.Text(), s.Params());
  if (!rows) return Fail(trace::Trace(rows.error()));
  std::vector<types::SharedFolderMeta> folders;
  // Maps a stored name to its index in folders. Indexes stay valid when the vector grows, while
  // pointers to its elements would not.
  std::unordered_map<std::string, size_t> byName;
  for (const pgdb::Row row : *rows) {
    types::SharedFolderMeta r;
    std::string group;
    std::string address;
    if (auto st = readColumns(row, 0, r.Domain, r.Creator, r.Name, group, address); !st) {
      return Fail(trace::Trace(st.error()));
    }
    // folders.size() is the index a new folder is about to take. Rows (x, "team"), (x, "ops") and
    // (y, "team") put x at 0 with two groups and y at 1; the second row finds x already present
    // and only adds its group.
    auto [at, added] = byName.try_emplace(r.Name, folders.size());
    if (added) {
      r.CName = common::helpers::FromImap4Utf7(r.Name);
      folders.push_back(std::move(r));
    }
    auto& folder = folders[at->second];
    // The folder's own row has both grantees empty and adds nothing, but it still puts the folder
    // in the list, so an owner sees a folder that has no grants.
    if (!group.empty()) folder.Groups.push_back(std::move(group));
    if (!address.empty()) folder.Emails.push_back(std::move(address));
  }
  return folders;
}

// Uses the same owner, email and group conditions as GetSharedFoldersACL, limited to one folder
// name. One matching row is enough, and an unknown folder gives false without an error.
Result<bool> HasSharedFolderAccess(const Context& ctx, pool::Pool& pools, std::string_view domain,
                                   std::string_view email, std::string_view name,
                                   std::span<const std::string> groups) {
  gq::Stmt s("select coalesce(count(1), 0) from shared_folder_access where domain = ");
  s.Arg(domain) << " and name = ";
  s.Arg(name) << " and (creator = ";
  s.Arg(email) << " or email_access = ";
  s.Arg(email) << groupGrants(groups) << ");";
  auto counts = getSlice<int64_t>(ctx, "", pools, domain, s);
  if (!counts) return Fail(trace::Trace(counts.error()));
  return !counts->empty() && counts->front() > 0;
}

Result<std::string> AdmGetSharedFolderOwner(const Context& ctx, pool::Pool& pools, std::string_view domain,
                                            std::string_view name) {
  // Reads only the folder's own row, unlike folderCreator, which accepts a grant row as well. A
  // folder without that row gives an empty string, not an error, so callers have to test for it.
  auto creators = getSlice<std::string>(ctx, "", pools, domain,
                                        "select creator from shared_folder_access where domain = $1 and name = $2 "
                                        "and group_access = '' and email_access = ''",
                                        {domain, name});
  if (!creators) return Fail(trace::Trace(creators.error()));
  if (creators->empty()) return std::string();
  return creators->front();
}

}  // namespace vesk::plugins::mailstorage::pgsql2::sql
