// The SEARCH tokenizer and parser over a fake folder: any criteria text tokenized, parsed and
// rendered; no token longer than the text, and no tree deeper or wider than the text allows.

#include <optional>
#include <string>
#include <string_view>

#include "fuzz/driver/fuzz.hpp"
#include "fuzz/quiet.hpp"
#include "internal/common/context/context.hpp"
#include "internal/plugins/mailstorage/imap/search/criteria.hpp"
#include "internal/plugins/mailstorage/imap/search/tokenize.hpp"

namespace search = vesk::plugins::mailstorage::imap::search;
using vesk::Context;
using vesk::Result;

namespace {

// Ten messages, UIDs below 20, and the system flags and one keyword known.
class fakeFolder final : public search::SearchFolder {
public:
  Result<uint64_t> GetCurrentMsgCount(const Context&) override { return 10; }
  Result<uint64_t> GetUidNext(const Context&) override { return 20; }
  Result<std::optional<std::string>> LookupFlag(const Context&, std::string_view name) override {
    for (std::string_view known : {"\\Seen", "\\Answered", "\\Flagged", "\\Deleted", "\\Draft", "$Label"})
      if (name.size() == known.size() &&
          std::equal(name.begin(), name.end(), known.begin(),
                     [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) ==
                                                 std::tolower(static_cast<unsigned char>(b)); }))
        return std::optional<std::string>(std::string(known));
    return std::optional<std::string>();
  }
};

size_t Nodes(const search::Criterion& c) {
  size_t n = 1;
  for (const auto& k : c.kws) n += Nodes(k);
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  // A byte that is not UTF-8 becomes U+FFFD, three bytes.
  for (const auto& t : search::Tokenize(in)) FUZZ_CHECK(t.size() <= 3 * size);
  fakeFolder folder;
  auto tree = search::Parse(Context::Background(), in, folder);
  if (tree) {
    // Each criterion takes at least one character of the text; the root is the parser's own.
    FUZZ_CHECK(Nodes(*tree) <= size + 1);
    (void)search::Render(*tree);
  }
  return 0;
}
