/*
 * Builds the table row whose button carries an inline script that turns the page's form into a
 * storage check request.
 */
#include "internal/plugins/mailstorage/check_row.hpp"

#include <string_view>
#include <utility>

namespace vesk::plugins::mailstorage {

// The script removes the old action field before adding its own, because a form sends every field
// of the same name and two actions would go out.
pagekit::elements::ElPtr CheckSettingsRow(std::string caption) {
  namespace el = pagekit::elements;
  // The page's form goes out with its action field replaced by the storage check's.
  static constexpr std::string_view kCheckScript =
      "(function(btn){var form=document.getElementById('form');"
      "var old=form.querySelector('[name=action]');if(old){old.remove();}"
      "var action=document.createElement('input');action.type='hidden';action.name='action';"
      "action.value='mailstor_check';form.appendChild(action);form.submit();})(this)";
  return el::Tr({
      el::Td({el::Text("")}),
      el::Td({el::TextButton({{"class", "btn btn-outline-success btn-block"}, {"onclick", std::string(kCheckScript)}},
                             std::move(caption))}),
  });
}

}  // namespace vesk::plugins::mailstorage
