#include "internal/common/helpers/imap_utf7.hpp"

#include "internal/common/helpers/utf7/utf7.hpp"

namespace vesk::common::helpers {

std::string ToImap4Utf7(std::string_view utf8) {
  utf7::Encoder enc = utf7::Encoding.NewEncoder();
  return utf7::TransformString(enc, utf8).value_or("");
}

std::string FromImap4Utf7(std::string_view name) {
  utf7::Decoder dec = utf7::Encoding.NewDecoder();
  return utf7::TransformString(dec, name).value_or("");
}

}  // namespace vesk::common::helpers
