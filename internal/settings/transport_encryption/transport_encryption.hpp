// The setting group TransportEnc: transport encryption settings.
// One handle per setting, each bound to the storage key shown beside it.
#pragma once

#include "internal/settings/base/handles.hpp"

namespace vesk::settings::transport_encryption {

struct TransportEnc {
  base::String TLSMinVer;  // "SslMinVer"
  base::String SslCert;  // "SslCert"
  base::String SslKey;  // "SslKey"
};

// A new group with one new handle per setting.
TransportEnc New();

}  // namespace vesk::settings::transport_encryption
