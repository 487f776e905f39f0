/*
 * Binds two integer port handles to keys carrying the Lorvo prefix.
 */
#include "internal/settings/lorvo/lorvo.hpp"

namespace vesk::settings::lorvo {

Lorvo New() {
  return {
    .HttpPort = base::NewInt64("LorvoHttpPort"),
    .HttpsPort = base::NewInt64("LorvoHttpsPort"),
  };
}

}  // namespace vesk::settings::lorvo
