// The in-memory store's ban list, failed-login counters and named locks.
#include <algorithm>

#include "internal/common/trace/trace.hpp"
#include "internal/plugins/settingsdb/security_lists.hpp"
#include "internal/plugins/settingsdb/settings.hpp"
#include "internal/testsupport/memsettings/control.hpp"

namespace vesk::testsupport::memsettings {

namespace trace = common::trace;
using common::timeutil::Time;

namespace {

// One clean-up of a list kind at a time in the process, as the real stores have.
std::mutex cleanBannedMx;
// Separate from cleanBannedMx, so a clean-up of the counters does not wait for one of the bans.
std::mutex cleanFAMx;

// The stores' clean-up scheme over one of the maps: `expired` selects what goes.
template <typename Entry>
Status CleanExpired(const Context& ctx, std::mutex& mx, std::string_view lastRunKey,
                    Store::Lists& lists, std::map<std::string, Entry>& entries,
                    const std::function<bool(const Entry&)>& expired) {
  // The lists' lock is taken inside the callback only, so it is not held while
  // settingsdb::CleanExpired does its own work around the erase.
  return settingsdb::CleanExpired(ctx, mx, lastRunKey, settingsdb::Now, [&]() -> Status {
    std::lock_guard lock(lists.mu);
    std::erase_if(entries, [&](const auto& e) { return expired(e.second); });
    return {};
  });
}

// Holds no data of its own: each object made over the same Lists sees the same bans, and its
// shared pointer keeps them alive after the store is gone. The methods call Enter before taking
// the lists' lock, so a fault hook may itself use the lists without deadlocking.
class BanList final : public settingsdb::BanList {
public:
  explicit BanList(std::shared_ptr<Store::Lists> lists) : lists_(std::move(lists)) {}

  Status BanOrUpdateBanTime(const Context&, std::string_view ip) override {
    if (Error e = lists_->control->Enter("BanOrUpdateBanTime", ip)) return Fail(e);
    std::lock_guard lock(lists_->mu);
    // A repeated ban overwrites the entry, so the address gets a new time and number and moves to
    // the front of the newest-first order.
    lists_->banned[std::string(ip)] = {settingsdb::Now(), lists_->nextSeq++};
    return {};
  }

  Status CleanExpired(const Context& ctx, int64_t ttlSeconds) override {
    if (Error e = lists_->control->Enter("BanList.CleanExpired", "")) return Fail(e);
    // The comparison below is strict, so an entry exactly at the limit stays. With a ttl of 60 at
    // 12:00:00, a ban from 11:59:00 is kept and one from 11:58:59 goes.
    const Time oldest = settingsdb::Now().Add(-std::chrono::seconds(ttlSeconds));
    // The qualification is needed because the member of the same name hides the helper, and the
    // explicit type because Entry cannot be deduced from a lambda passed as a std::function.
    return memsettings::CleanExpired<Store::Lists::Ban>(
        ctx, cleanBannedMx, settingsdb::CleanExpiredBannedKey, *lists_,
        lists_->banned, [&](const Store::Lists::Ban& b) { return b.bannedAt < oldest; });
  }

  Result<std::pair<std::vector<std::string>, int64_t>> GetBannedPage(
      const Context&, std::string_view search, int64_t pageNum, int64_t pageSize) override {
    if (Error e = lists_->control->Enter("GetBannedPage", search)) return Fail(e);
    if (pageSize < 0 || pageNum < 0) return Fail(trace::Error("negative page number or size"));
    std::lock_guard lock(lists_->mu);
    std::vector<std::string> page = NewestFirst(search);
    // Pages count from 1, and page 0 reads as page 1. Page 3 of size 20 skips 40 matches, so 45
    // matches leave 5 to return.
    const int64_t offset = pageSize * (pageNum > 0 ? pageNum - 1 : 0);
    // The clamp keeps the erase within the vector: a page past the end comes back empty and is not
    // an error.
    page.erase(page.begin(), page.begin() + std::min<int64_t>(offset, std::ssize(page)));
    if (std::ssize(page) > pageSize) page.resize(static_cast<size_t>(pageSize));
    // The total is the size of the whole ban list, independent of the search text.
    return std::pair{std::move(page), static_cast<int64_t>(lists_->banned.size())};
  }

  Result<bool> IsBanned(const Context&, std::string_view ip) override {
    if (Error e = lists_->control->Enter("IsBanned", ip)) return Fail(e);
    std::lock_guard lock(lists_->mu);
    // Presence alone decides, whatever the age of the ban: it ends when UnBan, UnBanContains or
    // CleanExpired removes the entry.
    return lists_->banned.contains(std::string(ip));
  }

  Status UnBan(const Context&, std::string_view ip) override {
    if (Error e = lists_->control->Enter("UnBan", ip)) return Fail(e);
    std::lock_guard lock(lists_->mu);
    // Erasing an address that is not banned does nothing and still succeeds.
    lists_->banned.erase(std::string(ip));
    return {};
  }

  Status UnBanContains(const Context&, std::string_view substring, int64_t pageNum,
                       int64_t pageSize) override {
    if (Error e = lists_->control->Enter("UnBanContains", substring)) return Fail(e);
    std::lock_guard lock(lists_->mu);
    std::vector<std::string> matches = NewestFirst(substring);
    // A page number of 0 or less ignores the page size and lifts every matching ban. With page 2
    // of size 10 and 25 matches, the first 10 are skipped and the 11th to 20th newest are lifted.
    if (pageNum > 0) {
      const int64_t offset = std::min<int64_t>(pageSize * (pageNum - 1), std::ssize(matches));
      matches.erase(matches.begin(), matches.begin() + offset);
      if (pageSize >= 0 && std::ssize(matches) > pageSize) {
        matches.resize(static_cast<size_t>(pageSize));
      }
    }
    // The matches are copies of the map's keys, so erasing entries here does not disturb the loop.
    for (const auto& ip : matches) lists_->banned.erase(ip);
    return {};
  }

private:
  // The banned addresses that contain `search` without regard to ASCII case, newest ban first.
  // Callers hold the lists' lock.
  std::vector<std::string> NewestFirst(std::string_view search) const {
    const auto lower = [](std::string s) {
      // Taking the character as unsigned matters: std::tolower is undefined for negative values
      // other than EOF, which a plain char may hold.
      std::ranges::transform(s, s.begin(), [](unsigned char c) { return std::tolower(c); });
      return s;
    };
    // An empty search gives an empty needle, which is found in every address, so all bans match.
    const std::string needle = lower(std::string(search));
    std::vector<std::pair<std::string, Store::Lists::Ban>> hits;
    for (const auto& [ip, ban] : lists_->banned) {
      if (lower(ip).find(needle) != std::string::npos) hits.emplace_back(ip, ban);
    }
    std::ranges::sort(hits, [](const auto& a, const auto& b) {
      if (a.second.bannedAt != b.second.bannedAt) return a.second.bannedAt > b.second.bannedAt;
      // Bans of the same instant are told apart by their number: the higher one was made later and
      // comes first.
      return a.second.seq > b.second.seq;
    });
    std::vector<std::string> out;
    for (auto& h : hits) out.push_back(std::move(h.first));
    return out;
  }

  std::shared_ptr<Store::Lists> lists_;
};

class FailedAuthList final : public settingsdb::FailedAuthList {
public:
  explicit FailedAuthList(std::shared_ptr<Store::Lists> lists) : lists_(std::move(lists)) {}

  Status CleanExpired(const Context& ctx, int64_t ttlSeconds) override {
    if (Error e = lists_->control->Enter("FailedAuthList.CleanExpired", "")) return Fail(e);
    const Time oldest = settingsdb::Now().Add(-std::chrono::seconds(ttlSeconds));
    // Age counts from the last attempt, so each new failure keeps the whole counter alive for
    // another ttl.
    return memsettings::CleanExpired<Store::Lists::Counter>(
        ctx, cleanFAMx, settingsdb::CleanExpiredFailedAuthKey, *lists_,
        lists_->failedAuth,
        [&](const Store::Lists::Counter& c) { return c.lastAttemptAt < oldest; });
  }

  Result<int64_t> IncreaseCount(const Context&, std::string_view ip) override {
    if (Error e = lists_->control->Enter("IncreaseCount", ip)) return Fail(e);
    std::lock_guard lock(lists_->mu);
    // An unknown address gets a zero counter here, so its first failure returns 1. The count
    // starts again from 1 after Remove or a clean-up has dropped the entry.
    auto& c = lists_->failedAuth[std::string(ip)];
    ++c.attempts;
    c.lastAttemptAt = settingsdb::Now();
    return c.attempts;
  }

  Status Remove(const Context&, std::string_view ip) override {
    if (Error e = lists_->control->Enter("Remove", ip)) return Fail(e);
    std::lock_guard lock(lists_->mu);
    lists_->failedAuth.erase(std::string(ip));
    return {};
  }

private:
  std::shared_ptr<Store::Lists> lists_;
};

}  // namespace

// Gives memsettings.cpp access to the class in the unnamed namespace. Each call makes a new object
// over the same shared data.
std::shared_ptr<settingsdb::BanList> NewBanList(std::shared_ptr<Store::Lists> lists) {
  return std::make_shared<BanList>(std::move(lists));
}

std::shared_ptr<settingsdb::FailedAuthList> NewFailedAuthList(std::shared_ptr<Store::Lists> lists) {
  return std::make_shared<FailedAuthList>(std::move(lists));
}

// --- Named locks: held within the process, like the SQLite store's ---------------------------

std::tuple<settingsdb::UnlockFunc, Context, bool> Store::DistributedLock(const Context& ctx,
                                                                        std::string_view label) {
  // The result has no place for an error, so a fault looks like a lock that was not obtained: no
  // unlock function and false.
  if (Enter("DistributedLock", label)) return {nullptr, settingsdb::NotHeldContext(), false};
  return locks_.TryLock(ctx, label);
}

std::pair<settingsdb::UnlockFunc, Context> Store::WaitDistributedLock(const Context& ctx,
                                                                      std::string_view label) {
  // A fault returns at once without waiting. There is no flag here, so the null unlock function
  // and the not-held context are what the caller gets to see.
  if (Enter("WaitDistributedLock", label)) return {nullptr, settingsdb::NotHeldContext()};
  return locks_.Lock(ctx, label);
}

}  // namespace vesk::testsupport::memsettings
