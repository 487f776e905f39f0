// Lookups of a domain's folder names that the IMAP side of the PostgreSQL storage uses, the
// names of the domain settings, and the mailbox table prefix (the shared folders' prefix is
// migrate::kSharedFolderPrefix).
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"

namespace vesk::plugins::mailstorage::pgsql2::tools {

// The roles of the domain's default folders, in the order their settings are read and written;
// each role is also the name of its setting and its key in IMAPDefaultFolders.
inline constexpr std::array<std::string_view, 7> kFolderRoles = {
    "Archive", "Drafts", "Junk", "Sent", "Trash", "Recovery", "SharedRoot"};

inline constexpr std::string_view kDefaultRecoveryName = "__RECOVERY__";
inline constexpr std::string_view kDefaultSharedRoot = "Общие папки";

// The table prefix of the mailbox `address`: the SHA-1 digest, 40 lower-case hexadecimal digits,
// of the address trimmed of white space and lower-cased, so that every spelling of one address
// names the same tables. Panics (noerrors::Panic) only when OpenSSL cannot compute SHA-1.
std::string GetPrefix(std::string_view address);

// "invalid mailbox address": an address no mailbox may be opened or renamed under.
extern const Error ErrInvalidAddress;
// Whether `address` can name a mailbox: valid UTF-8 (GetPrefix would otherwise fold every
// invalid byte into U+FFFD, and two addresses into one mailbox), one "@" with text on both
// sides, and no control character, blank, quote, backslash or comma, which other records (the
// participant lists of meetings) could not hold as one address. Fails with ErrInvalidAddress
// naming it, traced.
Status CheckAddress(std::string_view address);

// "Archive", "Drafts", "Junk", "Sent" and "Trash" as stored (empty when unset), and "Recovery",
// the recovery folder's name in UTF-8 (see GetRecoveryName, which may store it first).
Result<std::map<std::string, std::string>> GetDefDirs(const Context& ctx, std::string_view root,
                                                      std::string_view domain);
// The recovery folder's name in IMAP modified UTF-7. An unset name is stored as "__RECOVERY__"
// first and used.
Result<std::string> GetRecoveryName(const Context& ctx, std::string_view root,
                                    std::string_view domain);
// The domain's "RecoveryEnabled".
Result<bool> IsRecoveryEnabled(const Context& ctx, std::string_view root, std::string_view domain);
// The name of the root under which shared folders appear, in UTF-8: "Общие папки" when unset
// (nothing is stored).
Result<std::string> GetSharedRoot(const Context& ctx, std::string_view root,
                                  std::string_view domain);
// The same name in IMAP modified UTF-7.
Result<std::string> GetUtf7SharedRoot(const Context& ctx, std::string_view root,
                                      std::string_view domain);

}  // namespace vesk::plugins::mailstorage::pgsql2::tools
