/*
 * Binds the two DAV port handles to their storage keys without touching a store.
 */
#include "internal/settings/http_svc/http_svc.hpp"

namespace vesk::settings::http_svc {

HTTP New() {
  return {
    .PlainPort = base::NewInt64("DAVPortHTTP"),
    .SslPort = base::NewInt64("DAVPortHTTPS"),
  };
}

}  // namespace vesk::settings::http_svc
