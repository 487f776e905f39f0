// The setting group IMAP: IMAP listener settings.
// One handle per setting, each bound to the storage key shown beside it.
#pragma once

#include "internal/settings/base/handles.hpp"

namespace vesk::settings::imap {

struct IMAP {
  base::String ListenIP;  // "IMAPListenIP"
  base::Int64 PlainListenPort;  // "IMAPListenPort"
  base::Int64 SslListenPort;  // "IMAPSListenPort"
  base::Int64 MaxClients;  // "IMAPMaxClients"
  base::String PathSep;  // "IMAPPathSep"
};

// A new group with one new handle per setting.
IMAP New();

}  // namespace vesk::settings::imap
