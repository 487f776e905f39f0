// For the PostgreSQL storage benchmarks over many messages: a mailbox's INBOX filled with the
// files of a directory, the first few hundred appended through sql::AddMsg and the rest copied in
// SQL from their rows, so that message N holds the rows of file (N - 1) % k. Any failure ends the
// program.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "internal/common/context/context.hpp"
#include "internal/common/pgdb/pool.hpp"
#include "internal/common/util/text_parts.hpp"
#include "internal/plugins/mailstorage/pgsql2/iterators/append_input_test.hpp"
#include "internal/plugins/mailstorage/pgsql2/pool/pool.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/messages.hpp"
#include "pgstorage_bench_env.hpp"

namespace vesk::bench {

inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Fills the INBOX of `prefix` (empty, in the pool's database) with `n` messages: the first
// `distinct` files of `dir` in name order appended, dated 1700000000 + 61 s per file, then copies of
// their rows (the payload, structures, envelope, flags, header items and text vectors) up to `n`.
// The folder's figures are set and the database analysed.
inline void FillInbox(const Context& ctx, plugins::mailstorage::pgsql2::pool::Pool& pools, common::pgdb::Pool& pool,
                      std::string_view domain, std::string_view prefix, const std::filesystem::path& dir, int n,
                      size_t distinct = 400) {
  namespace pg2 = plugins::mailstorage::pgsql2;
  auto t = [&](std::string_view table) { return fmt::format("\"{}_{}\"", prefix, table); };
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) files.push_back(e.path());
  std::ranges::sort(files);
  if (files.size() > distinct) files.resize(distinct);
  for (size_t i = 0; i < files.size() && static_cast<int>(i) < n; ++i) {
    const std::string bytes = readFile(files[i]);
    auto in = pg2::iterators::AppendInput(ctx, bytes, 1700000000 + 61 * int64_t(i));
    // The texts of the search index, as the folder's append reads them.
    if (auto view = pg2::imap_tools::GetRawImapMessage(ctx, common::helpers::NewBytesReaderWriter(bytes))) {
      in.textParts = common::util::MsgDecodedTextParts(ctx, **view);
      (void)(*view)->Close();
    }
    auto id = pg2::sql::AddMsg(ctx, pools, domain, prefix, in);
    if (!id) must(Fail(id.error()), "AddMsg");
  }
  const int k = static_cast<int>(std::min<size_t>(files.size(), n));
  exec(ctx, pool, fmt::format("create temp table src as select id, uid from {} order by uid", t("message")));
  exec(ctx, pool,
       fmt::format("insert into {0}(folder_id, date, size, uid, num) select m.folder_id, m.date, m.size, g, g from "
                   "generate_series({1} + 1, {2}) g join src on src.uid = (g - 1) % {1} + 1 join {0} m on m.id = src.id",
                   t("message"), k, n));
  const std::string copyOf =
      fmt::format("from {} m join src on src.uid = (m.uid - 1) % {} + 1 join {{0}} x on x.message_id = src.id "
                  "where m.uid > {}",
                  t("message"), k, k);
  auto copy = [&](std::string_view table, std::string_view columns) {
    const std::string from = fmt::format(fmt::runtime(copyOf), t(table));
    std::string xcols;
    for (std::string_view c = columns; !c.empty();) {
      const size_t comma = c.find(',');
      xcols += (xcols.empty() ? "x." : ", x.") + std::string(c.substr(0, comma));
      c = comma == std::string_view::npos ? std::string_view() : c.substr(comma + 1);
    }
    exec(ctx, pool, fmt::format("insert into {}(message_id, {}) select m.id, {} {}", t(table), columns, xcols, from));
  };
  copy("message_payload", "data");
  copy("bodysrtucture", "struct,struct_ext");
  copy("envelope", "data");
  copy("message_flag", "flags");
  copy("message_header", "section,name,raw_value,ts_field");
  copy("message_part_tsvector", "ts_field");
  exec(ctx, pool, "drop table src");
  exec(ctx, pool, fmt::format("update {} set uid_next = {} + 1, msg_count = {} where name = 'INBOX'", t("folder"), n, n));
  exec(ctx, pool, "vacuum analyze");
}

}  // namespace vesk::bench
