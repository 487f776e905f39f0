// Writes a sample SQLite settings store into a data folder, for the demonstration and the
// migration benchmark: vesk-seed DATA_DIR [GREYLIST_ENTRIES MAIL_DOMAINS USERDB_SOURCES]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/testsupport/seed/seed.hpp"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 5) {
    std::fprintf(stderr, "usage: %s DATA_DIR [GREYLIST_ENTRIES MAIL_DOMAINS USERDB_SOURCES]\n", argv[0]);
    return 2;
  }
  vesk::testsupport::seed::Options opts;
  opts.dataDir = argv[1];
  if (argc == 5) {
    opts.greylistEntries = std::atoll(argv[2]);
    opts.mailDomains = std::atoll(argv[3]);
    opts.userdbSources = std::atoll(argv[4]);
  }
  const vesk::Status st = vesk::testsupport::seed::SeedSource(vesk::Context::Background(), opts);
  if (!st) {
    std::fprintf(stderr, "seeding failed: %s\n", st.error().Message().c_str());
    return 1;
  }
  return 0;
}
