// The WebDAV engine's default property list: the properties a PROPFIND without a property list
// answers, each as an empty element.
#pragma once

#include <vector>

#include "internal/engines/web/dav/webdav/internal/internal.hpp"

namespace vesk::engines::web::dav::webdav {

// resourcetype, getcontentlength, getlastmodified, getcontenttype and getetag, in that order.
const std::vector<internal::RawXMLValue>& DefaultPropList();

}  // namespace vesk::engines::web::dav::webdav
