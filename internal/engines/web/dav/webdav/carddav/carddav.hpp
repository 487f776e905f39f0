// CardDAV vocabulary: the kinds of resource a request names, and the escaping of vCard property
// values with the properties exempt from it.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace vesk::engines::web::dav::webdav::carddav {

enum resourceType : int {
  resourceTypeRoot = 0,
  resourceTypeUserPrincipal = 1,
  resourceTypeAddressBookHomeSet = 2,
  resourceTypeAddressBook = 3,
  resourceTypeAddressObject = 4,
};

// The value escaped in one pass: "\" → "\\", line feed → "\n", "," → "\,"; nothing else changes.
std::string valueFormatter(std::string_view value);

// Properties whose values are not escaped when they begin with the prefix given: an image
// embedded as a data URI.
inline const std::map<std::string, std::string, std::less<>> exlucdeFormatFields = {
    {"PHOTO", "data:image/"}};

}  // namespace vesk::engines::web::dav::webdav::carddav
