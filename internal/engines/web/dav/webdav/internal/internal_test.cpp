#include "internal/engines/web/dav/webdav/internal/internal.hpp"

#include <gtest/gtest.h>

#include "internal/common/trace/trace.hpp"

namespace vesk::engines::web::dav::webdav::internal {
namespace {

namespace trace = common::trace;

std::string Text(const Error& err) { return trace::UnTrace(err).Message(); }

// Whether two values hold the same tokens in the same tree; `out` is not compared.
::testing::AssertionResult SameTree(const RawXMLValue& a, const RawXMLValue& b, const std::string& at = "/") {
  if (!(a.tok == b.tok)) return ::testing::AssertionFailure() << "tokens differ at " << at;
  if (a.children.size() != b.children.size()) {
    return ::testing::AssertionFailure() << a.children.size() << " children against " << b.children.size()
                                         << " at " << at;
  }
  for (size_t i = 0; i < a.children.size(); ++i) {
    auto same = SameTree(a.children[i], b.children[i], at + std::to_string(i) + "/");
    if (!same) return same;
  }
  return ::testing::AssertionSuccess();
}

RawXMLValue CharData(std::string data) {
  RawXMLValue v;
  v.tok.kind = XMLToken::Kind::CharData;
  v.tok.Data = std::move(data);
  return v;
}

const XMLName kProp{"DAV:", "prop"};
const std::string kXMLSpace = "http://www.w3.org/XML/1998/namespace";

// A property update with text, attributes in three namespaces, an element of another namespace
// inside DAV: ones, and characters that must be escaped (a carriage return among them, which a
// reader would otherwise turn into a line feed).
RawXMLValue Update() {
  return NewRawXMLElement(
      {"DAV:", "propertyupdate"}, {},
      {NewRawXMLElement(
          {"DAV:", "set"}, {},
          {CharData("\n  "),
           NewRawXMLElement(kProp, {{{kXMLSpace, "lang"}, "ru"}},
                            {NewRawXMLElement({"urn:x", "note"},
                                              {{{"", "kind"}, "a \"b\" & <c>\n\t"}, {{"urn:y", "rank"}, "1"}},
                                              {CharData("Tom & Jerry <3>\r\nend")}),
                             NewRawXMLElement({"DAV:", "getetag"}, {}, {CharData("\"e1\"")})}),
           CharData("\n")})});
}

const std::string kUpdateXML =
    "<propertyupdate xmlns=\"DAV:\"><set>\n  <prop xml:lang=\"ru\">"
    "<note xmlns=\"urn:x\" xmlns:ns1=\"urn:y\" kind=\"a &quot;b&quot; &amp; &lt;c&gt;&#xA;&#x9;\" ns1:rank=\"1\">"
    "Tom &amp; Jerry &lt;3&gt;&#xD;\nend</note><getetag>\"e1\"</getetag></prop>\n</set></propertyupdate>";

TEST(RawXMLValue, AValueWithChildrenAndTextRoundTrips) {
  const auto written = Update().MarshalXML();
  ASSERT_TRUE(written) << written.error().Message();
  EXPECT_EQ(*written, kUpdateXML);

  RawXMLValue read;
  read.out = std::string("stale");
  ASSERT_TRUE(read.UnmarshalXML(*written));
  EXPECT_TRUE(SameTree(read, Update()));
  EXPECT_FALSE(read.out.has_value()) << "a decoded form of what was there before does not survive";
  EXPECT_EQ(read.MarshalXML().value(), kUpdateXML);
}

// What a reader hands over to the tree: prefixes resolved and their declarations dropped, text runs
// merged across entity and character references and CDATA, and what stands around the element (the
// XML declaration, comments, processing instructions, white space) left out.
TEST(RawXMLValue, ReadingResolvesNamesAndMergesText) {
  RawXMLValue v;
  ASSERT_TRUE(v.UnmarshalXML("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!-- a request -->\n"
                             "<D:prop xmlns:D=\"DAV:\" xmlns:X=\"urn:x\" X:a=\"1\" b=\"2\">"
                             "one &amp; <![CDATA[<two>]]>&#x41;<!-- gone --><X:c/>three</D:prop>\n<?pi x?>\n"));
  EXPECT_TRUE(SameTree(
      v, NewRawXMLElement(kProp, {{{"urn:x", "a"}, "1"}, {{"", "b"}, "2"}},
                          {CharData("one & <two>A"), NewRawXMLElement({"urn:x", "c"}), CharData("three")})));
  EXPECT_EQ(v.MarshalXML().value(),
            "<prop xmlns=\"DAV:\" xmlns:ns1=\"urn:x\" ns1:a=\"1\" b=\"2\">one &amp; &lt;two&gt;A"
            "<c xmlns=\"urn:x\"/>three</prop>");

  // An element of the XML namespace keeps its prefix and leaves the default namespace as it is.
  const auto xmlElement =
      NewRawXMLElement(kProp, {}, {NewRawXMLElement({kXMLSpace, "note"}, {}, {NewRawXMLElement({"DAV:", "x"})})});
  EXPECT_EQ(xmlElement.MarshalXML().value(), "<prop xmlns=\"DAV:\"><xml:note><x/></xml:note></prop>");
  RawXMLValue xmlBack;
  ASSERT_TRUE(xmlBack.UnmarshalXML(xmlElement.MarshalXML().value()));
  EXPECT_TRUE(SameTree(xmlBack, xmlElement));

  // An element without a namespace inside one that has a default namespace undeclares it.
  const auto plain = NewRawXMLElement(kProp, {}, {NewRawXMLElement({"", "bare"})}).MarshalXML();
  EXPECT_EQ(plain.value(), "<prop xmlns=\"DAV:\"><bare xmlns=\"\"/></prop>");
  RawXMLValue back;
  ASSERT_TRUE(back.UnmarshalXML(*plain));
  EXPECT_EQ(back.children.at(0).tok.Name, (XMLName{"", "bare"}));
}

TEST(RawXMLValue, MalformedXMLIsAnErrorAndLeavesTheValue) {
  struct Case {
    std::string name;
    std::string xml;
    std::string want;
  };
  std::string deep;
  for (int i = 0; i <= kMaxXMLDepth; ++i) deep += "<a>";
  const Case cases[] = {
      {"nothing", "", "xml: line 1, column 0: no element found"},
      {"only white space", " \n", "xml: line 2, column 0: no element found"},
      {"unclosed", "<a><b></b>", "xml: line 1, column 10: no element found"},
      {"mismatched end", "<a></b>", "xml: line 1, column 5: mismatched tag"},
      {"second element", "<a/><b/>", "xml: line 1, column 4: junk after document element"},
      {"text before the element", "x<a/>", "xml: line 1, column 1: not well-formed (invalid token)"},
      {"unbound prefix", "<p:a/>", "xml: line 1, column 0: unbound prefix"},
      {"attribute twice", "<a x=\"1\" x=\"2\"/>", "xml: line 1, column 9: duplicate attribute"},
      {"undefined entity", "<a>&bogus;</a>", "xml: line 1, column 3: undefined entity"},
      {"bad UTF-8", "<a>\xff</a>", "xml: line 1, column 3: not well-formed (invalid token)"},
      {"nested too deep", deep, "xml: line 1: elements nested deeper than 1000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawXMLValue v = Update();
    v.out = 7;
    const Status st = v.UnmarshalXML(c.xml);
    ASSERT_FALSE(st);
    EXPECT_EQ(Text(st.error()), c.want);
    EXPECT_TRUE(trace::IsTracedError(st.error()));
    EXPECT_TRUE(SameTree(v, Update()));
    EXPECT_EQ(std::any_cast<int>(v.out), 7);
  }
  // The deepest nesting allowed is read, and written back.
  std::string deepest;
  for (int i = 0; i < kMaxXMLDepth; ++i) deepest += "<a>";
  deepest += "x";
  for (int i = 0; i < kMaxXMLDepth; ++i) deepest += "</a>";
  RawXMLValue v;
  ASSERT_TRUE(v.UnmarshalXML(deepest));
  EXPECT_EQ(v.MarshalXML().value(), deepest);
}

// What XML cannot carry is refused, not written as text that no reader would take back.
TEST(RawXMLValue, WritingWhatXMLCannotCarryIsAnError) {
  struct Case {
    std::string name;
    RawXMLValue value;
    std::string want;
  };
  const Case cases[] = {
      {"no name", NewRawXMLElement({"DAV:", ""}), "xml: start tag with no name"},
      {"name with a blank", NewRawXMLElement({"DAV:", "a b"}), "xml: invalid element name \"a b\""},
      {"name with a digit first", NewRawXMLElement({"DAV:", "1a"}), "xml: invalid element name \"1a\""},
      {"name with a prefix", NewRawXMLElement({"DAV:", "D:a"}), "xml: invalid element name \"D:a\""},
      {"attribute xmlns", NewRawXMLElement(kProp, {{{"", "xmlns"}, "urn:x"}}),
       "xml: invalid attribute name \"xmlns\""},
      {"attribute twice", NewRawXMLElement(kProp, {{{"urn:x", "a"}, "1"}, {{"urn:x", "a"}, "2"}}),
       "xml: attribute \"a\" given twice"},
      {"control character", NewRawXMLElement(kProp, {}, {CharData("a\x01")}),
       "xml: character U+0001 cannot stand in XML"},
      {"invalid UTF-8 in an attribute", NewRawXMLElement(kProp, {{{"", "a"}, "\xc3"}}),
       "xml: text is not valid UTF-8"},
      {"deep inside", NewRawXMLElement(kProp, {}, {NewRawXMLElement(kProp, {}, {NewRawXMLElement({"", ""})})}),
       "xml: start tag with no name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto written = c.value.MarshalXML();
    ASSERT_FALSE(written) << *written;
    EXPECT_EQ(Text(written.error()), c.want);
  }
}

// An engine's own form of a property: the names of the elements a resourcetype holds.
struct resourceTypes {
  std::vector<XMLName> names;

  static Result<resourceTypes> DecodeRawXML(const RawXMLValue& v) {
    if (v.tok.Name != ResourceTypeName) return Fail(NewError("not a resourcetype"));
    resourceTypes r;
    for (const auto& child : v.children) {
      if (child.tok.kind == XMLToken::Kind::StartElement) r.names.push_back(child.tok.Name);
    }
    return r;
  }
};

TEST(RawXMLValue, DecodeGivesTheHeldFormOrReadsTheTree) {
  RawXMLValue etag;
  ASSERT_TRUE(etag.UnmarshalXML("<getetag xmlns=\"DAV:\">\"e&amp;1\"</getetag>"));
  EXPECT_EQ(etag.Decode<std::string>().value(), "\"e&1\"");
  EXPECT_EQ(NewRawXMLElement(GetETagName).Decode<std::string>().value(), "");
  EXPECT_EQ(CharData("just text").Decode<std::string>().value(), "just text");

  RawXMLValue type;
  ASSERT_TRUE(type.UnmarshalXML("<resourcetype xmlns=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:carddav\">\n"
                                "  <collection/><C:addressbook/>\n</resourcetype>"));
  const auto text = type.Decode<std::string>();
  ASSERT_FALSE(text);
  EXPECT_EQ(Text(text.error()), "xml: element \"resourcetype\" holds elements, not text");
  EXPECT_EQ(type.Decode<resourceTypes>().value().names,
            (std::vector<XMLName>{{"DAV:", "collection"}, {"urn:ietf:params:xml:ns:carddav", "addressbook"}}));
  EXPECT_EQ(Text(etag.Decode<resourceTypes>().error()), "not a resourcetype");

  // A held form of the asked type is the answer; one of another type is not.
  type.out = resourceTypes{{{"DAV:", "principal"}}};
  EXPECT_EQ(type.Decode<resourceTypes>().value().names, (std::vector<XMLName>{{"DAV:", "principal"}}));
  EXPECT_FALSE(type.Decode<std::string>());
}

}  // namespace
}  // namespace vesk::engines::web::dav::webdav::internal
