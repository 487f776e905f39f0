// The per-mailbox tables that the folder, flag and message statements name, as checked
// identifiers made once from the mailbox prefix.
#pragma once

#include <string_view>

#include "internal/common/dbi/gq/gq.hpp"
#include "internal/common/errors/error.hpp"

namespace vesk::plugins::mailstorage::pgsql2::sql {

struct MboxTables {
  common::dbi::gq::Ident folder;
  common::dbi::gq::Ident message;
  common::dbi::gq::Ident messageFlag;
  common::dbi::gq::Ident flag;
  common::dbi::gq::Ident subscription;
};

// The tables of the mailbox `prefix` ("<prefix>_folder", ...); migrate::ErrBadPrefix, traced, for
// a prefix that names no mailbox.
Result<MboxTables> mboxTables(std::string_view prefix);

}  // namespace vesk::plugins::mailstorage::pgsql2::sql
