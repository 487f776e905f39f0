// Fills a SQLite settings store with representative settings of a mail server, the way the
// server itself writes them (through the plug-ins), and names it in the system configuration.
// Used by the end-to-end test, the demonstration and the migration benchmark.
#pragma once

#include <cstdint>
#include <string>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"

namespace vesk::testsupport::seed {

struct Options {
  std::string dataDir;          // holds the SQLite store and "cfg.gob"
  int64_t greylistEntries = 3;  // per greylist list
  int64_t mailDomains = 2;      // alternately on Maildir and PostgreSQL storage
  int64_t userdbSources = 2;    // alternately JSON-file and LDAP sources
};

// Loads the built-in plug-ins, opens the SQLite store in `dataDir`, makes it active and writes:
// the general settings, the greylist with timestamps, the four white and black lists, the
// "sqliteFilesSmtpQueue" queue, the user-directory sources and the mail domains with their
// plug-ins' settings. Then saves "cfg.gob" naming "sqliteSettingsDB" (the main configuration's
// DataDir is set to `dataDir` in memory). The store stays open and active.
Status SeedSource(const Context& ctx, const Options& opts);

}  // namespace vesk::testsupport::seed
