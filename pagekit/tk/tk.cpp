/*
 * Puts together the admin pages' form widgets from element factories, returning trees that are not
 * rendered until Html is called. Menu::Item uses Hidden and Submit for its inputs.
 */
#include "pagekit/tk/tk.hpp"

namespace vesk::pagekit::tk {

namespace el = elements;

ElPtr Hidden(std::string name, std::string value) {
  return el::Input({{"type", "hidden"}, {"name", std::move(name)}, {"value", std::move(value)}});
}

ElPtr Submit(std::string cls, std::string value) {
  // The input gets no name attribute, so a browser does not send the button's label with the form.
  return el::Input({{"type", "submit"}, {"class", std::move(cls)}, {"value", std::move(value)}});
}

ElPtr BsFile(const std::string& name, std::string_view label) {
  // Shared by the label's id and the input's aria-describedby, which ties the two together: cert
  // gives basic-cert.
  const std::string labelId = "basic-" + name;
  return el::Div({{"class", "input-group mb-3"}},
                 {
                     el::Div({{"class", "input-group-prepend"}},
                             {el::SpanLine({{"class", "input-group-text"}, {"id", labelId}},
                                           {el::Text(el::HtmlEscape(label))})}),
                     el::Input({{"type", "file"},
                                {"class", "form-control"},
                                {"name", name},
                                {"id", name},
                                {"aria-describedby", labelId}}),
                 });
}

ElPtr Menu::Item(std::string action, std::string name, std::string cls, const Params& params) const {
  // The action goes in ahead of the parameters and the button last, which is also the order on the
  // page.
  std::vector<ElPtr> inputs = {Hidden("action", std::move(action))};
  for (const auto& [key, value] : params) inputs.push_back(Hidden(key, value));
  inputs.push_back(Submit(std::move(cls), std::move(name)));
  return el::Form({{"method", "post"}, {"accept-charset", "utf-8"}, {"action", uri}}, std::move(inputs));
}

Menu NewMenu(std::string uri) { return Menu{std::move(uri)}; }

}  // namespace vesk::pagekit::tk
