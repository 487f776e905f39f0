// ENVELOPE, BODY and BODYSTRUCTURE built over any message: each text a balanced parenthesised
// IMAP list (parentheses inside quoted strings and literals do not count).

#include <cstdio>
#include <string>
#include <string_view>

#include "fuzz/driver/fuzz.hpp"
#include "fuzz/imap_syntax.hpp"
#include "fuzz/quiet.hpp"
#include "internal/plugins/mailstorage/imap/structure.hpp"

namespace imap = vesk::plugins::mailstorage::imap;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  // Without the toUtf8 option: it converts the finished texts as a whole, so a literal's length
  // (a subject over 100 bytes) is counted before conversion.
  auto s = imap::BuildStructure(in);
  if (!s) return 0;
  for (const std::string* text : {&s->Envelope, &s->Body, &s->Bodystructure}) {
    if (vesk::fuzz::IsImapList(*text)) continue;
    std::fprintf(stderr, "text: %s\n", text->c_str());
    vesk::fuzz::Fail("ENVELOPE, BODY or BODYSTRUCTURE is not one balanced IMAP list");
  }
  return 0;
}
