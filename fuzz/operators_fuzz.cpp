// The script language's operator core: two values decoded from the input go through every binary
// operator and each through the unary ones. Beyond "no crash": equality is reflexive (and
// symmetric without maps) and agrees with less-than, integer arithmetic wraps as unsigned
// arithmetic does, a repeat either gives exactly count copies or refuses, and no result outgrows
// the repeat bound.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/driver/fuzz.hpp"
#include "internal/common/littlelang/littlelang/interpreter/operators.hpp"

namespace ip = vesk::common::littlelang::littlelang::interpreter;
namespace tk = vesk::common::littlelang::littlelang::tokenizer;

namespace {

// Reads values from the input: a kind byte, then the kind's content.
struct reader {
  const uint8_t* p;
  size_t n;

  uint8_t byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  int64_t integer() {
    // One byte as a small number, or eight bytes as any.
    const uint8_t form = byte();
    if (form % 2 == 0) return static_cast<int8_t>(byte());
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | byte();
    return static_cast<int64_t>(v);
  }
  std::string text() {
    const size_t len = byte() % 32;
    std::string s;
    for (size_t i = 0; i < len && n > 0; ++i) s += static_cast<char>(byte());
    return s;
  }
  ip::Value value(int depth) {
    switch (byte() % (depth > 2 ? 4 : 6)) {
      case 0: return ip::Value();
      case 1: return ip::Value(byte() % 2 == 1);
      case 2: return ip::Value(integer());
      case 3: return ip::Value(text());
      case 4: {
        ip::List items;
        const size_t len = byte() % 5;
        for (size_t i = 0; i < len; ++i) items.push_back(value(depth + 1));
        return ip::NewList(std::move(items));
      }
      default: {
        ip::Map items;
        const size_t len = byte() % 4;
        for (size_t i = 0; i < len; ++i) {
          std::string key = text();
          items.insert_or_assign(std::move(key), value(depth + 1));
        }
        return ip::NewMap(std::move(items));
      }
    }
  }
};

bool holdsMap(const ip::Value& v) {
  if (v.MapOf()) return true;
  if (const auto* l = v.ListOf()) {
    for (const auto& item : *l) {
      if (holdsMap(item)) return true;
    }
  }
  return false;
}

// The bytes a repeat's result allocates: a str's bytes; a list's slots and the bytes of each str
// element (lists and maps inside are shared between the copies).
size_t repeatBytes(const ip::Value& v) {
  if (const auto* s = v.Str()) return s->size();
  size_t total = 0;
  if (const auto* l = v.ListOf()) {
    total = l->size() * sizeof(ip::Value);
    for (const auto& item : *l) {
      if (const auto* s = item.Str()) total += s->size();
    }
  }
  return total;
}

}  // namespace

// A repeat may legitimately make a result of maxRepeatResult (64 MiB), the driver's default heap
// bound: this target's bound is 160 MiB unless one is given, so that only a result past the
// repeat bound (or a leak) is a finding.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static std::vector<char*> args;
  static char memFlag[] = "-mem_mb=160";
  bool given = false;
  for (int i = 0; i < *argc; ++i) given = given || std::strncmp((*argv)[i], "-mem_mb=", 8) == 0;
  if (given) return 0;
  args.assign(*argv, *argv + *argc);
  // The flag goes right after the program's name, before the corpus folders and files.
  args.insert(args.begin() + 1, memFlag);
  args.push_back(nullptr);
  *argc += 1;
  *argv = args.data();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  reader in{data, size};
  const ip::Value l = in.value(0);
  const ip::Value r = in.value(0);
  const tk::Position pos{1, 1};

  FUZZ_CHECK(ip::valuesEqual(l, l));
  // Map equality reads a missing key as nil, so {"a": nil} equals {"b": nil} but is not
  // symmetric once one side holds a value there: symmetry is checked without maps only.
  if (!holdsMap(l) && !holdsMap(r)) FUZZ_CHECK(ip::valuesEqual(l, r) == ip::valuesEqual(r, l));
  if (auto less = ip::valuesLess(pos, l, r)) {
    if (ip::valuesEqual(l, r)) FUZZ_CHECK(!*less);
  }

  for (const auto& [token, eval] : ip::binaryEvalFuncs) {
    auto res = eval(pos, l, r);
    if (!res) continue;
    // A repeat never allocates past the repeat bound.
    if (token == tk::Token::TIMES) FUZZ_CHECK(repeatBytes(*res) <= ip::maxRepeatResult);
    if (l.Int() && r.Int()) {
      const auto a = static_cast<uint64_t>(*l.Int());
      const auto b = static_cast<uint64_t>(*r.Int());
      if (token == tk::Token::PLUS) FUZZ_CHECK(static_cast<uint64_t>(*res->Int()) == a + b);
      if (token == tk::Token::MINUS) FUZZ_CHECK(static_cast<uint64_t>(*res->Int()) == a - b);
      if (token == tk::Token::TIMES) FUZZ_CHECK(static_cast<uint64_t>(*res->Int()) == a * b);
    }
    if (token == tk::Token::TIMES && l.Str() && r.Int()) {
      FUZZ_CHECK(res->Str()->size() == l.Str()->size() * static_cast<size_t>(*r.Int()));
    }
    if (token == tk::Token::TIMES && l.ListOf() && r.Int()) {
      FUZZ_CHECK(res->ListOf()->size() == l.ListOf()->size() * static_cast<size_t>(*r.Int()));
    }
  }
  for (const auto& [token, eval] : ip::unaryEvalFuncs) {
    (void)token;
    (void)eval(pos, l);
  }
  return 0;
}
