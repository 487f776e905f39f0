/*
 * Builds the five default property elements once and gives every caller a reference to that one
 * list.
 */
#include "internal/engines/web/dav/webdav/webdav.hpp"

namespace vesk::engines::web::dav::webdav {

const std::vector<internal::RawXMLValue>& DefaultPropList() {
  // Initialised on the first call, safely across threads, and kept until exit.
  static const std::vector<internal::RawXMLValue> list = {
      internal::NewRawXMLElement(internal::ResourceTypeName),
      internal::NewRawXMLElement(internal::GetContentLengthName),
      internal::NewRawXMLElement(internal::GetLastModifiedName),
      internal::NewRawXMLElement(internal::GetContentTypeName),
      internal::NewRawXMLElement(internal::GetETagName),
  };
  return list;
}

}  // namespace vesk::engines::web::dav::webdav
