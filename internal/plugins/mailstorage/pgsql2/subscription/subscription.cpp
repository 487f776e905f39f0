/*
 * Keeps a mailbox's subscriptions by passing each change to the sql functions and by merging two
 * sources when listing: the mailbox's own rows and the shared folders open to its address.
 * NewSubscription builds the object and uses that same listing to decide which standard folders
 * still have to be subscribed. Close ends its use, and the other methods then fail.
 */
#include "internal/plugins/mailstorage/pgsql2/subscription/subscription.hpp"

#include <algorithm>
#include <set>

#include "internal/common/helpers/imap_utf7.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/pgsql2/sharing/sharing.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/subscription.hpp"
#include "internal/plugins/mailstorage/pgsql2/tools/tools.hpp"

namespace vesk::plugins::mailstorage::pgsql2::subscription {

namespace trace = common::trace;

const Error ErrSubscriptionClosed = NewError("subscription closed");

subscription::subscription(pool::Pool& pools, std::string sdbPluginRoot, std::string domain, std::string prefix,
                           std::string email)
    : pools_(&pools),
      sdbPluginRoot_(std::move(sdbPluginRoot)),
      domain_(std::move(domain)),
      prefix_(std::move(prefix)),
      email_(std::move(email)) {}

Status subscription::Close(const Context&) {
  // The null pointer is the closed mark the other methods test before they dereference it. The
  // pools are not owned, so nothing is released, and a second Close succeeds too.
  pools_ = nullptr;
  return {};
}

Status subscription::Subscribe(const Context& ctx, std::string_view name) {
  if (pools_ == nullptr) return Fail(trace::Trace(ErrSubscriptionClosed));
  if (auto st = sql::Subscribe(ctx, *pools_, domain_, prefix_, name); !st) return Fail(trace::Trace(st.error()));
  return {};
}

Status subscription::Unsubscribe(const Context& ctx, std::string_view name) {
  if (pools_ == nullptr) return Fail(trace::Trace(ErrSubscriptionClosed));
  if (auto st = sql::Unsubscribe(ctx, *pools_, domain_, prefix_, name); !st) return Fail(trace::Trace(st.error()));
  return {};
}

Result<std::vector<std::string>> subscription::Subscribed(const Context& ctx) {
  if (pools_ == nullptr) return Fail(trace::Trace(ErrSubscriptionClosed));
  auto names = sql::Subscribed(ctx, *pools_, domain_, prefix_);
  if (!names) return Fail(trace::Trace(names.error()));
  auto shared = sharing::List(ctx, *pools_, sdbPluginRoot_, domain_, email_);
  if (!shared) return Fail(trace::Trace(shared.error()));
  // Own names go first, so a folder present in both lists keeps its place among them.
  names->insert(names->end(), shared->begin(), shared->end());
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (auto& n : *names) {
    // The set takes its copy before the name is moved out, so the order of the two steps matters.
    // Own names INBOX, A and shared names A, B give INBOX, A, B.
    if (seen.insert(n).second) out.push_back(std::move(n));
  }
  auto root = tools::GetUtf7SharedRoot(ctx, sdbPluginRoot_, domain_);
  if (!root) return Fail(trace::Trace(root.error()));
  // Names are unique by now, so erasing one match is enough. The root is fetched in modified UTF-7
  // because the listed names are in that form.
  if (auto it = std::find(out.begin(), out.end(), *root); it != out.end()) out.erase(it);
  return out;
}

Result<std::unique_ptr<subscription>> NewSubscription(const Context& ctx, std::string_view sdbPluginRoot,
                                                      std::string_view domain, std::string_view prefix,
                                                      pool::Pool& pools, std::string_view email) {
  auto s = std::make_unique<subscription>(pools, std::string(sdbPluginRoot), std::string(domain),
                                          std::string(prefix), std::string(email));
  // This list is read once and not refreshed after the calls below. If two roles share one name,
  // both may reach Subscribe, and the second call changes nothing.
  auto current = s->Subscribed(ctx);
  if (!current) return Fail(trace::Trace(current.error()));
  auto has = [&](std::string_view name) { return std::find(current->begin(), current->end(), name) != current->end(); };
  if (!has("INBOX")) {
    if (auto st = s->Subscribe(ctx, "INBOX"); !st) return Fail(trace::Trace(st.error()));
  }
  // This lookup can also write: an unset recovery name is stored with its default.
  auto dirs = tools::GetDefDirs(ctx, sdbPluginRoot, domain);
  if (!dirs) return Fail(trace::Trace(dirs.error()));
  for (const auto& [role, utf8Name] : *dirs) {
    if (utf8Name.empty()) continue;
    // The settings hold UTF-8, the subscriptions modified UTF-7. Without the conversion a
    // non-ASCII name would never match and would be sent to Subscribe each time.
    const std::string name = common::helpers::ToImap4Utf7(utf8Name);
    if (has(name)) continue;
    // A special folder without a row subscribes nothing.
    if (auto st = s->Subscribe(ctx, name); !st) return Fail(trace::Trace(st.error()));
  }
  return s;
}

}  // namespace vesk::plugins::mailstorage::pgsql2::subscription
