// The FETCH item grammar: the input's first line is the item list, the rest a message that every
// handler of a parsed list answers for. A fragment never grows past a bound of the message.

#include <string>
#include <string_view>
#include <vector>

#include "fuzz/driver/fuzz.hpp"
#include "fuzz/quiet.hpp"
#include "internal/common/context/context.hpp"
#include "internal/plugins/mailstorage/imap/fetch.hpp"

namespace imap = vesk::plugins::mailstorage::imap;
using vesk::Context;
using vesk::Result;

namespace {

// Stored texts and flags of a folder that answers every message alike.
class fakeFolder final : public imap::FetchFolder {
public:
  Result<vesk::types::MsgBodystructure> GetMsgBodystructure(const Context&,
                                                            const vesk::common::message::ImapMsgInfo&) override {
    return vesk::types::MsgBodystructure{"(\"text\" \"plain\" NIL NIL NIL \"7bit\" 1 1)",
                                         "(\"text\" \"plain\" NIL NIL NIL \"7bit\" 1 1 NIL NIL NIL NIL)"};
  }
  Result<std::string> GetMsgEnvelopeFields(const Context&, const vesk::common::message::ImapMsgInfo&) override {
    return std::string("(NIL NIL NIL NIL NIL NIL NIL NIL NIL NIL)");
  }
  Result<std::vector<std::string>> GetMsgFlagNames(const Context&,
                                                   const vesk::common::message::ImapMsgInfo&) override {
    return std::vector<std::string>{"\\Seen", "$Label"};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nl = in.find('\n');
  const std::string_view query = in.substr(0, nl);
  const std::string_view message = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);

  const Context ctx = Context::Background();
  fakeFolder folder;
  for (bool clamp : {false, true}) {
    auto chain = imap::fetchGenChainConstruct(ctx, query, &folder, {.clampPartialNumbers = clamp});
    if (!chain) continue;
    FUZZ_CHECK(chain->size() <= query.size() + 1);
    if (!imap::CheckMessageHeader(message)) continue;
    vesk::common::message::ImapMsgInfo info{.Uid = 7, .Num = 3, .Mid = "m", .Date = 1700000000,
                                  .Size = static_cast<int64_t>(message.size()), .Params = {}};
    for (const auto& kw : *chain) {
      auto fragment = kw->Result(ctx, imap::FetchMessage{info, kw->ReadsMessage() ? message : ""});
      if (fragment) FUZZ_CHECK(fragment->size() <= 8 * message.size() + query.size() + 4096);
    }
  }
  return 0;
}
