/*
 * Compares each widget's whole markup, so attribute order, indentation and escaping are checked
 * along with the structure. Attributes appear sorted by name, not in the order the widget code
 * lists them.
 */
#include "pagekit/tk/tk.hpp"

#include <gtest/gtest.h>

namespace vesk::pagekit::tk {
namespace {

TEST(TkTest, HiddenAndSubmit) {
  // The quote in the value becomes &#34;, as a bare one would end the attribute early.
  EXPECT_EQ(Hidden("id", "7\"")->Html(0), "<input name=\"id\" type=\"hidden\" value=\"7&#34;\" />");
  EXPECT_EQ(Submit("btn btn-primary", "Save")->Html(4),
            "    <input class=\"btn btn-primary\" type=\"submit\" value=\"Save\" />");
}

TEST(TkTest, BsFile) {
  // The label is text, so its escaping comes from BsFile itself and happens once. The nested divs
  // put the span at 8 and the file input at 4.
  EXPECT_EQ(BsFile("cert", "Certificate <PEM> & 'key'")->Html(0),
            "<div class=\"input-group mb-3\">\n"
            "    <div class=\"input-group-prepend\">\n"
            "        <span class=\"input-group-text\" id=\"basic-cert\">Certificate &lt;PEM&gt; &amp; &#39;key&#39;</span>\n"
            "    </div>\n"
            "    <input aria-describedby=\"basic-cert\" class=\"form-control\" id=\"cert\" name=\"cert\" type=\"file\" />\n"
            "</div>");
}

TEST(TkTest, MenuItem) {
  const Menu m = NewMenu("/admin/domains?x=1&y=2");
  // Without parameters just the action and the button remain. The & in the address is escaped
  // because it stands in an attribute value.
  EXPECT_EQ(m.Item("reset", "Reset", "btn", {})->Html(0),
            "<form accept-charset=\"utf-8\" action=\"/admin/domains?x=1&amp;y=2\" method=\"post\">\n"
            "    <input name=\"action\" type=\"hidden\" value=\"reset\" />\n"
            "    <input class=\"btn\" type=\"submit\" value=\"Reset\" />\n"
            "</form>");
  // The name parameter is given first but written after domain, and it stays apart from the item's
  // label, which ends up as the button's value.
  EXPECT_EQ(m.Item("del", "Delete \"a\"", "btn-danger", {{"name", "a&b"}, {"domain", "x.org"}})->Html(0),
            "<form accept-charset=\"utf-8\" action=\"/admin/domains?x=1&amp;y=2\" method=\"post\">\n"
            "    <input name=\"action\" type=\"hidden\" value=\"del\" />\n"
            "    <input name=\"domain\" type=\"hidden\" value=\"x.org\" />\n"
            "    <input name=\"name\" type=\"hidden\" value=\"a&amp;b\" />\n"
            "    <input class=\"btn-danger\" type=\"submit\" value=\"Delete &#34;a&#34;\" />\n"
            "</form>");
}

}  // namespace
}  // namespace vesk::pagekit::tk
