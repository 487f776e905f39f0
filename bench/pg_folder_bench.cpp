// The PostgreSQL folder object against its own SQL and the Maildir folder, run by hand:
//   scripts/with-test-servers.sh build/bench/pg_folder_bench [N]
// APPEND of N messages of 4 KB and of 100 KB through Folder::AddMsg (the message read and its
// items computed per message), beside sql::AddMsg of items computed once (the difference is what
// computing the items costs) and beside the Maildir folder's AddMsg; then EXPUNGE of N \Deleted
// messages with the recovery folder on (moved there, then removed at once: a store without a task
// queue) beside the Maildir folder's. N defaults to 1000.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "pgstorage_bench_env.hpp"
#include "internal/common/helpers/bytes_reader_writer.hpp"
#include "internal/common/helpers/root_ctx.hpp"
#include "internal/plugins/mailstorage/maildir/mbox/folder.hpp"
#include "internal/plugins/mailstorage/pgsql2/boxes/folder.hpp"
#include "internal/plugins/mailstorage/pgsql2/migrate/migrate.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/folders.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/mailboxes.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/messages.hpp"
#include "internal/plugins/mailstorage/pgsql2/tools/tools.hpp"

namespace {

namespace pg2 = vesk::plugins::mailstorage::pgsql2;
namespace maildir = vesk::plugins::mailstorage::maildir;
using vesk::bench::StorageBenchEnv;

// Sets up one PostgreSQL mailbox and one Maildir directory in main, then prints a line with
// seconds and messages per second for each way of storing the same text. The mailbox has to be
// registered and migrated before a folder is opened on it, and the two storages then take turns on
// the same sizes. append drives either folder through the common ImapFolder interface, so both do
// the same steps, while the SQL variant goes around it. A failed call ends the run through must,
// so a printed figure comes from calls that succeeded.
constexpr std::string_view kRoot = "plugins|2|pgStorage";
constexpr std::string_view kMaildirRoot = "plugins|2|maildirStorage";
constexpr std::string_view kDomain = "bench.example";
const std::string kEmail = "bench@bench.example";

// Takes the result by value so that its content can be moved out, which also lets it hand on
// move-only values such as folder pointers. The value is read only after the error check, so die
// must not return.
template <typename T>
T must(vesk::Result<T> r, std::string_view what) {
  if (!r) StorageBenchEnv::die(fmt::format("{}: {}", what, r.error().Message()));
  return std::move(*r);
}
void must(const vesk::Status& st, std::string_view what) {
  if (!st) StorageBenchEnv::die(fmt::format("{}: {}", what, st.error().Message()));
}

// Puts i into the Subject and Message-ID, so different numbers give different messages. Body lines
// of 57 bytes are added until the total reaches size, so the text can run up to 56 bytes over it;
// a size smaller than the headers gives the headers alone.
std::string message(size_t size, int i) {
  std::string head = fmt::format(
      "From: Ann <ann@bench.example>\r\nTo: bench@bench.example\r\nSubject: bench message {}\r\n"
      "Message-ID: <{}@bench.example>\r\nDate: Mon, 7 Feb 1994 21:52:25 -0800\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n\r\n",
      i, i);
  std::string body;
  while (head.size() + body.size() < size) body += "The quick brown fox jumps over the lazy dog. 0123456789\r\n";
  return head + body;
}

// The steady clock never goes backwards, so a change of the system time during a run cannot spoil
// the figure.
double seconds(const std::function<void()>& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void report(std::string_view what, int n, double s) {
  // A string_view need not end in a zero byte, so its length is passed as the precision. Names are
  // padded to 58 columns to line the figures up.
  std::printf("%-58.*s %8.2f s %10.0f msg/s\n", static_cast<int>(what.size()), what.data(), s, n / s);
}

void append(vesk::types::ImapFolder& f, const vesk::Context& ctx, const std::string& text,
            std::vector<std::string> flags) {
  // The folder that will store the message also supplies its reader-writer, a new one for each
  // message. Getting it, writing the text and closing it are all inside the timed append.
  auto rw = must(f.GetReaderWriterForNewMessage(ctx), "rw");
  must(rw->Write(text), "write");
  rw->SetFlags(std::move(flags));
  must(f.AddMsg(ctx, *rw, vesk::common::timeutil::Time::Now()), "append");
  (void)rw->Close();
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 1000;
  const vesk::Context ctx =
      vesk::WithValue(vesk::Context::Background(), vesk::common::helpers::kIsRootContextKey, true);
  StorageBenchEnv env(ctx, "vesk_pg_folder_bench", std::string(kRoot), kDomain, "select 1;");
  // The same prefix goes to the registration, the migration, the folder objects and the direct
  // SQL, so that all of them address the same mailbox.
  const std::string prefix = pg2::tools::GetPrefix(kEmail);
  must(pg2::sql::RegisterMbox(ctx, *env.admin, kDomain, kEmail, prefix, "KeyA"), "register");
  auto main = must(env.pools->Get(ctx, kDomain, ""), "pool");
  must(pg2::migrate::MboxMigrate(ctx, *main, prefix), "migrate");
  // The process id in the name keeps runs that overlap from sharing a directory.
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("vesk-pg-folder-bench-{}", getpid());
  std::filesystem::create_directories(dir);

  for (const size_t size : {size_t{4096}, size_t{102400}}) {
    // Built once outside the timed sections, so making the text costs the figures nothing; all n
    // messages of a size are identical.
    const std::string text = message(size, 0);
    const std::string label = fmt::format("{} KB", size / 1024);
    // The folder object appends to "A4 KB" and the direct SQL to "S4 KB", so neither run adds to
    // the messages of the other.
    auto folder = must(pg2::boxes::newFolder(ctx, kRoot, "A" + label, kEmail, prefix, kDomain, *env.pools), "open");
    report(fmt::format("APPEND {} x {} through the folder", n, label), n,
           seconds([&] {
             for (int i = 0; i < n; ++i) append(*folder, ctx, text, {"\\Seen"});
           }));

    auto rw = vesk::common::helpers::NewBytesReaderWriter(text);
    rw->SetFlags({"\\Seen"});
    // Computed before the clock starts and reused for all n inserts, with the same flag as the
    // other two runs. The target folder travels inside the items, so its name must be set before
    // AddMsg.
    auto items = must(pg2::boxes::MessageItems(ctx, *rw), "items");
    items.folderName = "S" + label;
    must(pg2::sql::AddFolder(ctx, *env.pools, kDomain, prefix, items.folderName, false), "folder");
    report(fmt::format("APPEND {} x {} as SQL of items computed once", n, label), n, seconds([&] {
             for (int i = 0; i < n; ++i) must(pg2::sql::AddMsg(ctx, *env.pools, kDomain, prefix, items), "sql");
           }));

    auto md = must(maildir::mbox::NewFolder(ctx, (dir / ("." + std::to_string(size))).string(), "M", kDomain),
                   "maildir");
    report(fmt::format("APPEND {} x {} through the Maildir folder", n, label), n, seconds([&] {
             for (int i = 0; i < n; ++i) append(*md, ctx, text, {"\\Seen"});
           }));
    (void)md->Close(ctx);
  }

  // EXPUNGE with the recovery folder on, at once: a store without a task queue.
  auto noQueue = std::make_shared<vesk::testsupport::memsettings::Store>("sqliteSettingsDB");
  vesk::testsupport::memsettings::ScopedActive active(noQueue);
  // The key becomes "plugins|2|pgStorage|bench.example|RecoveryEnabled". The next line sets the
  // same for the Maildir root, so that both expunges do the same kind of work.
  must(noQueue->SetBool(ctx, fmt::format("{}|{}|RecoveryEnabled", kRoot, kDomain), true), "setting");
  must(noQueue->SetBool(ctx, fmt::format("{}|{}|RecoveryEnabled", kMaildirRoot, kDomain), true), "setting");
  auto ex = must(pg2::boxes::newFolder(ctx, kRoot, "Expunge", kEmail, prefix, kDomain, *env.pools), "open");
  // Filling the folder is not timed. Here each message gets its own number, so the moved messages
  // differ in Subject and Message-ID.
  for (int i = 0; i < n; ++i) append(*ex, ctx, message(4096, i), {"\\Deleted"});
  size_t removed = 0;
  report(fmt::format("EXPUNGE {} \\Deleted x 4 KB, recovery on, folder", n), n, seconds([&] {
           removed = must(ex->ExpungeReturnNums(ctx), "expunge").size();
         }));
  // A run that expunged fewer or more than n messages would make the rate above meaningless, so it
  // ends the program.
  if (removed != static_cast<size_t>(n)) StorageBenchEnv::die("expunge count");

  auto mdEx = must(maildir::mbox::NewFolder(ctx, (dir / ".Expunge").string(), "Expunge", kDomain), "maildir");
  for (int i = 0; i < n; ++i) append(*mdEx, ctx, message(4096, i), {"\\Deleted"});
  report(fmt::format("EXPUNGE {} \\Deleted x 4 KB, recovery on, Maildir folder", n), n, seconds([&] {
           removed = must(mdEx->ExpungeReturnNums(ctx), "expunge").size();
         }));
  (void)mdEx->Close(ctx);
  std::filesystem::remove_all(dir);
  return 0;
}
