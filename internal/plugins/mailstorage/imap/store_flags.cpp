#include "internal/plugins/mailstorage/imap/store_flags.hpp"

#include "internal/common/trace/trace.hpp"

namespace vesk::plugins::mailstorage::imap {

Result<StoreFlags> ReadStoreFlags(std::string_view op, std::string_view flagsS) {
  StoreFlags out;
  if (op == "+") {
    out.op = StoreOp::Add;
  } else if (op == "-") {
    out.op = StoreOp::Del;
  } else if (!op.empty()) {
    return Fail(common::trace::Errorf("invalid op: {}", op));
  }
  // An empty name would become a flag "" in the storage's flag table.
  for (std::string_view rest = flagsS; !rest.empty();) {
    const auto at = rest.find(' ');
    if (const auto name = rest.substr(0, at); !name.empty()) out.names.emplace_back(name);
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + 1);
  }
  return out;
}

}  // namespace vesk::plugins::mailstorage::imap
