/*
 * Renders a tree of elements by recursion: a tag or group joins the strings its children return
 * and hands the indent down to them. The factory functions at the end wrap the constructors, the
 * named ones going through Tag or CompactTag. Attribute values are escaped while rendering, but
 * text nodes are not.
 */
#include "pagekit/elements/elements.hpp"

namespace vesk::pagekit::elements {

std::string htmlTag::Html(int indent) const {
  std::string out(static_cast<size_t>(indent), ' ');
  out += "<" + tag + map2params(attrs);
  // Tests the list's size before nulls are skipped, so a div holding one null child still gets an
  // opening and a closing tag.
  if (elements.empty()) return out + " />";
  out += compact ? ">" : ">\n";
  for (const ElPtr& child : elements) {
    if (!child) continue;
    // A non-compact child of a compact tag starts again from 0, so its own children stand at 4
    // however deep the tree is.
    out += child->Html(compact ? 0 : indent + childrenTabSize);
    if (!compact) out += "\n";
  }
  if (!compact) out.append(static_cast<size_t>(indent), ' ');
  return out + "</" + tag + ">";
}

std::string tagGroup::Html(int indent) const {
  std::string out;
  for (const ElPtr& child : elements) {
    // A group adds a step of its own: inside a div at 0 it is rendered at 4 and its children at 8.
    if (child) out += child->Html(compact ? 0 : indent + childrenTabSize);
  }
  return out;
}

std::string htmlText::Html(int) const { return text; }

std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // One pass over the input, so the & of an entity just written is not escaped again. UTF-8
  // multibyte characters pass through unchanged, as none of their bytes equals one of these five.
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string map2params(const Params& params) {
  std::string out;
  // The space comes before each name, so the result can follow the tag name directly.
  for (const auto& [name, value] : params) out += " " + name + "=\"" + HtmlEscape(value) + "\"";
  return out;
}

ElPtr Tag(std::string tag, Params attrs, std::vector<ElPtr> elements) {
  return std::make_shared<htmlTag>(std::move(tag), std::move(attrs), std::move(elements), false);
}

ElPtr CompactTag(std::string tag, Params attrs, std::vector<ElPtr> elements) {
  return std::make_shared<htmlTag>(std::move(tag), std::move(attrs), std::move(elements), true);
}

ElPtr Div(Params attrs, std::vector<ElPtr> elements) {
  return Tag("div", std::move(attrs), std::move(elements));
}

ElPtr Form(Params attrs, std::vector<ElPtr> elements) {
  return Tag("form", std::move(attrs), std::move(elements));
}

ElPtr SpanLine(Params attrs, std::vector<ElPtr> elements) {
  return CompactTag("span", std::move(attrs), std::move(elements));
}

ElPtr Td(std::vector<ElPtr> elements) { return Tag("td", {}, std::move(elements)); }

ElPtr Tr(std::vector<ElPtr> elements) { return Tag("tr", {}, std::move(elements)); }

ElPtr Input(Params attrs) { return Tag("input", std::move(attrs)); }

ElPtr TextButton(Params attrs, std::string text) {
  return CompactTag("button", std::move(attrs), {Text(std::move(text))});
}

ElPtr Text(std::string text) { return std::make_shared<htmlText>(std::move(text)); }

ElPtr Group(std::vector<ElPtr> elements) {
  return std::make_shared<tagGroup>(std::move(elements), false);
}

}  // namespace vesk::pagekit::elements
