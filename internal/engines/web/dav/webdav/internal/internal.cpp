#include "internal/engines/web/dav/webdav/internal/internal.hpp"

namespace vesk::engines::web::dav::webdav::internal {

RawXMLValue NewRawXMLElement(const XMLName& name, std::vector<XMLAttr> attr,
                             std::vector<RawXMLValue> children) {
  RawXMLValue v;
  v.tok.kind = XMLToken::Kind::StartElement;
  v.tok.Name = name;
  v.tok.Attr = std::move(attr);
  v.children = std::move(children);
  return v;
}

}  // namespace vesk::engines::web::dav::webdav::internal
