// HTML fragments of the administration pages as a tree of elements, rendered as indented text:
// tags with attributes and children, groups without a tag of their own, and text.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::pagekit::elements {

// An element renders itself at an indent of `indent` spaces. Elements are immutable once made and
// may be shared between trees and threads.
class El {
public:
  virtual ~El() = default;
  virtual std::string Html(int indent) const = 0;
};

// A child or element that may be absent (null); absent children are skipped when rendering.
using ElPtr = std::shared_ptr<const El>;

// Attributes by name; written sorted by name, so the output is reproducible.
using Params = std::map<std::string, std::string>;

// The indentation step of children.
inline constexpr int childrenTabSize = 4;

// One tag with its attributes and children. Without children it is one self-closing tag. A
// compact tag is written on one line, its children at indent 0; otherwise each child goes on a
// line of its own, indented one step further, and the closing tag stands at the tag's indent.
// No line break follows the closing tag.
class htmlTag final : public El {
public:
  htmlTag(std::string t, Params a, std::vector<ElPtr> e, bool c)
      : tag(std::move(t)), attrs(std::move(a)), elements(std::move(e)), compact(c) {}
  std::string Html(int indent) const override;

  std::string tag;
  Params attrs;
  std::vector<ElPtr> elements;
  bool compact;
};

// Elements one after another with nothing between them, each at indent + childrenTabSize (at 0
// when compact).
class tagGroup final : public El {
public:
  tagGroup(std::vector<ElPtr> e, bool c) : elements(std::move(e)), compact(c) {}
  std::string Html(int indent) const override;

  std::vector<ElPtr> elements;
  bool compact;
};

// Text written as it stands, whatever the indent: plain text or ready markup. Text from outside
// the program must be escaped (HtmlEscape) by whoever builds the element.
class htmlText final : public El {
public:
  explicit htmlText(std::string t) : text(std::move(t)) {}
  std::string Html(int indent) const override;

  std::string text;
};

// `s` with & < > " ' written as &amp; &lt; &gt; &#34; &#39;.
std::string HtmlEscape(std::string_view s);

// The attribute text of a tag: ` name="value"` for each attribute, sorted by name, values
// escaped; "" for no attributes. Names are written as they stand.
std::string map2params(const Params& params);

ElPtr Tag(std::string tag, Params attrs, std::vector<ElPtr> elements = {});
ElPtr CompactTag(std::string tag, Params attrs, std::vector<ElPtr> elements = {});
ElPtr Div(Params attrs, std::vector<ElPtr> elements = {});
ElPtr Form(Params attrs, std::vector<ElPtr> elements = {});
// A compact "span".
ElPtr SpanLine(Params attrs, std::vector<ElPtr> elements = {});
ElPtr Td(std::vector<ElPtr> elements = {});
ElPtr Tr(std::vector<ElPtr> elements = {});
ElPtr Input(Params attrs);
// A compact "button" holding `text` as a text element (written as it stands).
ElPtr TextButton(Params attrs, std::string text);
ElPtr Text(std::string text);
ElPtr Group(std::vector<ElPtr> elements);

}  // namespace vesk::pagekit::elements
