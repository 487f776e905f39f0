/*
 * Builds identifiers from a time and the hexadecimal digits of a random UUID.
 */
#include "internal/common/helpers/message_id.hpp"

#include <fmt/format.h>
#include <uuid/uuid.h>

namespace vesk::common::helpers {

std::string NewUUIDHex() {
  uuid_t id;
  uuid_generate_random(id);
  std::string hex;
  hex.reserve(32);
  // Two digits per byte, zero-padded: 0x0a gives "0a", keeping the length at 32.
  for (const unsigned char b : id) fmt::format_to(std::back_inserter(hex), "{:02x}", b);
  return hex;
}

std::string MessageIDfromTime(const timeutil::Time& t) {
  return fmt::format("{}.{}-{}", t.Unix(), t.Nanosecond(), NewUUIDHex());
}

}  // namespace vesk::common::helpers
