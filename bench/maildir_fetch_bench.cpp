// FETCH 1:* (FLAGS UID ENVELOPE BODYSTRUCTURE) in UID mode over a Maildir folder, timed from the
// folder's opening to the last response, with the folder's files evicted from the page cache
// first (cold) and right after another run (warm). Run by bench/maildir_fetch_bench.sh, which
// times Dovecot's imap on a copy of the same files beside it:
//   maildir_fetch_bench DIR [MESSAGES [ITEMS]]
// makes DIR/vesk (MESSAGES messages, default 10,000, of four shapes: plain, alternative,
// with an attachment, many recipients) and its copy DIR/Maildir when DIR/vesk is missing.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/common/timeutil/timeutil.hpp"
#include "internal/plugins/mailstorage/maildir/mbox/folder.hpp"

namespace {

namespace fs = std::filesystem;
namespace mbox = vesk::plugins::mailstorage::maildir::mbox;
using vesk::Context;

std::string items = "(FLAGS UID ENVELOPE BODYSTRUCTURE)";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

std::string lines(size_t bytes, char c) {
  std::string out;
  while (out.size() < bytes) out += std::string(74, c) + "\r\n";
  return out;
}

// Message i of the folder: one of four shapes, sizes varying with i.
std::string message(int i) {
  std::string head = fmt::format(
      "Date: Tue, 14 Nov 2023 22:13:{:02} +0000\r\nFrom: \"Sender {}\" <sender{}@example.com>\r\n"
      "To: rcpt@example.org\r\nMessage-ID: <{}@example.com>\r\n",
      i % 60, i, i % 97, i);
  const size_t size = 1000 + static_cast<size_t>(i * 7919 % 6000);
  switch (i % 4) {
    case 0:
      return head + fmt::format("Subject: plain {}\r\n\r\n", i) + lines(size, 'p');
    case 1:
      return head + fmt::format("Subject: alternative {}\r\nMIME-Version: 1.0\r\n", i) +
             "Content-Type: multipart/alternative; boundary=\"alt\"\r\n\r\n--alt\r\n"
             "Content-Type: text/plain; charset=utf-8\r\n\r\n" + lines(size, 't') +
             "--alt\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>" + lines(size, 'h') +
             "</p>\r\n--alt--\r\n";
    case 2:
      return head + fmt::format("Subject: =?UTF-8?B?0J/RgNC40LLQtdGC?= {}\r\nMIME-Version: 1.0\r\n", i) +
             "Content-Type: multipart/mixed; boundary=\"mix\"\r\n\r\n--mix\r\n"
             "Content-Type: text/plain; charset=us-ascii\r\n\r\n" + lines(size / 4, 'b') +
             "--mix\r\nContent-Type: application/pdf; name=\"doc.pdf\"\r\n"
             "Content-Disposition: attachment; filename=\"doc.pdf\"\r\n"
             "Content-Transfer-Encoding: base64\r\n\r\n" + lines(size * 4, 'Q') + "--mix--\r\n";
    default: {
      std::string to = "Cc: ";
      for (int r = 0; r < 12; ++r) to += fmt::format("{}\"Person {}\" <p{}@example.net>", r ? ", " : "", r, r);
      return head + to + fmt::format("\r\nSubject: many recipients {}\r\n\r\n", i) + lines(size / 2, 'm');
    }
  }
}

std::unique_ptr<mbox::folder> openFolder(const Context& ctx, const fs::path& p) {
  auto f = mbox::NewFolder(ctx, p.string(), "INBOX", "example.com");
  if (!f) die(f.error().Message());
  return std::move(*f);
}

void make(const Context& ctx, const fs::path& dir, int count) {
  fs::create_directories(dir / "vesk");
  auto f = openFolder(ctx, dir / "vesk");
  const std::vector<std::vector<std::string>> flags = {{}, {"\\Seen"}, {"\\Seen", "\\Answered"}, {"\\Flagged"}};
  for (int i = 0; i < count; ++i) {
    auto rw = f->GetReaderWriterForNewMessage(ctx);
    if (!rw || !(*rw)->Write(message(i))) die("cannot write a new message");
    (*rw)->SetFlags(flags[i % flags.size()]);
    auto mid = f->AddMsg(ctx, **rw, vesk::common::timeutil::Time::FromUnix(1700000000 + 37 * i));
    if (!mid) die(mid.error().Message());
    (void)(*rw)->Close();
  }
  if (!f->Close(ctx)) die("close");
  // The copy Dovecot reads: the same files with the same modification times.
  for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(dir / "Maildir" / sub);
  for (const auto& e : fs::directory_iterator(dir / "vesk" / "cur")) {
    const fs::path to = dir / "Maildir" / "cur" / e.path().filename();
    fs::copy_file(e.path(), to);
    fs::last_write_time(to, e.last_write_time());
  }
}

// Every file below `dir` written out and dropped from the page cache.
void evict(const fs::path& dir) {
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    const int fd = ::open(e.path().c_str(), O_RDONLY);
    if (fd < 0) continue;
    (void)::fdatasync(fd);
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

// Milliseconds from opening the folder to the last response; the responses' bytes in `bytes`.
double run(const Context& ctx, const fs::path& dir, size_t& bytes, size_t& count) {
  const auto start = std::chrono::steady_clock::now();
  auto f = openFolder(ctx, dir);
  auto it = f->GetFetchIter(ctx, "1:*", items, true);
  if (!it) die(it.error().Message());
  bytes = count = 0;
  (*it)([&](const vesk::types::FetchIterValue* v, const vesk::Error& err) {
    if (err) die(err.Message());
    bytes += v->Res.size();
    ++count;
    return true;
  });
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  (void)f->Close(ctx);
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) die("usage: maildir_fetch_bench DIR [MESSAGES]");
  const fs::path dir = argv[1];
  const int count = argc > 2 ? std::atoi(argv[2]) : 10000;
  if (argc > 3) items = argv[3];
  const Context ctx = Context::Background();
  if (!fs::exists(dir / "vesk" / "cur")) make(ctx, dir, count);

  size_t bytes = 0, answered = 0;
  evict(dir / "vesk");
  const double cold = run(ctx, dir / "vesk", bytes, answered);
  std::vector<double> warm;
  for (int i = 0; i < 5; ++i) warm.push_back(run(ctx, dir / "vesk", bytes, answered));
  std::ranges::sort(warm);
  std::printf("ours    FETCH 1:* %s, %zu messages, %zu bytes: cold %.1f ms, warm %.1f ms (median of 5)\n",
              items.c_str(), answered, bytes, cold, warm[2]);
  return 0;
}
