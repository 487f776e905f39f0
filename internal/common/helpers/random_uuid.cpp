#include "internal/common/helpers/random_uuid.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "internal/common/trace/trace.hpp"

namespace vesk::common::helpers {

Status KernelRandom(std::span<std::byte> out) {
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(trace::Errorf("random source: {}", std::strerror(errno)));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

Result<std::string> NewRandomUUID(const RandomSource& source) {
  std::array<std::byte, 16> b{};
  if (auto st = source(b); !st) return Fail(trace::Trace(st.error()));
  b[6] = (b[6] & std::byte{0x0F}) | std::byte{0x40};  // version 4
  b[8] = (b[8] & std::byte{0x3F}) | std::byte{0x80};  // RFC 4122 variant
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    fmt::format_to(std::back_inserter(out), "{:02x}", std::to_integer<unsigned>(b[i]));
  }
  return out;
}

}  // namespace vesk::common::helpers
