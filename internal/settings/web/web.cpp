/*
 * Builds a group of one handle, InboxCn, bound to "WebInboxCn".
 */
#include "internal/settings/web/web.hpp"

namespace vesk::settings::web {

Web New() {
  return {
    .InboxCn = base::NewString("WebInboxCn"),
  };
}

}  // namespace vesk::settings::web
