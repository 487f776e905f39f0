// Maildir flag signs over a folder index: flag names (system flags and keywords, any bytes) to
// signs and back, and a flag change written into a message file name and read back from it.
//
// Input: the first line is a sign string, every further line a flag name (at most kMaxNames).
// One folder with one message is made per process; before each input the message's file name
// loses its signs and the index forgets every keyword, so each input starts from the six default
// flags and costs at most kMaxNames look-ups.

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/driver/fuzz.hpp"
#include "internal/common/helpers/unicode/unicode.hpp"
#include "internal/common/journal/journal.hpp"
#include "internal/common/sqlitedb/conn.hpp"
#include "internal/common/timeutil/timeutil.hpp"
#include "internal/plugins/mailstorage/maildir/flags/flags.hpp"
#include "internal/plugins/mailstorage/maildir/mbox/folder.hpp"

namespace mbox = vesk::plugins::mailstorage::maildir::mbox;
namespace flags = vesk::plugins::mailstorage::maildir::flags;
namespace unicode = vesk::common::helpers::unicode;
using vesk::Context;

namespace {

constexpr size_t kMaxNames = 80;  // more than the 62 signs, so that the pool runs out

struct State {
  std::filesystem::path dir;
  std::unique_ptr<mbox::folder> folder;
  vesk::common::message::ImapMsgInfo info;  // the one message, its "path" kept current
  std::string curDir;
};
State* state = nullptr;

void removeDir() {
  if (state != nullptr) std::filesystem::remove_all(state->dir);
}

// The flag table as the folder is expected to hold it: sign, name as first stored, folded name.
struct Model {
  struct Row {
    char sign;
    std::string name;
    std::string folded;
  };
  std::vector<Row> rows;

  Model() {
    for (const auto& [sign, name] : flags::defaultFlags) rows.push_back({sign[0], std::string(name), unicode::ToLower(name)});
  }
  // The sign of `name`, a new one taken from the pool when the name is new; none when it is spent.
  std::optional<char> sign(std::string_view name) {
    const std::string folded = unicode::ToLower(name);
    for (const auto& r : rows) {
      if (r.folded == folded) return r.sign;
    }
    for (const char c : flags::FlagCharPool) {
      if (std::ranges::none_of(rows, [&](const Row& r) { return r.sign == c; })) {
        rows.push_back({c, std::string(name), folded});
        return c;
      }
    }
    return std::nullopt;
  }
  const Row* bySign(char c) const {
    for (const auto& r : rows) {
      if (r.sign == c) return &r;
    }
    return nullptr;
  }
};

bool inPool(char c) { return flags::FlagCharPool.find(c) != std::string_view::npos; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vesk::common::journal::SetJournalWriter([](int, const std::string&) {});
  const Context ctx = Context::Background();
  std::string tmpl = (std::filesystem::temp_directory_path() / "vesk-flags-fuzz-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) vesk::fuzz::Fail("mkdtemp failed");
  state = new State{tmpl, nullptr, {}, {}};
  std::atexit(removeDir);
  auto f = mbox::NewFolder(ctx, tmpl, "INBOX", "example.com");
  if (!f) vesk::fuzz::Fail("the folder cannot be opened");
  state->folder = std::move(*f);
  // Every flag look-up is a write transaction: without syncing the scratch index to disk an input
  // costs a few milliseconds instead of tens.
  if (!state->folder->Index().ExecScript(ctx, "PRAGMA synchronous = off;")) vesk::fuzz::Fail("no pragma");
  auto rw = state->folder->GetReaderWriterForNewMessage(ctx);
  if (!rw || !(*rw)->Write("From: a@example.com\r\nSubject: flags\r\n\r\nbody\r\n")) vesk::fuzz::Fail("no new message");
  auto mid = state->folder->AddMsg(ctx, **rw, vesk::common::timeutil::Time::FromUnix(1700000000));
  if (!mid || !(*rw)->Close()) vesk::fuzz::Fail("the message cannot be delivered");
  state->curDir = (std::filesystem::path(tmpl) / "cur").string();
  state->info.Mid = *mid;
  state->info.Params["path"] = state->curDir + "/" + *mid + ":2,";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Context ctx = Context::Background();
  mbox::folder& f = *state->folder;
  auto& info = state->info;
  const std::string& mid = info.Mid;

  // Reset: the file without signs, the index with the default flags only.
  const std::string bare = state->curDir + "/" + mid + ":2,";
  if (info.Params["path"] != bare) {
    std::filesystem::rename(info.Params["path"], bare);
    info.Params["path"] = bare;
  }
  FUZZ_CHECK(f.Index().ExecScript(ctx, "delete from flags where sign not in ('D','F','P','R','S','T')"));

  // Decode: the sign string, then the names.
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nl = in.find('\n');
  const std::string_view signText = in.substr(0, nl);
  std::vector<std::string> names;
  for (size_t pos = nl; pos != std::string_view::npos && names.size() < kMaxNames;) {
    const size_t next = in.find('\n', pos + 1);
    names.emplace_back(in.substr(pos + 1, next == std::string_view::npos ? next : next - pos - 1));
    pos = next;
  }

  // Names to signs: one sign a name in order while the pool lasts, the old sign for a name met
  // before in any case; the names the signs give back are the first spellings of those names.
  Model model;
  std::string want;
  std::vector<const std::string*> signed_;
  for (const auto& n : names) {
    if (const auto c = model.sign(n)) {
      want += *c;
      signed_.push_back(&n);
    }
  }
  const std::string signs = f.flagNamesToSigns(ctx, names);
  FUZZ_CHECK(signs == want);
  FUZZ_CHECK(std::ranges::all_of(signs, inPool));

  info.Params["path"] = state->curDir + "/" + mid + ":2," + signs;  // read from the path alone
  auto back = f.getMsgFlagNames(ctx, info);
  FUZZ_CHECK(back);
  FUZZ_CHECK(back->size() == signs.size());
  for (size_t i = 0; i < back->size(); ++i) {
    FUZZ_CHECK((*back)[i] == model.bySign(signs[i])->name);
    FUZZ_CHECK(unicode::ToLower((*back)[i]) == unicode::ToLower(*signed_[i]));
  }

  // Any sign string in a file name: the characters the table holds give their names in order.
  if (signText.find(',') == std::string_view::npos && signText.find('/') == std::string_view::npos) {
    info.Params["path"] = state->curDir + "/" + mid + ":2," + std::string(signText);
    const mbox::MidFlags mf = mbox::getMidFlagsFromFName(mbox::msgFileName(info.Params["path"]));
    FUZZ_CHECK(mf.Mid == mid && mf.Signs == signText);
    auto got = f.getMsgFlagNames(ctx, info);
    FUZZ_CHECK(got);
    std::vector<std::string> wantNames;
    for (const char c : signText) {
      if (const auto* r = model.bySign(c)) wantNames.push_back(r->name);
    }
    FUZZ_CHECK(*got == wantNames);
  }
  info.Params["path"] = bare;

  // A flag change: the names trimmed, blank ones dropped, each normalised to its first spelling;
  // the file renamed to "<mid>:2,<signs>" with each sign once, in ascending byte order.
  std::string changeSigns;
  for (const auto& n : names) {
    const std::string_view t = unicode::TrimSpace(n);
    if (t.empty()) continue;
    if (const auto c = model.sign(t)) changeSigns += *c;
  }
  std::ranges::sort(changeSigns);
  changeSigns.erase(std::ranges::unique(changeSigns).begin(), changeSigns.end());
  auto changed = f.setMsgFlagNames(ctx, info, names);
  FUZZ_CHECK(changed);
  FUZZ_CHECK(changed->Count == static_cast<int64_t>(changeSigns.size()));
  const std::string file = std::string(mbox::msgFileName(info.Params["path"]));
  FUZZ_CHECK(file == mid + ":2," + changeSigns);
  FUZZ_CHECK(std::filesystem::exists(info.Params["path"]));
  const mbox::MidFlags mf = mbox::getMidFlagsFromFName(file);
  FUZZ_CHECK(mf.Mid == mid && mf.Signs == changeSigns);
  std::vector<std::string> wantNames;
  for (const char c : changeSigns) wantNames.push_back(model.bySign(c)->name);
  FUZZ_CHECK(changed->Names == wantNames);
  auto reread = f.getMsgFlagNames(ctx, info);
  FUZZ_CHECK(reread && *reread == wantNames);
  return 0;
}
