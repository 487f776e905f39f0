// The folder INBOX of a test mailbox as the FETCH, SEARCH and STORE code sees it: its figures read
// from the folder row, its recent UIDs given by the test.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/common/pgdb/querier.hpp"
#include "internal/plugins/mailstorage/pgsql2/ifaces/mbox.hpp"

namespace vesk::plugins::mailstorage::pgsql2::sql {

class InboxMBox final : public ifaces::MBox {
public:
  InboxMBox(common::pgdb::Querier& q, std::string prefix, std::vector<uint64_t> recent = {})
      : q_(q), prefix_(std::move(prefix)), recent_(std::move(recent)) {}
  std::string Domain() const override { return "example.org"; }
  Result<uint64_t> GetCurrentMsgCount(const Context& ctx) override { return figure(ctx, "msg_count"); }
  Result<uint64_t> GetUidNext(const Context& ctx) override { return figure(ctx, "uid_next"); }
  std::string Name() const override { return "INBOX"; }
  std::string Prefix() const override { return prefix_; }
  std::vector<uint64_t> Recent() const override { return recent_; }

private:
  Result<uint64_t> figure(const Context& ctx, std::string_view column) {
    auto rows = q_.Query(ctx, fmt::format("select {} from \"{}_folder\" where name = 'INBOX'", column, prefix_));
    if (!rows) return Fail(rows.error());
    auto v = (*rows)[0].At<int64_t>(0);
    if (!v) return Fail(v.error());
    return static_cast<uint64_t>(*v);
  }
  common::pgdb::Querier& q_;
  std::string prefix_;
  std::vector<uint64_t> recent_;
};

}  // namespace vesk::plugins::mailstorage::pgsql2::sql
