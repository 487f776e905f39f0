// What the PostgreSQL storage's append computes from a message's bytes, run by hand:
//   bench/compare.py build/bench/append_items_bench items floor --benchmark_repetitions=5
// over Python's test_email messages and the crafted messages of
// internal/plugins/mailstorage/imap/testdata/synthetic, in CRLF, 100 times ("Corpus100"), and over
// one 1 MB multipart message of a text part, an HTML part and a Base64 attachment ("Message1MB").
// Subjects, each from the message's bytes in a new message buffer:
//   items        boxes::MessageItems, all the append computes: header items, texts of the search
//                index, ENVELOPE, BODY, BODYSTRUCTURE (toUtf8), size and a copy of the bytes;
//   headers      its header items: GetRawImapMessage, GetPartsHeaders (GetPartHeaderItems);
//   texts        its texts: GetRawImapMessage, common::util::MsgDecodedTextParts;
//   builders     its ENVELOPE, BODY and BODYSTRUCTURE: rawmessage::Read, imap::EnvelopeFields,
//                imap::BodyAndBodystructure with toUtf8;
//   builders_raw the same builders with toUtf8 false, as the Maildir storage keeps them;
//   walk         rawmessage::Read and every part walked, every leaf body drained;
//   floor        rawmessage::Read and a drain of the rest of the same bytes.
// Items are message bytes, so compare.py's "Mops/s" columns read as MB/s. Run from the source
// tree (or set VESK_SOURCE_DIR) for the crafted messages.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/common/helpers/bytes_reader_writer.hpp"
#include "internal/common/rawmessage/entity.hpp"
#include "internal/common/rawmessage/stream.hpp"
#include "internal/common/util/text_parts.hpp"
#include "internal/plugins/mailstorage/imap/structure.hpp"
#include "internal/plugins/mailstorage/pgsql2/boxes/folder.hpp"
#include "internal/plugins/mailstorage/pgsql2/imap_tools/imap_tools.hpp"
#include "internal/testsupport/testmail/testmail.hpp"
#include "bench_messages.hpp"
#include "rawmessage_drain.hpp"

namespace {

namespace rm = vesk::common::rawmessage;
namespace imap = vesk::plugins::mailstorage::imap;
namespace pg2 = vesk::plugins::mailstorage::pgsql2;
namespace testmail = vesk::testsupport::testmail;
using vesk::Context;

constexpr int kCorpusRepeat = 100;
const Context ctx = Context::Background();

std::string toCrlf(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out;
}

std::vector<std::string> loadCorpus() {
  auto files = testmail::PythonEmailMessages();
  std::vector<std::filesystem::path> crafted;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(
           testmail::SourcePath("internal/plugins/mailstorage/imap/testdata/synthetic"), ec)) {
    if (e.path().extension() == ".eml") crafted.push_back(e.path());
  }
  std::ranges::sort(crafted);
  files.insert(files.end(), crafted.begin(), crafted.end());
  std::vector<std::string> out;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    out.push_back(toCrlf(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())));
  }
  return out;
}

const std::vector<std::string>& corpus() {
  static const auto messages = loadCorpus();
  return messages;
}

// 1 MB: a quarter plain text, a quarter HTML, half a Base64 attachment; four entities with
// header fields, two text parts, one leaf the texts skip.
const std::string& message1MB() {
  static const std::string msg =
      vesk::bench::Multipart(1 << 20, "=?UTF-8?B?0J/RgNC40LLQtdGC?= bench", "m1");
  return msg;
}

// --- the subjects: each takes the message's bytes and returns a size to keep ------------------

size_t items(const std::string& m) {
  auto rw = vesk::common::helpers::NewBytesReaderWriter(m);
  auto in = pg2::boxes::MessageItems(ctx, *rw);
  return in ? in->headerItems.size() + in->textParts.size() + in->bodyStructExt.size() : 0;
}

size_t headers(const std::string& m) {
  auto view = pg2::imap_tools::GetRawImapMessage(ctx, vesk::common::helpers::NewBytesReaderWriter(m));
  return view ? pg2::imap_tools::GetPartsHeaders(ctx, **view).size() : 0;
}

size_t texts(const std::string& m) {
  auto view = pg2::imap_tools::GetRawImapMessage(ctx, vesk::common::helpers::NewBytesReaderWriter(m));
  return view ? vesk::common::util::MsgDecodedTextParts(ctx, **view).size() : 0;
}

template <bool toUtf8>
size_t builders(const std::string& m) {
  auto rw = vesk::common::helpers::NewBytesReaderWriter(m);
  auto e = rm::Read(rm::MessageReader(*rw));
  if (!e) return 0;
  const imap::StructureOptions options{.toUtf8 = toUtf8};
  const std::string envelope = imap::EnvelopeFields(e->header, options);
  auto [body, bodystructure] = imap::BodyAndBodystructure(*e, options);
  return envelope.size() + body.size() + bodystructure.size();
}

size_t walk(const std::string& m) {
  auto rw = vesk::common::helpers::NewBytesReaderWriter(m);
  auto e = rm::Read(rm::MessageReader(*rw));
  return e ? vesk::bench::DrainParts(*e) : 0;
}

size_t floor(const std::string& m) {
  auto rw = vesk::common::helpers::NewBytesReaderWriter(m);
  auto e = rm::Read(rm::MessageReader(*rw));
  return e ? vesk::bench::DrainReader(*e->Body) : 0;
}

void runCorpus(benchmark::State& state, size_t (*subject)(const std::string&)) {
  const auto& messages = corpus();
  if (messages.empty()) {
    state.SkipWithError("test_email messages missing: install libpython3.11-testsuite");
    return;
  }
  size_t bytes = 0;
  for (const auto& m : messages) bytes += m.size();
  for (auto _ : state) {
    size_t n = 0;
    for (int i = 0; i < kCorpusRepeat; ++i) {
      for (const auto& m : messages) n += subject(m);
    }
    benchmark::DoNotOptimize(n);
  }
  state.counters["messages"] = static_cast<double>(messages.size() * kCorpusRepeat);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes * kCorpusRepeat));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * bytes * kCorpusRepeat));
}

void runMessage1MB(benchmark::State& state, size_t (*subject)(const std::string&)) {
  const auto& m = message1MB();
  for (auto _ : state) benchmark::DoNotOptimize(subject(m));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * m.size()));
}

struct Subject {
  const char* name;
  size_t (*fn)(const std::string&);
};

const Subject kSubjects[] = {{"items", items},
                             {"headers", headers},
                             {"texts", texts},
                             {"builders", builders<true>},
                             {"builders_raw", builders<false>},
                             {"walk", walk},
                             {"floor", floor}};

[[maybe_unused]] const bool registered = [] {
  for (const auto& s : kSubjects) {
    benchmark::RegisterBenchmark((std::string("Corpus100/") + s.name).c_str(),
                                 [fn = s.fn](benchmark::State& st) { runCorpus(st, fn); })
        ->Unit(benchmark::kMillisecond);
  }
  for (const auto& s : kSubjects) {
    benchmark::RegisterBenchmark((std::string("Message1MB/") + s.name).c_str(),
                                 [fn = s.fn](benchmark::State& st) { runMessage1MB(st, fn); })
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
