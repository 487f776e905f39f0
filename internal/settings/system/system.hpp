// The setting group System: system settings: the user-directory sources, the local mail domains and the SMTP queue plug-in.
// One handle per setting, each bound to the storage key shown beside it.
#pragma once

#include "internal/settings/base/handles.hpp"

namespace vesk::settings::system {

struct System {
  base::StringList UserDBProviders;  // "UserDBProviders"
  base::StringList MailStorages;  // "MailStorages"
  base::String SmtpQueue;  // "SmtpQueue"
};

// A new group with one new handle per setting.
System New();

}  // namespace vesk::settings::system
