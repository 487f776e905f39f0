// One loaded source of the JSON-file directory: its file located, created, read and rewritten,
// the per-source lock, and the lookups and walks every directory operation is built on.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/plugins/userdb/jsonfile/structs/structs.hpp"
#include "internal/plugins/userdb/plugin.hpp"
#include "internal/types/directory.hpp"

namespace vesk::plugins::userdb::jsonfile::udb {

// The lock of one source, held while this object lives: in this process a mutex per source id,
// and across processes an advisory lock (flock) on "<file>.lock" beside the source's file, taken
// by the first load or save made under this object. An edit loads the file under it and saves
// before letting go, so edits of one source run one after another in any number of processes
// and each sees every earlier one. Not re-entrant.
class SourceLock {
public:
  explicit SourceLock(std::shared_ptr<std::mutex> mu);
  ~SourceLock();
  SourceLock(const SourceLock&) = delete;
  SourceLock& operator=(const SourceLock&) = delete;

  // Takes the advisory lock for the source file at `path`, waiting for other processes; its
  // folder and the lock file (mode 0600, never removed) are created when missing. Once taken,
  // later calls for the same path do nothing; a call for another path fails.
  Status LockFile(const std::string& path) const;

private:
  std::shared_ptr<std::mutex> mu_;
  std::unique_lock<std::mutex> held_;
  mutable int fd_ = -1;
  mutable std::string path_;
};

// Takes the lock of the source, made on first use and kept for the life of the process. Sources
// never wait for each other.
SourceLock jsonDBLock(std::string_view sourceId);

// Refuses a source id that would not stay one plain file name: one holding "/", ".." or NUL.
Status CheckSourceID(std::string_view sourceId);

// The content of a source's file: one JSON object, a member or element per line indented by tabs,
// "<", ">" and "&" escaped, no final line break.
std::string EncodeJsonDB(const structs::JsonDB& db);
// Reads the first JSON value of `text` (anything after it is ignored) into `db`. Keys match
// exactly or else without regard to case; a value of the wrong type fails.
Status DecodeJsonDB(std::string_view text, structs::JsonDB& db);

// One source as loaded: a private copy that the caller may read and change.
struct LoadedJson {
  structs::JsonDB DB;
  structs::JsonFileParams Params;
  std::string Path;  // the source's file: Params.Dir joined with "jsonUserDB_<id>.gob"
  std::string ID;    // the source id

  // Replaces the file with DB (temporary file, fsync, rename; mode 0600), creating its folders
  // with mode 0700; a crash leaves the old or the new file whole. The first form takes the
  // source's lock, the second runs under the caller's. Failures are returned traced.
  Status SaveDB(const Context& ctx) const;
  Status SaveDB(const Context& ctx, const SourceLock& held) const;

  // Lookups by address or name: the argument trimmed and lower-cased equals the stored text
  // lower-cased; the first match in file order, null when none. Pointers point into DB.
  const types::User* UserByEmail(std::string_view email) const;
  const types::User* UserByAlternate(std::string_view email) const;
  const types::GroupWithMembers* GroupByName(std::string_view name) const;
  const types::GroupWithMembers* GroupByEmail(std::string_view email) const;
  const types::GroupWithMembers* GroupByAlternate(std::string_view email) const;
  const types::Redirect* RedirectByEmail(std::string_view email) const;

  // Lookups by identifier, compared exactly; null, or -1 for a position, when none.
  const types::User* UserByUid(std::string_view uid) const;
  const types::GroupWithMembers* GroupByGid(std::string_view gid) const;
  const types::Redirect* RedirectByRid(std::string_view rid) const;
  int64_t UserIdxByUid(std::string_view uid) const;
  int64_t GroupIdxByGid(std::string_view gid) const;
  int64_t RedirectIdxByRid(std::string_view rid) const;

  // The stored main address of the user with that main address; "" when none.
  std::string NormalizeEmail(std::string_view email) const;
  // That user's quota in megabytes; -1 when none.
  int64_t UserQuotaMB(std::string_view email) const;
  // Whether the password's SHA-512 digest equals the user's stored one; with checkMaster also
  // whether the user belongs to Params.MasterUsersGroup. An empty password never matches.
  AuthResult CheckAuth(std::string_view user, std::string_view password, bool checkMaster) const;
  // Whether the user with that Uid is a member of the named group or of a group nested in it.
  bool IsMemberOfGroup(std::string_view uid, std::string_view groupName) const;
  // The names of the user's groups: each direct group in file order, followed depth first by
  // the groups that contain it; every group once. Empty for an unknown user.
  std::vector<std::string> UserGroups(std::string_view email) const;
  // The addresses an alias stands for: a redirect's destinations (a group's address expanded to
  // its members' main addresses, recursively), a group's members, or the owner of an alternate
  // address; a user's main address stands for nothing. Sorted, each address once.
  std::vector<std::string> ExpandAlias(std::string_view alias) const;
};

// Loads the source listed under "<root>|SourceIDs" afresh. An unlisted source fails with
// jerrors::ErrNoSuchID, untraced; a missing file is first created holding the empty directory.
// The first form takes the source's lock while it reads; the second runs under the caller's,
// which then keeps it for the save of a change.
Result<LoadedJson> LoadJsonDB(const Context& ctx, std::string_view root, std::string_view sourceId);
Result<LoadedJson> LoadJsonDB(const Context& ctx, std::string_view root, std::string_view sourceId,
                              const SourceLock& held);

// The lower-case hexadecimal SHA-512 digest of the password's bytes: the stored form.
std::string PasswordDigest(std::string_view password);

}  // namespace vesk::plugins::userdb::jsonfile::udb
