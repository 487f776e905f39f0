/*
 * Builds the IMAP group of two string and three integer handles; the two port keys differ by one
 * letter, IMAPListenPort against IMAPSListenPort.
 */
#include "internal/settings/imap/imap.hpp"

namespace vesk::settings::imap {

IMAP New() {
  return {
    .ListenIP = base::NewString("IMAPListenIP"),
    .PlainListenPort = base::NewInt64("IMAPListenPort"),
    .SslListenPort = base::NewInt64("IMAPSListenPort"),
    .MaxClients = base::NewInt64("IMAPMaxClients"),
    .PathSep = base::NewString("IMAPPathSep"),
  };
}

}  // namespace vesk::settings::imap
