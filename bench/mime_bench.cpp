// The raw message package beside GMime 3 and a memchr/memmem floor: parsing, walking every part
// and draining every leaf body of the test_email corpus (x100) and of a message with a 10 MB
// Base64 attachment; Base64 decoding beside OpenSSL's EVP_DecodeBlock; KOI8-R decoding through
// ICU beside iconv(3). Benchmarks are named "<operation>/<subject>" for bench/compare.py; items
// are bytes, so its "Mops/s" columns read as MB/s.
#include <benchmark/benchmark.h>
#include <gmime/gmime.h>
#include <iconv.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "internal/common/rawmessage/charsets.hpp"
#include "internal/common/rawmessage/codecs.hpp"
#include "internal/common/rawmessage/entity.hpp"
#include "rawmessage_drain.hpp"

namespace {

namespace rm = vesk::common::rawmessage;

// The messages are small, so one benchmark iteration walks the whole corpus this many times.
constexpr int kCorpusRepeat = 100;
constexpr size_t kAttachmentBytes = 10 * 1024 * 1024;

// Reads the msg_*.txt files as raw bytes; binary mode keeps their line endings as they are. A
// missing directory gives an empty list, which RunCorpus reports as a skipped benchmark.
std::vector<std::string> LoadCorpus() {
  std::vector<std::string> out;
  const std::filesystem::path dir = "/usr/lib/python3.11/test/test_email/data";
  if (!std::filesystem::exists(dir)) return out;
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    auto name = e.path().filename().string();
    if (name.starts_with("msg_") && name.ends_with(".txt")) files.push_back(e.path());
  }
  // directory_iterator has no defined order, so the files are sorted to have each run walk them in
  // the same sequence.
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return out;
}

// Loaded on first use and kept, so the subjects walk the same bytes from memory and no file
// reading falls inside a timed loop.
const std::vector<std::string>& Corpus() {
  static const auto corpus = LoadCorpus();
  return corpus;
}

// 57 input bytes encode to exactly 76 characters, and 80 bytes of buffer leave room for the NUL
// that EVP_EncodeBlock adds. Only the last line may be shorter. The last line ends in CRLF too,
// which Base64_EVP and AttachmentMessage count on.
std::string Base64Lines(const std::string& data) {
  std::string out;
  for (size_t i = 0; i < data.size(); i += 57) {
    unsigned char line[80];
    int n = EVP_EncodeBlock(line, reinterpret_cast<const unsigned char*>(data.data() + i),
                            static_cast<int>(std::min<size_t>(57, data.size() - i)));
    out.append(reinterpret_cast<char*>(line), static_cast<size_t>(n));
    out += "\r\n";
  }
  return out;
}

// The fixed seed gives the same bytes on every run, since the output of std::mt19937 is set by the
// standard. 10 MB ends up as 183,960 full lines and a last one that encodes the remaining 40
// bytes.
const std::string& AttachmentBase64() {
  static const std::string text = [] {
    std::mt19937 rng(23);
    std::string data(kAttachmentBytes, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    return Base64Lines(data);
  }();
  return text;
}

// Two parts, a short text and the attachment. The Base64 text already ends in CRLF, so the closing
// delimiter can follow directly and still starts its own line.
const std::string& AttachmentMessage() {
  static const std::string msg =
      "From: a@example.com\r\nTo: b@example.com\r\nSubject: report\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"=_b0und4ry\"\r\n\r\n"
      "--=_b0und4ry\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nSee the attachment.\r\n"
      "--=_b0und4ry\r\nContent-Type: application/octet-stream; name=data.bin\r\n"
      "Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=data.bin\r\n"
      "\r\n" +
      AttachmentBase64() + "--=_b0und4ry--\r\n";
  return msg;
}

// --- ours -------------------------------------------------------------------------------------

using vesk::bench::DrainReader;

// Parses the message and drains its parts; a message that cannot be read counts as 0 instead of
// stopping the run.
size_t WalkOurs(const std::string& message) {
  auto e = rm::Read(rm::StringReader(message));
  return e ? vesk::bench::DrainParts(*e) : 0;
}

// --- GMime --------------------------------------------------------------------------------------

struct GMimeInit {
  GMimeInit() { g_mime_init(); }
};

// Travels through GMime's untyped user pointer. The null stream is borrowed from the benchmark
// function, which creates and releases it.
struct gmimeWalk {
  GMimeStream* null;
  gint64 bytes;
};

// Has the signature of a GMime foreach callback. Multiparts and other containers are not GMimePart
// objects and are passed over, so only leaf bodies add bytes; a null object fails the same test.
void DrainGMime(GMimeObject*, GMimeObject* part, gpointer user) {
  auto* w = static_cast<gmimeWalk*>(user);
  if (!GMIME_IS_PART(part)) return;
  GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(part));
  if (!content) return;
  // The stream still belongs to the content object, so it is not released here. It is rewound
  // first, because writing starts at the current position.
  GMimeStream* stream = g_mime_data_wrapper_get_stream(content);
  g_mime_stream_reset(stream);
  gint64 n = g_mime_stream_write_to_stream(stream, w->null);
  // A failed write returns -1, which must not be taken off the total.
  if (n > 0) w->bytes += n;
}

// A null options pointer means GMime's default parser options. The message, the parser and the
// memory stream are released on each call, as this runs for every message of every iteration. If
// no message can be built, the result is 0.
size_t WalkGMime(const std::string& message, GMimeStream* null) {
  GMimeStream* mem = g_mime_stream_mem_new_with_buffer(message.data(), message.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(mem);
  GMimeMessage* msg = g_mime_parser_construct_message(parser, nullptr);
  gmimeWalk w{null, 0};
  if (msg) {
    DrainGMime(nullptr, g_mime_message_get_mime_part(msg), &w);
    g_mime_message_foreach(msg, DrainGMime, &w);
    g_object_unref(msg);
  }
  g_object_unref(parser);
  g_object_unref(mem);
  return static_cast<size_t>(w.bytes);
}

// --- memchr floor: the header end and every delimiter line found, nothing else -----------------

size_t WalkFloor(const std::string& message) {
  const char* p = message.data();
  const char* end = p + message.size();
  const char* hdr = static_cast<const char*>(memmem(p, message.size(), "\n\r\n", 3));
  if (!hdr) hdr = static_cast<const char*>(memmem(p, message.size(), "\n\n", 2));
  size_t delimiters = 0;
  for (const char* q = hdr ? hdr : p; q && q + 2 < end; ++q) {
    q = static_cast<const char*>(memchr(q, '\n', static_cast<size_t>(end - q)));
    if (!q) break;
    if (q + 2 < end && q[1] == '-' && q[2] == '-') ++delimiters;
  }
  // The count is part of the result, so the compiler cannot drop the scan.
  return message.size() + delimiters;
}

// Runs `walk` over the corpus and reports throughput from the size of the messages, not from what
// `walk` returns, so that subjects with different return values stay comparable. With a corpus of
// 40,000 bytes, one iteration counts as 4,000,000.
template <typename Fn>
void RunCorpus(benchmark::State& state, Fn&& walk) {
  const auto& corpus = Corpus();
  if (corpus.empty()) {
    state.SkipWithError("test_email messages missing: install libpython3.11-testsuite");
    return;
  }
  size_t bytes = 0;
  for (const auto& m : corpus) bytes += m.size();
  for (auto _ : state) {
    size_t n = 0;
    for (int i = 0; i < kCorpusRepeat; ++i) {
      for (const auto& m : corpus) n += walk(m);
    }
    // Keeps the summed results alive, or the calls could be optimised away.
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes * kCorpusRepeat));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * bytes * kCorpusRepeat));
}

// The message is built before the loop starts, so generating and encoding 10 MB stays out of the
// timing.
template <typename Fn>
void RunAttachment(benchmark::State& state, Fn&& walk) {
  const auto& m = AttachmentMessage();
  for (auto _ : state) benchmark::DoNotOptimize(walk(m));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * m.size()));
}

void Corpus_Ours(benchmark::State& state) { RunCorpus(state, WalkOurs); }
void Corpus_GMime(benchmark::State& state) {
  static GMimeInit init;
  // One null stream serves all iterations. It is released only after RunCorpus has returned,
  // because the lambda holds the bare pointer.
  GMimeStream* null = g_mime_stream_null_new();
  RunCorpus(state, [null](const std::string& m) { return WalkGMime(m, null); });
  g_object_unref(null);
}
void Corpus_Floor(benchmark::State& state) { RunCorpus(state, WalkFloor); }

void Attachment_Ours(benchmark::State& state) { RunAttachment(state, WalkOurs); }
void Attachment_GMime(benchmark::State& state) {
  static GMimeInit init;
  GMimeStream* null = g_mime_stream_null_new();
  RunAttachment(state, [null](const std::string& m) { return WalkGMime(m, null); });
  g_object_unref(null);
}
void Attachment_Floor(benchmark::State& state) { RunAttachment(state, WalkFloor); }

// --- codecs ---------------------------------------------------------------------------------------

void Base64_Ours(benchmark::State& state) {
  const auto& text = AttachmentBase64();
  for (auto _ : state) {
    // A reader is used up by draining it, so each iteration makes a new one over the same text.
    auto r = rm::transferEncodingReader("base64", rm::StringReader(text));
    benchmark::DoNotOptimize(DrainReader(**r));
  }
  // Throughput is counted in encoded characters, line breaks included; Base64_EVP counts the same
  // way.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// EVP_DecodeBlock takes no line breaks: it is given one 76-character line at a time.
void Base64_EVP(benchmark::State& state) {
  const auto& text = AttachmentBase64();
  // Decoding gives 3 bytes for every 4 characters, so a buffer as long as the text always has
  // room. It is allocated once, outside the loop.
  std::string out(text.size(), '\0');
  for (auto _ : state) {
    size_t n = 0;
    for (size_t i = 0; i < text.size();) {
      // Each line ends in CRLF, the last one too, so the search finds an end while i is inside the
      // text. Stepping 2 past it lands on the next line or exactly on text.size(), which ends the
      // loop.
      size_t eol = text.find("\r\n", i);
      int len = static_cast<int>(eol - i);
      int got = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data() + n),
                                reinterpret_cast<const unsigned char*>(text.data() + i), len);
      if (got < 0) break;
      n += static_cast<size_t>(got);
      i = eol + 2;
    }
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Appends whole lines until 10 MB is reached, so the text may run over by less than one line and
// never ends inside one.
const std::string& Koi8rText() {
  static const std::string text = [] {
    // "Съешь же ещё этих мягких французских булок, да выпей чаю. " in KOI8-R.
    const std::string line =
        "\xF3\xDF\xC5\xDB\xD8 \xD6\xC5 \xC5\xDD\xA3 \xDC\xD4\xC9\xC8 \xCD\xD1\xC7\xCB\xC9\xC8 "
        "\xC6\xD2\xC1\xCE\xC3\xD5\xDA\xD3\xCB\xC9\xC8 \xC2\xD5\xCC\xCF\xCB, \xC4\xC1 "
        "\xD7\xD9\xD0\xC5\xCA \xDE\xC1\xC0.\r\n";
    std::string t;
    while (t.size() < kAttachmentBytes) t += line;
    return t;
  }();
  return text;
}

void Koi8r_Ours(benchmark::State& state) {
  const auto& text = Koi8rText();
  for (auto _ : state) {
    // With "8bit" there is no transfer encoding to undo, which leaves the charset conversion as
    // the main work, as in Koi8r_Iconv.
    auto r = rm::TextBodyReader("8bit", "koi8-r", rm::StringReader(text));
    benchmark::DoNotOptimize(DrainReader(*r.reader));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Converts through a reused 64 KiB buffer. Cyrillic letters grow from one byte to two in UTF-8, so
// the output needs many rounds; each round overwrites the buffer and only the byte count is kept.
void Koi8r_Iconv(benchmark::State& state) {
  const auto& text = Koi8rText();
  iconv_t cd = iconv_open("UTF-8", "KOI8-R");
  std::string out(64 * 1024, '\0');
  for (auto _ : state) {
    // A call with null buffers puts the descriptor back in its initial state, so it can be used
    // again for the next pass.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char* in = const_cast<char*>(text.data());
    size_t inLeft = text.size();
    size_t n = 0;
    while (inLeft > 0) {
      char* o = out.data();
      size_t oLeft = out.size();
      // iconv advances `in` and lowers `inLeft` itself, so the next round goes on where this one
      // stopped.
      size_t r = iconv(cd, &in, &inLeft, &o, &oLeft);
      n += out.size() - oLeft;
      // E2BIG only says that the output buffer is full, which is expected here. Another error
      // would come back on the same input again and again, so it ends the loop.
      if (r == static_cast<size_t>(-1) && errno != E2BIG) break;
    }
    benchmark::DoNotOptimize(n);
  }
  iconv_close(cd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

}  // namespace

BENCHMARK(Corpus_Ours)->Name("Corpus/rawmessage")->Unit(benchmark::kMillisecond);
BENCHMARK(Corpus_GMime)->Name("Corpus/gmime")->Unit(benchmark::kMillisecond);
BENCHMARK(Corpus_Floor)->Name("Corpus/memchr")->Unit(benchmark::kMillisecond);
BENCHMARK(Attachment_Ours)->Name("Attachment10MB/rawmessage")->Unit(benchmark::kMillisecond);
BENCHMARK(Attachment_GMime)->Name("Attachment10MB/gmime")->Unit(benchmark::kMillisecond);
BENCHMARK(Attachment_Floor)->Name("Attachment10MB/memchr")->Unit(benchmark::kMillisecond);
BENCHMARK(Base64_Ours)->Name("Base64Decode/rawmessage")->Unit(benchmark::kMillisecond);
BENCHMARK(Base64_EVP)->Name("Base64Decode/openssl")->Unit(benchmark::kMillisecond);
BENCHMARK(Koi8r_Ours)->Name("Koi8rToUtf8/rawmessage")->Unit(benchmark::kMillisecond);
BENCHMARK(Koi8r_Iconv)->Name("Koi8rToUtf8/iconv")->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
