// A mailbox's subscribed folder names and its daily sent-message counters: two small databases
// in the INBOX directory, "vesk_subscription.sqlite3" and "vesk_daily_sent_msg_count.sqlite3".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/common/sqlitedb/conn.hpp"
#include "internal/types/imap_folder.hpp"

namespace vesk::plugins::mailstorage::maildir::mbox {

inline constexpr std::string_view subscriptionDBFileName = "vesk_subscription.sqlite3";
inline constexpr std::string_view dailySentMsgCountDBFileName = "vesk_daily_sent_msg_count.sqlite3";

// The subscribed folder names of one mailbox, over a connection of its own until Close. Names are
// kept as the client gives them, duplicates included, and matched case-sensitively. One caller at
// a time; not to be used after Close.
class subscription final : public types::ImapSubscription {
public:
  explicit subscription(common::sqlitedb::Conn conn) : conn_(std::move(conn)) {}

  Status Close(const Context& ctx) override;
  // Adds the name; a name already subscribed gains a second row.
  Status Subscribe(const Context& ctx, std::string_view name) override;
  // The names in the order stored, duplicates included.
  Result<std::vector<std::string>> Subscribed(const Context& ctx) override;
  // Removes every row of exactly that name; an unknown name is no error.
  Status Unsubscribe(const Context& ctx, std::string_view name) override;

private:
  common::sqlitedb::Conn conn_;
};

// Opens (creating when missing) the subscription database in `inboxDir` and, unless there already,
// subscribes "INBOX" and the modified UTF-7 names of the domain's five special folders (read
// under the plug-in's settings `root`). Seeding holds the database's write lock, so two first
// openings at once subscribe each name once. Failures traced; no object then.
Result<std::unique_ptr<subscription>> newSubscription(const Context& ctx, std::string_view root,
                                                      std::string_view inboxDir, std::string_view domain);

// The two daily sent-message counters of a mailbox.
enum class DailySentMsgCounter { Internal, External };

// The counter operations open the counter database in `inboxDir` (made, with its one row (0, 0),
// when missing), run one statement in a transaction of its own and close it again, so any number
// of callers may work on one mailbox's counters at once.
//
// Both counters set to 0.
Status ResetDailySentMsgCount(const Context& ctx, std::string_view inboxDir);
// Adds the two numbers (negative ones decrease) to the counters in one statement.
Status IncDailySentMsgCount(const Context& ctx, std::string_view inboxDir, int64_t internalCount,
                            int64_t externalCount);
// The chosen counter; a stored value that is not a decimal integer reads as 0.
Result<int64_t> GetDailySentMsgCount(const Context& ctx, std::string_view inboxDir, DailySentMsgCounter counter);

}  // namespace vesk::plugins::mailstorage::maildir::mbox
