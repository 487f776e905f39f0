/*
 * Pins the escaping of vCard values, the numbers of the resource kinds and the table of exempt
 * properties.
 */
#include "internal/engines/web/dav/webdav/carddav/carddav.hpp"

#include <gtest/gtest.h>

namespace vesk::engines::web::dav::webdav::carddav {
namespace {

TEST(CardDAV, ValueEscapingTable) {
  struct Row {
    std::string in, out;
  };
  // In the sixth row four characters (a, backslash, comma, line feed) become seven: the a stays
  // and each of the others turns into two.
  for (const auto& [in, out] : std::vector<Row>{
           {"", ""},
           {"plain text", "plain text"},
           {"a\\b", "a\\\\b"},
           {"line1\nline2", "line1\\nline2"},
           {"Doe, John", "Doe\\, John"},
           {"a\\,\n", "a\\\\\\,\\n"},  // each once: the escapes are not escaped again
           {"\\n", "\\\\n"},           // a backslash and an n stay two characters
           {"x;y:z\r\t", "x;y:z\r\t"},
           {"Grüße, ö", "Grüße\\, ö"},
       }) {
    EXPECT_EQ(valueFormatter(in), out) << in;
  }
}

// valueFormatter does not consult the exempt table, so applying the exemption is up to its caller.
TEST(CardDAV, KindsAndExemptFields) {
  EXPECT_EQ(resourceTypeRoot, 0);
  EXPECT_EQ(resourceTypeUserPrincipal, 1);
  EXPECT_EQ(resourceTypeAddressBookHomeSet, 2);
  EXPECT_EQ(resourceTypeAddressBook, 3);
  EXPECT_EQ(resourceTypeAddressObject, 4);
  EXPECT_EQ(exlucdeFormatFields, (std::map<std::string, std::string, std::less<>>{
                                     {"PHOTO", "data:image/"}}));
}

}  // namespace
}  // namespace vesk::engines::web::dav::webdav::carddav
