// The INI reader of vesk.conf: any text parsed, every value read as the bound field types read
// it; keys are stored trimmed and lower-cased, and no key or value is longer than a line.

#include <cctype>
#include <string_view>

#include "config/ini.hpp"
#include "fuzz/driver/fuzz.hpp"

namespace config = vesk::config;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto ini = config::IniFile::Parse(in);
  if (!ini) return 0;
  for (std::string_view name : {"", "main", "server", "db"}) {
    const config::IniSection* s = ini->Section(name);
    if (s == nullptr) continue;
    auto checkKey = [&](const std::string& key) {
      FUZZ_CHECK(key.size() <= config::IniFile::kMaxLineBytes);
      for (char c : key) FUZZ_CHECK(!std::isupper(static_cast<unsigned char>(c)));
    };
    for (const auto& [key, value] : s->Values) {
      checkKey(key);
      FUZZ_CHECK(value.size() <= config::IniFile::kMaxLineBytes);
      if (auto body = config::UnquoteStringBody(value)) FUZZ_CHECK(body->size() <= 4 * value.size());
      (void)config::ParseBool(value);
      (void)config::ParseInt(value);
    }
    for (const auto& [key, values] : s->Lists) {
      checkKey(key);
      FUZZ_CHECK(values.size() <= size);
    }
  }
  return 0;
}
