// The list step: the SMTP greylist with one timestamp per entry, and the four SMTP white and
// black lists. These live under keys outside the settings model, so they are copied by key.
#include <unordered_set>

#include <fmt/format.h>

#include "cmd/app/app.hpp"
#include "internal/common/noerrors/noerrors.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/engines/mail/smtp/smtpacl/smtpacl.hpp"
#include "internal/plugins/settingsdb/normalize.hpp"
#include "internal/plugins/settingsdb/settings.hpp"
#include "internal/settings/accessors.hpp"

namespace vesk::cmd::app {

namespace {

using common::noerrors::PanicToError;
using common::trace::Trace;
using engines::mail::smtp::smtpacl::ipList;
using engines::mail::smtp::smtpacl::senderList;

// One greylist list with the timestamp of each entry, position by position.
struct GreyEntries {
  std::vector<std::string> entries;
  std::vector<int64_t> timestamps;
};

constexpr const char* kGreylisted = "greylist|greylisted";
constexpr const char* kWhitelisted = "greylist|whitelisted";

std::string TimestampKey(std::string_view list, std::string_view entry) {
  return fmt::format("{}|{}|timestamp", list, entry);
}

GreyEntries ReadGreyEntries(const Context& ctx, std::string_view list) {
  GreyEntries g;
  g.entries = settings::MustGetStringList(ctx, list);
  for (const auto& e : g.entries) g.timestamps.push_back(settings::MustGetInt(ctx, TimestampKey(list, e)));
  return g;
}

// Adds to the target's list the entries it does not hold yet, after what it holds and in source
// order, so a second run after a failed one leaves no duplicates; then writes every entry's
// timestamp. The list is read and written once: appending entry by entry would rewrite the whole
// stored list for each entry, which makes a large greylist quadratic.
void WriteGreyEntries(const Context& ctx, std::string_view list, const GreyEntries& g) {
  if (g.entries.empty()) return;
  std::vector<std::string> merged = settings::MustGetStringList(ctx, list);
  std::unordered_set<std::string> held(merged.begin(), merged.end());
  for (const auto& e : g.entries) {
    if (held.insert(plugins::settingsdb::NormalizeListEntry(e)).second) merged.push_back(e);
  }
  if (auto st = plugins::settingsdb::Settings.Get()->SetStringList(ctx, list, merged); !st) {
    common::noerrors::RaisePanic(Trace(st.error()));
  }
  for (size_t i = 0; i < g.entries.size(); ++i) {
    settings::MustSetInt(ctx, TimestampKey(list, g.entries[i]), g.timestamps[i]);
  }
}

}  // namespace

Status copyGreylist(const Context& ctx) {
  MakeSourceActive();
  int64_t cleanExpiredLock = 0, lastClean = 0;
  GreyEntries greylisted, whitelisted;
  if (Error err = PanicToError([&] {
        cleanExpiredLock = settings::MustGetInt(ctx, "greylist|cleanExpiredLock");
        lastClean = settings::MustGetInt(ctx, "greylist|lastClean");
        greylisted = ReadGreyEntries(ctx, kGreylisted);
        whitelisted = ReadGreyEntries(ctx, kWhitelisted);
      })) {
    return Fail(Trace(err));
  }
  TargetActive target;
  if (Error err = PanicToError([&] {
        settings::MustSetInt(ctx, "greylist|cleanExpiredLock", cleanExpiredLock);
        settings::MustSetInt(ctx, "greylist|lastClean", lastClean);
        WriteGreyEntries(ctx, kGreylisted, greylisted);
        WriteGreyEntries(ctx, kWhitelisted, whitelisted);
      })) {
    return Fail(Trace(err));
  }
  return {};
}

Status copyBlackWhite(const Context& ctx) {
  MakeSourceActive();
  const std::string keys[] = {ipList.at("black"), senderList.at("black"), ipList.at("white"),
                              senderList.at("white")};
  std::vector<std::vector<std::string>> lists;
  if (Error err = PanicToError([&] {
        for (const auto& key : keys) lists.push_back(settings::MustGetStringList(ctx, key));
      })) {
    return Fail(Trace(err));
  }
  TargetActive target;
  for (size_t i = 0; i < lists.size(); ++i) {
    if (auto st = TargetSettings->SetStringList(ctx, keys[i], lists[i]); !st) return Fail(Trace(st.error()));
  }
  return {};
}

Status copyLists(const Context& ctx) {
  if (auto st = copyGreylist(ctx); !st) return Fail(Trace(st.error()));
  if (auto st = copyBlackWhite(ctx); !st) return Fail(Trace(st.error()));
  return {};
}

}  // namespace vesk::cmd::app
