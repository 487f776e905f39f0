/*
 * Checks the default property list twice: as tokens in memory, by name, order and emptiness, and
 * as XML text that is written out and parsed back.
 */
#include "internal/engines/web/dav/webdav/webdav.hpp"

#include <gtest/gtest.h>

namespace vesk::engines::web::dav::webdav {
namespace {

TEST(WebDAV, DefaultPropertiesAreEmptyDAVElementsInOrder) {
  const auto& list = DefaultPropList();
  const std::vector<std::string> locals = {"resourcetype", "getcontentlength", "getlastmodified",
                                           "getcontenttype", "getetag"};
  // Stops the test on a mismatch, because the loop indexes both vectors with the same i.
  ASSERT_EQ(list.size(), locals.size());
  for (size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].tok.kind, internal::XMLToken::Kind::StartElement);
    EXPECT_EQ(list[i].tok.Name, (internal::XMLName{"DAV:", locals[i]}));
    EXPECT_TRUE(list[i].tok.Attr.empty());
    EXPECT_TRUE(list[i].children.empty());
  }
  // Infinity is -1, below both finite depths, so code that compares depths has to treat it apart.
  EXPECT_EQ(internal::DepthZero, 0);
  EXPECT_EQ(internal::DepthOne, 1);
  EXPECT_EQ(internal::DepthInfinity, -1);
}

// Each default property goes out as one empty element of the DAV: namespace and reads back as the
// same token with no children.
TEST(WebDAV, DefaultPropertiesMarshalToTheirXMLAndBack) {
  const std::vector<std::string> want = {
      "<resourcetype xmlns=\"DAV:\"/>", "<getcontentlength xmlns=\"DAV:\"/>", "<getlastmodified xmlns=\"DAV:\"/>",
      "<getcontenttype xmlns=\"DAV:\"/>", "<getetag xmlns=\"DAV:\"/>"};
  const auto& list = DefaultPropList();
  ASSERT_EQ(list.size(), want.size());
  for (size_t i = 0; i < list.size(); ++i) {
    const auto xml = list[i].MarshalXML();
    ASSERT_TRUE(xml) << xml.error().Message();
    EXPECT_EQ(*xml, want[i]);
    // A fresh value for each element, so nothing parsed in an earlier round can affect the checks
    // below.
    internal::RawXMLValue back;
    ASSERT_TRUE(back.UnmarshalXML(*xml));
    EXPECT_EQ(back.tok, list[i].tok);
    EXPECT_TRUE(back.children.empty()) << *xml;
  }
}

}  // namespace
}  // namespace vesk::engines::web::dav::webdav
