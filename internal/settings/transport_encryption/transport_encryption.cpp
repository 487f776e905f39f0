/*
 * Builds the TLS group; the member TLSMinVer is bound to the key "SslMinVer", so the two names
 * differ.
 */
#include "internal/settings/transport_encryption/transport_encryption.hpp"

namespace vesk::settings::transport_encryption {

TransportEnc New() {
  return {
    .TLSMinVer = base::NewString("SslMinVer"),
    .SslCert = base::NewString("SslCert"),
    .SslKey = base::NewString("SslKey"),
  };
}

}  // namespace vesk::settings::transport_encryption
