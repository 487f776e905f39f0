// For the PostgreSQL benchmarks: a reporter that keeps each run's operations per second, and
// pgbench's transactions per second for one statement on the test server, the peer figure.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "internal/testsupport/pgtest/pgtest.hpp"

namespace vesk::bench {

// Keeps the operations per second of every run, by "<operation>/real_time/threads:<n>".
class Collecting : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      const auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) perSecond[run.benchmark_name()] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> perSecond;
};

// pgbench's transactions per second for `statement` in database `db` of `srv`, run with
// -n -c 8 -j 8 -T 10 and `options` (such as "-M prepared -D name=value"), or -1. The command is
// printed first, and pgbench's error lines when it gives no figure.
inline double Pgbench(const testsupport::pgtest::Server& srv, std::string_view db, const std::string& name,
                      const std::string& statement, std::string_view options = "") {
  const std::filesystem::path script = std::filesystem::temp_directory_path() / fmt::format("vesk_{}.sql", name);
  std::ofstream(script) << statement << "\n";
  setenv("PGPASSWORD", srv.password.c_str(), 1);
  const std::string cmd = fmt::format("pgbench -n {} -f '{}' -c 8 -j 8 -T 10 -h '{}' -p {} -U '{}' '{}' 2>&1",
                                      options, script.string(), srv.host, srv.port, srv.user, db);
  std::cout << "$ " << cmd << "\n";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  double tps = -1;
  std::string errors;
  char line[512];
  while (fgets(line, sizeof line, p)) {
    double v = 0;
    if (std::sscanf(line, "tps = %lf", &v) == 1) tps = v;
    if (std::string_view(line).find("error") != std::string_view::npos) errors += line;
  }
  pclose(p);
  std::filesystem::remove(script);
  if (tps < 0) std::cout << errors;
  return tps;
}

}  // namespace vesk::bench
