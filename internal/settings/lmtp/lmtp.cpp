/*
 * Binds three handles to keys that are the field name behind LMTP.
 */
#include "internal/settings/lmtp/lmtp.hpp"

namespace vesk::settings::lmtp {

LMTP New() {
  return {
    .Delivery = base::NewBool("LMTPDelivery"),
    .Host = base::NewString("LMTPHost"),
    .Port = base::NewInt64("LMTPPort"),
  };
}

}  // namespace vesk::settings::lmtp
