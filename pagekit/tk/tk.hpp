// Ready-made widgets of the administration pages, built from elements: hidden and submit inputs,
// a file-input group and a menu item posted as a form.
#pragma once

#include <string>

#include "pagekit/elements/elements.hpp"

namespace vesk::pagekit::tk {

using elements::ElPtr;
using elements::Params;

// <input name="…" type="hidden" value="…" />
ElPtr Hidden(std::string name, std::string value);
// <input class="…" type="submit" value="…" />
ElPtr Submit(std::string cls, std::string value);

// A file input with a label in front, in the page's form-group style; the label is escaped.
ElPtr BsFile(const std::string& name, std::string_view label);

// A menu whose items post their forms to `uri`.
struct Menu {
  std::string uri;

  // A form posted to the menu's address holding a hidden "action" = `action`, one hidden input per
  // parameter (sorted by name) and a submit button of class `cls` labelled `name`.
  ElPtr Item(std::string action, std::string name, std::string cls, const Params& params) const;
};

Menu NewMenu(std::string uri);

}  // namespace vesk::pagekit::tk
