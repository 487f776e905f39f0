/*
 * Lets the folder objects of one fake mailbox see the same subscriptions. GetSubscription wraps
 * the folder's shared list in a new object, whose methods read or change that list under the
 * list's own mutex, so a change made through one object shows in the others.
 */
#include "internal/testsupport/fakeplugins/folder.hpp"

#include <algorithm>

#include "internal/common/trace/trace.hpp"

namespace vesk::testsupport::fakeplugins {

Status Subscription::Subscribe(const Context&, std::string_view name) {
  std::lock_guard lock(list_->mu);
  // A name already present is left in its place, and the call still succeeds.
  if (std::find(list_->names.begin(), list_->names.end(), name) == list_->names.end()) {
    list_->names.emplace_back(name);
  }
  return {};
}

Result<std::vector<std::string>> Subscription::Subscribed(const Context&) {
  std::lock_guard lock(list_->mu);
  return list_->names;
}

Status Subscription::Unsubscribe(const Context&, std::string_view name) {
  std::lock_guard lock(list_->mu);
  // A name that is not in the list removes nothing and is no error.
  std::erase(list_->names, std::string(name));
  return {};
}

Error Folder::NotImplemented() { return common::trace::NotImplemented(); }

Result<std::unique_ptr<types::ImapSubscription>> Folder::GetSubscription(const Context&) {
  if (subscriptionErr_) return Fail(subscriptionErr_);
  return std::make_unique<Subscription>(list_);
}

}  // namespace vesk::testsupport::fakeplugins
