/*
 * Builds a group in which two handles hold lists of strings and the third a single string.
 */
#include "internal/settings/system/system.hpp"

namespace vesk::settings::system {

System New() {
  return {
    .UserDBProviders = base::NewStringList("UserDBProviders"),
    .MailStorages = base::NewStringList("MailStorages"),
    .SmtpQueue = base::NewString("SmtpQueue"),
  };
}

}  // namespace vesk::settings::system
