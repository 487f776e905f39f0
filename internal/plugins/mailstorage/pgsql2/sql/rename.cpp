/*
 * Moves one mailbox, or all mailboxes of a domain, to new addresses by renaming the database
 * objects that carry the mailbox prefix and rewriting the general tables. The object names are
 * first read into a renameData, which renameUserTables then applies. Objects on the main database
 * are renamed inside the main transaction; those on another storage database are committed there
 * beforehand and noted in a list. If the main transaction fails, renameBack walks that list and
 * restores the old names, since one transaction cannot span two databases.
 */
#include "internal/plugins/mailstorage/pgsql2/sql/rename.hpp"

#include <cstdio>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/common/journal/journal.hpp"
#include "internal/common/pgdb/errors.hpp"
#include "internal/common/pgdb/ident.hpp"
#include "internal/common/pgdb/pool.hpp"
#include "internal/common/pgdb/tx.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/common/util/tools/tools.hpp"
#include "internal/plugins/mailstorage/pgsql2/migrate/migrate.hpp"
#include "internal/plugins/mailstorage/pgsql2/migrate/state_cache.hpp"
#include "internal/plugins/mailstorage/pgsql2/tools/tools.hpp"

namespace vesk::plugins::mailstorage::pgsql2::sql {

namespace journal = common::journal;
namespace pgdb = common::pgdb;
namespace trace = common::trace;

// Returned by RenameMailbox before it changes anything, when objects under the new prefix are
// already there.
const Error ErrRenameArtefacts = NewError("Artefacts from previous rename detected");

namespace {

// A mailbox's prefix: 40 lower-case hexadecimal digits (not the shared folders' prefix).
Status checkMailboxPrefix(std::string_view prefix) {
  // Hexadecimal digits contain neither an ilike wildcard nor a quote, so a prefix that passes can
  // go into a catalogue pattern and be replaced inside routine text as it stands.
  if (prefix == migrate::kSharedFolderPrefix || !migrate::ValidPrefix(prefix)) {
    return Fail(trace::Trace(migrate::ErrBadPrefix));
  }
  return {};
}

// Every occurrence of `from` in `text` replaced by `to`.
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
  // The search goes on behind each match in the source text, so a replacement that itself contains
  // `from` is not replaced again. `from` must not be empty, or the position would never advance.
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (true) {
    const size_t at = text.find(from, pos);
    if (at == std::string_view::npos) break;
    out.append(text.substr(pos, at - pos)).append(to);
    pos = at + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

// ASCII characters that can continue an unquoted PostgreSQL identifier, the dollar sign included.
// quoteBareName uses this to find where a name ends, and regexEscape to tell which characters need
// no backslash.
bool identChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

// The definition with every bare occurrence of `name` (not inside double quotes already, not part
// of a longer identifier) put in double quotes: a name that begins with a digit must be quoted,
// and the server prints a name that needs no quotes without them.
std::string quoteBareName(std::string_view def, std::string_view name) {
  // One quoted occurrence anywhere returns the whole definition unchanged, which also keeps a
  // second call from adding quotes again.
  if (def.find(fmt::format("\"{}\"", name)) != std::string_view::npos) return std::string(def);
  std::string out;
  size_t pos = 0;
  while (true) {
    const size_t at = def.find(name, pos);
    if (at == std::string_view::npos) break;
    const size_t end = at + name.size();
    // Both neighbours are checked. For the name 1a_f, the text "public.1a_f(" has a dot and a
    // parenthesis around it and gets quotes, while in "1a_f2" the trailing 2 makes it part of a
    // longer identifier and it is copied as is.
    const bool bare = (at == 0 || (!identChar(def[at - 1]) && def[at - 1] != '"')) &&
                      (end == def.size() || (!identChar(def[end]) && def[end] != '"'));
    out.append(def.substr(pos, at - pos));
    if (bare) {
      out.append("\"").append(name).append("\"");
    } else {
      out.append(name);
    }
    pos = end;
  }
  out.append(def.substr(pos));
  return out;
}

// The catalogue pattern of a prefix's objects: the prefix, an underscore, anything.
std::string prefixPattern(std::string_view prefix) { return fmt::format("{}\\_%", prefix); }

Result<std::vector<std::string>> readNames(const Context& ctx, pgdb::Querier& q, std::string_view sql,
                                           std::string_view prefix) {
  // The underscore in the bound pattern is escaped because a plain one would match any single
  // character after the prefix.
  auto rows = q.Query(ctx, sql, {prefixPattern(prefix)});
  if (!rows) return Fail(trace::Trace(rows.error()));
  std::vector<std::string> out;
  for (const auto row : *rows) {
    auto v = row.At<std::string>(0);
    if (!v) return Fail(trace::Trace(v.error()));
    out.push_back(std::move(*v));
  }
  return out;
}

// The first column becomes the map key and has to be unique within one read, as emplace keeps the
// first row and ignores a later one with the same key.
Result<std::map<std::string, std::string>> readPairs(const Context& ctx, pgdb::Querier& q, std::string_view sql,
                                                     std::string_view prefix) {
  auto rows = q.Query(ctx, sql, {prefixPattern(prefix)});
  if (!rows) return Fail(trace::Trace(rows.error()));
  std::map<std::string, std::string> out;
  for (const auto row : *rows) {
    auto k = row.At<std::string>(0);
    if (!k) return Fail(trace::Trace(k.error()));
    auto v = row.At<std::string>(1);
    if (!v) return Fail(trace::Trace(v.error()));
    out.emplace(std::move(*k), std::move(*v));
  }
  return out;
}

// Every read is limited to the current schema, so that another schema's objects of the same
// names (another installation sharing the database) are neither read nor renamed.
constexpr std::string_view kTablesSQL =
    "select table_name::text from information_schema.tables "
    "where table_type = 'BASE TABLE' and table_schema = current_schema() and table_name::text ilike $1";
constexpr std::string_view kIndexesSQL =
    "select indexname::text from pg_indexes where schemaname = current_schema() and indexname::text ilike $1";
// The braces take the routine kind, 'f' or 'p', from readRenameData. The filter on prokind matters
// because pg_get_functiondef raises an error for an aggregate function.
constexpr std::string_view kRoutinesSQL =
    "select p.proname::text, pg_get_functiondef(p.oid) from pg_proc p "
    "join pg_namespace n on n.oid = p.pronamespace "
    "where n.nspname = current_schema() and p.prokind = '{}' and p.proname::text ilike $1";
// Selected by the name of the table, not of the constraint, so a constraint without the prefix in
// its own name is read too; renameUserTables skips it later.
constexpr std::string_view kConstraintsSQL =
    "select con.conname::text, rel.relname::text from pg_catalog.pg_constraint con "
    "join pg_catalog.pg_class rel on rel.oid = con.conrelid "
    "join pg_catalog.pg_namespace nsp on nsp.oid = rel.relnamespace "
    "where nsp.nspname = current_schema() and rel.relname::text ilike $1";

// Identifiers cannot be bound as parameters in such statements, so each is quoted and written into
// the text. An empty `c` means that the format has two placeholders instead of three; a format
// that asks for more names than it gets makes fmt throw.
Status execName(const Context& ctx, pgdb::Querier& tx, std::string_view format, std::string_view a,
                std::string_view b, std::string_view c = {}) {
  auto qa = pgdb::QuoteIdentifier(a);
  if (!qa) return Fail(trace::Trace(qa.error()));
  auto qb = pgdb::QuoteIdentifier(b);
  if (!qb) return Fail(trace::Trace(qb.error()));
  std::string sql;
  if (c.empty()) {
    sql = fmt::format(fmt::runtime(format), *qa, *qb);
  } else {
    auto qc = pgdb::QuoteIdentifier(c);
    if (!qc) return Fail(trace::Trace(qc.error()));
    sql = fmt::format(fmt::runtime(format), *qa, *qb, *qc);
  }
  if (auto r = tx.Exec(ctx, sql); !r) return Fail(trace::Trace(r.error()));
  return {};
}

// Renames the routine and re-creates it from its definition rewritten for the new prefix.
Status renameRoutine(const Context& ctx, pgdb::Querier& tx, std::string_view kind, std::string_view name,
                     const std::string& def, std::string_view oldPrefix, std::string_view newPrefix,
                     bool printFailed) {
  // Two steps are needed. The alter moves the existing routine to its new name, and running the
  // definition then replaces the body, which still refers to objects by the old prefix. Without
  // the alter, the second step would create a new routine and leave the old one in place.
  const std::string newName = replaceAll(name, oldPrefix, newPrefix);
  if (newName != name) {
    // The doubled braces survive this first formatting as single ones: it yields "alter function
    // {} rename to {}", which execName fills with the quoted names.
    if (auto st = execName(ctx, tx, fmt::format("alter {} {{}} rename to {{}}", kind), name, newName); !st) {
      return Fail(trace::Trace(st.error()));
    }
  }
  // The prefix is replaced before the quoting, because quoteBareName looks for the new name.
  const std::string text = quoteBareName(replaceAll(def, oldPrefix, newPrefix), newName);
  if (auto r = tx.Exec(ctx, text); !r) {
    if (printFailed) {
      std::fputs((text + "\n").c_str(), stdout);
      std::fflush(stdout);
    }
    return Fail(trace::Trace(r.error()));
  }
  return {};
}

// The routine maps are printed as pairs of name and definition, so the debug line can grow long.
std::string describe(const renameData& d) {
  return fmt::format("{{[{}] [{}] map[{}] map[{}] map[{}]}}", fmt::join(d.TablesToRename, " "),
                     fmt::join(d.IndexesToRename, " "), fmt::join(d.FunctionsToRename, " "),
                     fmt::join(d.ProceduresToRename, " "), fmt::join(d.ConstraintsToRename, " "));
}

// A mailbox renamed on a storage database other than the main one, committed there.
struct renamedElsewhere {
  // The strings are owned copies, since RenameDomain computes the new prefix inside its loop and
  // the entry outlives that pass. The shared pointer keeps the pool alive until a possible rename
  // back. `data` holds the names as they were before the rename.
  std::shared_ptr<pgdb::Pool> pool;
  std::string oldPrefix;
  std::string newPrefix;
  renameData data;
};

// One transaction for one mailbox: its objects are renamed together or not at all. Swapping the
// two prefixes, with data to match, undoes an earlier call.
Status renameOn(const Context& ctx, pgdb::Pool& pool, std::string_view oldPrefix, std::string_view newPrefix,
                const renameData& data) {
  if (auto st = pgdb::InTx(ctx, pool,
                           [&](pgdb::Tx& tx) { return renameUserTables(ctx, tx, oldPrefix, newPrefix, data); });
      !st) {
    return Fail(trace::Trace(st.error()));
  }
  return {};
}

// Puts the objects renamed elsewhere back under their old prefixes, newest first, after the main
// transaction failed with `cause`. A failure is a DEBUG line with both errors; the rest go on.
void renameBack(const Context& ctx, const std::vector<renamedElsewhere>& done, const Error& cause) {
  for (auto it = done.rbegin(); it != done.rend(); ++it) {
    // The entry was recorded with the old names, but the objects now bear the new ones, so the
    // data is translated before the rename runs with the prefixes exchanged.
    const renameData now = renamedData(it->data, it->oldPrefix, it->newPrefix);
    if (auto st = renameOn(ctx, *it->pool, it->newPrefix, it->oldPrefix, now); !st) {
      journal::Debug(trace::Trace(trace::Errorf("rename back of {} to {} failed: {}; after: {}", it->newPrefix,
                                                it->oldPrefix, st.error().Message(), cause.Message())));
    }
  }
}

// The part of `column` after its last "@" equals the old domain ($2), letter case ignored.
std::string domainMatch(std::string_view column) {
  return fmt::format("lower(substring({} from '@([^@]*)$')) = lower($2::text)", column);
}

// `column` with the part after its last "@" replaced by the new domain ($1) where it matches.
std::string domainRewrite(std::string_view column) {
  // The greedy group keeps everything up to and including the last "@", and the new domain is
  // appended. A value of another domain passes through the else branch unchanged, so this can be
  // applied to every row that the statement touches.
  return fmt::format("case when {0} then substring({1} from '^(.*@)[^@]*$') || $1::text else {1} end",
                     domainMatch(column), column);
}

// `text` with every character of regular-expression meaning escaped.
std::string regexEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Letters and digits must stay bare, because a backslash before them can have a meaning of its
    // own in a PostgreSQL pattern. Bytes from 0x80 up are copied as they are, which keeps
    // multi-byte characters whole. The dollar sign is named separately since identChar accepts it.
    // "old-a.example" becomes "old\-a\.example".
    if (static_cast<unsigned char>(c) < 0x80 && (!identChar(c) || c == '$')) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// The domain's rows of the general tables moved from the old domain ($2) to the new one ($1).
// $3 and $4 are the JSON participant texts: the old "@domain\"" as a pattern and its replacement.
std::vector<std::string> domainRewrites() {
  // Builds one update that sets the domain column and rewrites the given address columns in the
  // same pass. SQL evaluates the right-hand sides on the old row, so setting domain first does not
  // affect the rest.
  auto addressesOf = [](std::string_view table, std::vector<std::string_view> columns) {
    std::string set = "domain = $1::text";
    for (auto c : columns) set += fmt::format(", {} = {}", c, domainRewrite(c));
    return fmt::format("update {} set {} where domain = $2::text", table, set);
  };
  // Tables found by their domain column can hold addresses of other domains, which domainRewrite
  // leaves alone. The two cals_objects statements match on the address itself instead. The
  // participant lists are rewritten as text, all occurrences in any letter case, and cast back to
  // jsonb.
  return {
      addressesOf("books_books_access", {"access_to"}),
      addressesOf("cals_calendars_access", {"access_to"}),
      fmt::format("update cals_objects set organizer = {} where {}", domainRewrite("organizer"),
                  domainMatch("organizer")),
      fmt::format("update cals_objects_attendees set attendee = {} where {}", domainRewrite("attendee"),
                  domainMatch("attendee")),
      "update global_rules set domain = $1::text where domain = $2::text",
      "update outgoing_global_rules set domain = $1::text where domain = $2::text",
      addressesOf("shared_folder_access", {"email_access", "creator"}),
      "update cidr_access_pools set domain = $1::text where domain = $2::text",
      "update cidr_access_policy set domain = $1::text where domain = $2::text",
      addressesOf("share_free_time_data", {"email"}),
      "update resources_categories set domain = $1::text where domain = $2::text",
      "update resources_offices set domain = $1::text where domain = $2::text",
      "update resources_resources set domain = $1::text where domain = $2::text",
      fmt::format("update events_events set domain = $1::text, creator = {}, "
                  "mandatory_participants = "
                  "regexp_replace(mandatory_participants::text, $3::text, $4::text, 'gi')::jsonb, "
                  "optional_participants = "
                  "regexp_replace(optional_participants::text, $3::text, $4::text, 'gi')::jsonb "
                  "where domain = $2::text",
                  domainRewrite("creator")),
      addressesOf("events_external_approval_data", {"email"}),
  };
}

}  // namespace

// Describes the objects as they are called after renameUserTables has run with the same arguments.
// It touches no database and has to apply the same replacement and quoting as that method, or
// renameBack would look for names that do not exist.
renameData renamedData(const renameData& data, std::string_view oldPrefix, std::string_view newPrefix) {
  renameData out;
  for (const auto& t : data.TablesToRename) out.TablesToRename.push_back(replaceAll(t, oldPrefix, newPrefix));
  for (const auto& i : data.IndexesToRename) out.IndexesToRename.push_back(replaceAll(i, oldPrefix, newPrefix));
  for (const auto& [name, def] : data.FunctionsToRename) {
    const std::string newName = replaceAll(name, oldPrefix, newPrefix);
    out.FunctionsToRename[newName] = quoteBareName(replaceAll(def, oldPrefix, newPrefix), newName);
  }
  for (const auto& [name, def] : data.ProceduresToRename) {
    const std::string newName = replaceAll(name, oldPrefix, newPrefix);
    out.ProceduresToRename[newName] = quoteBareName(replaceAll(def, oldPrefix, newPrefix), newName);
  }
  for (const auto& [con, table] : data.ConstraintsToRename) {
    out.ConstraintsToRename[replaceAll(con, oldPrefix, newPrefix)] = replaceAll(table, oldPrefix, newPrefix);
  }
  return out;
}

// Collects the five kinds of objects through five separate queries on `q`, and fails as a whole if
// one of them fails. The names come back exactly as the catalogue has them, which is what the
// later alter statements need.
Result<renameData> readRenameData(const Context& ctx, pgdb::Querier& q, std::string_view prefix) {
  if (auto st = checkMailboxPrefix(prefix); !st) return Fail(trace::Trace(st.error()));
  renameData d;
  auto tables = readNames(ctx, q, kTablesSQL, prefix);
  if (!tables) return Fail(trace::Trace(tables.error()));
  d.TablesToRename = std::move(*tables);
  auto indexes = readNames(ctx, q, kIndexesSQL, prefix);
  if (!indexes) return Fail(trace::Trace(indexes.error()));
  d.IndexesToRename = std::move(*indexes);
  auto functions = readPairs(ctx, q, fmt::format(fmt::runtime(kRoutinesSQL), "f"), prefix);
  if (!functions) return Fail(trace::Trace(functions.error()));
  d.FunctionsToRename = std::move(*functions);
  auto procedures = readPairs(ctx, q, fmt::format(fmt::runtime(kRoutinesSQL), "p"), prefix);
  if (!procedures) return Fail(trace::Trace(procedures.error()));
  d.ProceduresToRename = std::move(*procedures);
  auto constraints = readPairs(ctx, q, kConstraintsSQL, prefix);
  if (!constraints) return Fail(trace::Trace(constraints.error()));
  d.ConstraintsToRename = std::move(*constraints);
  return d;
}

Result<renameData> getMailboxRenameData(const Context& ctx, pool::Pool& pools, std::string_view domain,
                                        std::string_view prefix) {
  // Checked before the pool is asked for, since an empty prefix is how this code requests the main
  // database.
  if (auto st = checkMailboxPrefix(prefix); !st) return Fail(trace::Trace(st.error()));
  auto conn = pools.Get(ctx, domain, prefix);
  if (!conn) {
    // An unregistered prefix owns nothing.
    if (Is(conn.error(), pgdb::ErrNoRows)) return renameData{};
    return Fail(trace::Trace(conn.error()));
  }
  auto d = readRenameData(ctx, **conn, prefix);
  if (!d) return Fail(trace::Trace(d.error()));
  return d;
}

// The order matters. Constraints come first, while their tables still have the names recorded in
// `data`; then tables and indexes; routines come last, because their rewritten definitions refer
// to tables that have the new names only by then. A failure stops halfway, so the caller must run
// this in a transaction that rolls back.
Status renameUserTables(const Context& ctx, pgdb::Querier& tx, std::string_view oldPrefix,
                        std::string_view newPrefix, const renameData& data) {
  if (auto st = checkMailboxPrefix(oldPrefix); !st) return Fail(trace::Trace(st.error()));
  if (auto st = checkMailboxPrefix(newPrefix); !st) return Fail(trace::Trace(st.error()));
  for (const auto& [con, table] : data.ConstraintsToRename) {
    const std::string newCon = replaceAll(con, oldPrefix, newPrefix);
    // The catalogue search ignores letter case while the replacement does not, and constraints are
    // chosen by table. A name can therefore stay the same, and PostgreSQL refuses a rename to a
    // name already taken, even its own.
    if (newCon == con) continue;
    if (auto st = execName(ctx, tx, "alter table {} rename constraint {} to {}", table, con, newCon); !st) {
      return Fail(trace::Trace(st.error()));
    }
  }
  for (const auto& table : data.TablesToRename) {
    const std::string newTable = replaceAll(table, oldPrefix, newPrefix);
    if (newTable == table) continue;
    if (auto st = execName(ctx, tx, "alter table {} rename to {}", table, newTable); !st) {
      return Fail(trace::Trace(st.error()));
    }
  }
  for (const auto& index : data.IndexesToRename) {
    // An index that backs a constraint was renamed with it.
    if (data.ConstraintsToRename.contains(index)) continue;
    const std::string newIndex = replaceAll(index, oldPrefix, newPrefix);
    if (newIndex == index) continue;
    if (auto st = execName(ctx, tx, "alter index {} rename to {}", index, newIndex); !st) {
      return Fail(trace::Trace(st.error()));
    }
  }
  // A function definition that the server rejects is also printed to standard output; for
  // procedures, below, this is switched off.
  for (const auto& [name, def] : data.FunctionsToRename) {
    if (auto st = renameRoutine(ctx, tx, "function", name, def, oldPrefix, newPrefix, true); !st) {
      return Fail(trace::Trace(st.error()));
    }
  }
  for (const auto& [name, def] : data.ProceduresToRename) {
    if (auto st = renameRoutine(ctx, tx, "procedure", name, def, oldPrefix, newPrefix, false); !st) {
      return Fail(trace::Trace(st.error()));
    }
  }
  return {};
}

Result<std::map<std::string, std::string>> getMailboxesData(const Context& ctx, pool::Pool& pools,
                                                            std::string_view domain) {
  auto conn = pools.Get(ctx, domain, "");
  if (!conn) return Fail(trace::Trace(conn.error()));
  auto rows = (*conn)->Query(ctx, "SELECT email, prefix from mailboxes WHERE domain = $1", {domain});
  if (!rows) return Fail(trace::Trace(rows.error()));
  std::map<std::string, std::string> out;
  for (const auto row : *rows) {
    auto email = row.At<std::string>(0);
    if (!email) return Fail(trace::Trace(email.error()));
    auto prefix = row.At<std::string>(1);
    if (!prefix) return Fail(trace::Trace(prefix.error()));
    // Keyed by prefix although the query returns the address first: RenameDomain walks the
    // mailboxes by prefix and derives the new address from the value.
    out.emplace(std::move(*prefix), std::move(*email));
  }
  return out;
}

Status RenameMailbox(const Context& ctx, pool::Pool& pools, std::string_view domain, std::string_view oldEmail,
                     std::string_view newEmail, std::string_view oldPrefix, std::string_view newPrefix,
                     lapsekeep::Cache<bool>& inboxDefaultsCache) {
  if (auto st = checkMailboxPrefix(oldPrefix); !st) return Fail(trace::Trace(st.error()));
  if (auto st = checkMailboxPrefix(newPrefix); !st) return Fail(trace::Trace(st.error()));
  // Looked up by the old prefix, and kept, because the mailboxes row that carries this prefix is
  // changed further down.
  auto mboxConn = pools.Get(ctx, domain, oldPrefix);
  if (!mboxConn) return Fail(trace::Trace(mboxConn.error()));
  auto mainConn = pools.Get(ctx, domain, "");
  if (!mainConn) return Fail(trace::Trace(mainConn.error()));
  // Decides where the objects are renamed: inside the main transaction when both pools point to
  // the same database, in a transaction of their own otherwise.
  const bool sameConn = pool::Pool::ConnsIsEqual(**mboxConn, **mainConn);

  auto artefacts = getMailboxRenameData(ctx, pools, domain, newPrefix);
  if (!artefacts) return Fail(trace::Trace(artefacts.error()));
  if (!artefacts->Empty()) {
    journal::Debug(fmt::format("{}: {}", ErrRenameArtefacts.Message(), describe(*artefacts)));
    return Fail(trace::Trace(ErrRenameArtefacts));
  }
  auto data = getMailboxRenameData(ctx, pools, domain, oldPrefix);
  if (!data) return Fail(trace::Trace(data.error()));

  std::vector<renamedElsewhere> done;
  // Committed ahead of the main transaction, so a failure here leaves the general tables
  // untouched. The entry is recorded after success, so renameBack has nothing to undo for a rename
  // that did not happen.
  if (!sameConn) {
    if (auto st = renameOn(ctx, **mboxConn, oldPrefix, newPrefix, *data); !st) return Fail(trace::Trace(st.error()));
    done.push_back({*mboxConn, std::string(oldPrefix), std::string(newPrefix), *data});
  }

  auto st = pgdb::InTx(ctx, **mainConn, [&](pgdb::Tx& tx) -> Status {
    if (sameConn) {
      if (auto st = renameUserTables(ctx, tx, oldPrefix, newPrefix, *data); !st) return Fail(trace::Trace(st.error()));
    }
    if (auto r = tx.Exec(ctx, "update mailboxes set email = $1, prefix = $2 where prefix = $3",
                         {newEmail, newPrefix, oldPrefix});
        !r) {
      return Fail(trace::Trace(r.error()));
    }
    // All of these take the new address as $1 and the old one as $2, and match the whole value
    // exactly, letter case included.
    for (std::string_view sql : {
             "update books_books_access set access_to = $1 where access_to = $2",
             "update cals_calendars_access set access_to = $1 where access_to = $2",
             "update cals_objects set organizer = $1, updated_at = now() where organizer = $2",
             "update cals_objects_attendees set attendee = $1 where attendee = $2",
             "update shared_folder_access set creator = $1 where creator = $2",
             "update shared_folder_access set email_access = $1 where email_access = $2",
             "update share_free_time_data set email = $1 where email = $2",
             "update events_events set creator = $1 where creator = $2",
         }) {
      if (auto r = tx.Exec(ctx, sql, {newEmail, oldEmail}); !r) return Fail(trace::Trace(r.error()));
    }
    // The participant lists are arrays of addresses: each element equal to the old address is
    // replaced as a JSON value, in place, so no address can reach the list's text.
    for (std::string_view column : {"mandatory_participants", "optional_participants"}) {
      // The parameters are the other way round here: $1 is the old address and $2 the new one. The
      // ordinality keeps the order of the list, so ["a","b","d"] with b renamed to c becomes
      // ["a","c","d"]. The where clause leaves out values that are not arrays and lists without
      // the address; an empty list would otherwise turn into null, as jsonb_agg gives null for no
      // rows.
      if (auto r = tx.Exec(ctx,
                           fmt::format("update events_events set {0} = (select jsonb_agg(case when p.e = to_jsonb($1::text) "
                                       "then to_jsonb($2::text) else p.e end order by p.i) "
                                       "from jsonb_array_elements({0}) with ordinality p(e, i)) "
                                       "where jsonb_typeof({0}) = 'array' and {0} @> jsonb_build_array($1::text)",
                                       column),
                           {oldEmail, newEmail});
          !r) {
        return Fail(trace::Trace(r.error()));
      }
    }
    return {};
  });
  // When the mailbox is on the main database, `done` is empty and the rollback alone restores the
  // names.
  if (!st) {
    renameBack(ctx, done, st.error());
    return Fail(trace::Trace(st.error()));
  }
  // Both caches are keyed by prefix. Their entries are dropped after the transaction has
  // succeeded, so a failed rename leaves them as they were.
  inboxDefaultsCache.Delete(oldPrefix);
  migrate::migratedState().DeleteMigrated(oldPrefix);
  return {};
}

Status RenameDomain(const Context& ctx, pool::Pool& pools, std::string_view oldDomain, std::string_view newDomain,
                    const RenameFinishFunc& finishCb, lapsekeep::Cache<bool>& inboxDefaultsCache) {
  // The returned pools are not used; the call is there for its error, which ends the rename before
  // anything has been changed.
  if (auto all = pools.GetAll(ctx, oldDomain); !all) return Fail(trace::Trace(all.error()));
  auto mboxes = getMailboxesData(ctx, pools, oldDomain);
  if (!mboxes) return Fail(trace::Trace(mboxes.error()));
  auto mainConn = pools.Get(ctx, oldDomain, "");
  if (!mainConn) return Fail(trace::Trace(mainConn.error()));

  std::vector<renamedElsewhere> done;
  // One transaction on the main database spans all mailboxes, the general tables and the final
  // callback, so an error at any point undoes the whole domain there. Mailboxes on other databases
  // commit one by one along the way and depend on `done` for the way back.
  auto st = pgdb::InTx(ctx, **mainConn, [&](pgdb::Tx& tx) -> Status {
    journal::Debug(fmt::format("Start rename domain {} to {}. Found {} mailboxes", oldDomain, newDomain,
                               mboxes->size()));
    size_t renamed = 0;
    for (const auto& [prefix, email] : *mboxes) {
      auto data = getMailboxRenameData(ctx, pools, oldDomain, prefix);
      if (!data) return Fail(trace::Trace(data.error()));
      const std::string newEmail =
          fmt::format("{}@{}", common::util::tools::SplitEmail(email).local, newDomain);
      // The prefix is derived from the full address, so a new domain gives the mailbox a new
      // prefix even though the local part stays.
      const std::string newPrefix = tools::GetPrefix(newEmail);
      auto mboxConn = pools.Get(ctx, oldDomain, prefix);
      if (!mboxConn) return Fail(trace::Trace(mboxConn.error()));
      if (pool::Pool::ConnsIsEqual(**mboxConn, **mainConn)) {
        if (auto st = renameUserTables(ctx, tx, prefix, newPrefix, *data); !st) return Fail(trace::Trace(st.error()));
      } else {
        if (auto st = renameOn(ctx, **mboxConn, prefix, newPrefix, *data); !st) return Fail(trace::Trace(st.error()));
        // The last use of `data` in this pass, which is why it can be moved. An entry is added
        // after its commit, so the list holds exactly the mailboxes that renameBack has to
        // restore.
        done.push_back({*mboxConn, prefix, newPrefix, std::move(*data)});
      }
      if (auto r = tx.Exec(ctx, "update mailboxes set email = $1, prefix = $2, domain = $3 where prefix = $4",
                           {newEmail, newPrefix, newDomain, prefix});
          !r) {
        return Fail(trace::Trace(r.error()));
      }
      inboxDefaultsCache.Delete(prefix);
      migrate::migratedState().DeleteMigrated(prefix);
      if (++renamed % 10 == 0) journal::Debug(fmt::format("{} mailboxes renamed", renamed));
    }
    journal::Debug(fmt::format("All {} mailboxes renamed", renamed));

    // For old.example the third argument is @old\.example" with the closing quote of the JSON
    // string. The "@" keeps sub.old.example from matching and the quote does the same for
    // old.example.net. Backslashes in the replacement are doubled because regexp_replace reads a
    // single one as the start of a reference to matched text.
    const pgdb::Params args{newDomain, oldDomain, fmt::format("@{}\"", regexEscape(oldDomain)),
                            fmt::format("@{}\"", replaceAll(newDomain, "\\", "\\\\"))};
    for (const auto& sql : domainRewrites()) {
      // PostgreSQL rejects a statement that is sent more parameters than it uses, so the two
      // pattern arguments go along just where $3 occurs.
      const bool participants = sql.find("$3") != std::string::npos;
      const pgdb::Params used = participants ? args : pgdb::Params{args[0], args[1]};
      if (auto r = tx.Exec(ctx, sql, used); !r) return Fail(trace::Trace(r.error()));
    }
    journal::Debug("All others tables renamed");
    // Runs as the last step before the commit, so an error from the callback rolls back the main
    // database and sets off renameBack. An empty callback is skipped.
    if (finishCb) {
      if (auto st = finishCb(); !st) return Fail(trace::Trace(st.error()));
    }
    return {};
  });
  if (!st) {
    renameBack(ctx, done, st.error());
    return Fail(trace::Trace(st.error()));
  }
  return {};
}

}  // namespace vesk::plugins::mailstorage::pgsql2::sql
