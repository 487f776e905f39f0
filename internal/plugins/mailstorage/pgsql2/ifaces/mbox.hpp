// The narrow view of an open folder that the FETCH, SEARCH and STORE code of the PostgreSQL mail
// storage takes: which table set and folder to query, and the figures that bound a sequence set.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"

namespace vesk::plugins::mailstorage::pgsql2::ifaces {

// Implemented by the IMAP folder object; the iterators never see the folder otherwise.
class MBox {
public:
  virtual ~MBox() = default;
  // The mail domain of the folder's mailbox.
  virtual std::string Domain() const = 0;
  // The folder's current message count, as the folder object reads it (0 for an empty folder).
  virtual Result<uint64_t> GetCurrentMsgCount(const Context& ctx) = 0;
  // The folder's next UID (1 for a folder that never held a message).
  virtual Result<uint64_t> GetUidNext(const Context& ctx) = 0;
  // The folder's name in the folder table of its table set ("INBOX", a name in IMAP modified
  // UTF-7, or for a shared folder the name within the shared-folder set); bound as the folder
  // parameter of every statement.
  virtual std::string Name() const = 0;
  // The mailbox's table prefix, or "sh_fol" for a shared folder; tables and routines are named
  // with it.
  virtual std::string Prefix() const = 0;
  // The UIDs that the folder object counts as recent.
  virtual std::vector<uint64_t> Recent() const = 0;
};

}  // namespace vesk::plugins::mailstorage::pgsql2::ifaces
