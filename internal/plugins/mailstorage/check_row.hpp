// The row of a mail storage's settings page that offers the storage check: a button that submits
// the page's form with the action "mailstor_check".
#pragma once

#include <string>

#include "pagekit/elements/elements.hpp"

namespace vesk::plugins::mailstorage {

// A table row of two cells: an empty one, and a compact button labelled `caption` (written as it
// stands) of class "btn btn-outline-success btn-block" whose click takes the page's form "form",
// drops its field "action", adds a hidden "action" = "mailstor_check" and submits the form.
pagekit::elements::ElPtr CheckSettingsRow(std::string caption);

}  // namespace vesk::plugins::mailstorage
