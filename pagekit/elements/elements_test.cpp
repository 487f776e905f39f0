/*
 * Fixes the rendered text character by character, so a changed space or line break fails a case. A
 * table of small trees covers layout, and a second test calls the escaping and attribute functions
 * directly.
 */
#include "pagekit/elements/elements.hpp"

#include <gtest/gtest.h>

namespace vesk::pagekit::elements {
namespace {

TEST(ElementsTest, RenderingRules) {
  struct Case {
    // Printed when the case fails, to tell which row of the table it was.
    const char* rule;
    ElPtr el;
    // The indent handed to the outermost element; deeper ones follow from it.
    int indent;
    std::string want;
  };
  // In the row with the compact parent, p stands at 4 but passes 0 to its div. The div is not
  // compact, so its input goes to 0 + 4 = 4 and its closing tag to 0, with the text t right behind
  // it.
  const Case cases[] = {
      {"no children: one self-closing tag", Tag("br", {{"class", "x"}}), 0, "<br class=\"x\" />"},
      {"no children, compact", CompactTag("b", {}), 4, "    <b />"},
      {"input", Input({{"name", "n"}, {"type", "text"}}), 2, "  <input name=\"n\" type=\"text\" />"},
      {"an absent only child still closes", Tag("div", {}, {nullptr}), 0, "<div>\n</div>"},
      {"absent compact child", CompactTag("p", {}, {nullptr}), 4, "    <p></p>"},
      {"compact with text", SpanLine({{"id", "s"}}, {Text("hi there")}), 8, "        <span id=\"s\">hi there</span>"},
      {"text starts its line", Div({}, {Text("x"), Text("y")}), 4, "    <div>\nx\ny\n    </div>"},
      {"nested at indent 4",
       Div({}, {Div({{"class", "in"}}, {Input({{"name", "a"}})})}), 4,
       "    <div>\n        <div class=\"in\">\n            <input name=\"a\" />\n        </div>\n    </div>"},
      {"compact parent renders its children at 0",
       CompactTag("p", {}, {Div({}, {Input({})}), Text("t")}), 4,
       "    <p><div>\n    <input />\n</div>t</p>"},
      {"attributes sorted and escaped",
       Tag("a", {{"title", "\"<&>'"}, {"href", "/x?a=1&b=2"}, {"data-é", "ü"}}, {Text("go")}), 0,
       "<a data-é=\"ü\" href=\"/x?a=1&amp;b=2\" title=\"&#34;&lt;&amp;&gt;&#39;\">\ngo\n</a>"},
      {"group at 0: children at 4, joined",
       Group({Input({{"name", "a"}}), nullptr, Input({{"name", "b"}})}), 0,
       "    <input name=\"a\" />    <input name=\"b\" />"},
      {"empty group", Group({}), 4, ""},
      {"compact group", std::make_shared<tagGroup>(std::vector<ElPtr>{Input({}), Text("t")}, true), 8,
       "<input />t"},
      {"table row",
       Tr({Td({TextButton({{"class", "btn"}, {"name", "go"}}, "Go")})}), 0,
       "<tr>\n    <td>\n        <button class=\"btn\" name=\"go\">Go</button>\n    </td>\n</tr>"},
      {"form", Form({{"method", "post"}}, {Input({})}), 0, "<form method=\"post\">\n    <input />\n</form>"},
      {"text ignores indent", Text("<b>ready</b>"), 12, "<b>ready</b>"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every failing row.
  for (const auto& c : cases) EXPECT_EQ(c.el->Html(c.indent), c.want) << c.rule;
}

TEST(ElementsTest, EscapingAndAttributeText) {
  EXPECT_EQ(HtmlEscape("a&b<c>d\"e'f ü"), "a&amp;b&lt;c&gt;d&#34;e&#39;f ü");
  // Escaping is not idempotent: an entity in the input has its & escaped once more, so text must
  // pass through exactly once.
  EXPECT_EQ(HtmlEscape("&amp;"), "&amp;amp;");
  EXPECT_EQ(map2params({}), "");
  // An empty value is still written as ="", and a comes before b although it was given second.
  EXPECT_EQ(map2params({{"b", ""}, {"a", "1"}}), " a=\"1\" b=\"\"");
}

}  // namespace
}  // namespace vesk::pagekit::elements
