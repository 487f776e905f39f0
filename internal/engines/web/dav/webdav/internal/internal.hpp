// WebDAV vocabulary shared by the DAV engines: the "DAV:" property names, request depths and
// raw XML values. Reading and writing them as XML is the engines' business.
#pragma once

#include <any>
#include <string>
#include <vector>

namespace vesk::engines::web::dav::webdav::internal {

// An XML name: its namespace and local part.
struct XMLName {
  std::string Space;
  std::string Local;

  friend bool operator==(const XMLName&, const XMLName&) = default;
};

inline const XMLName ResourceTypeName{"DAV:", "resourcetype"};
inline const XMLName GetContentLengthName{"DAV:", "getcontentlength"};
inline const XMLName GetLastModifiedName{"DAV:", "getlastmodified"};
inline const XMLName GetContentTypeName{"DAV:", "getcontenttype"};
inline const XMLName GetETagName{"DAV:", "getetag"};

// The Depth of a request.
enum Depth : int { DepthZero = 0, DepthOne = 1, DepthInfinity = -1 };

struct XMLAttr {
  XMLName Name;
  std::string Value;

  friend bool operator==(const XMLAttr&, const XMLAttr&) = default;
};

// One XML token: an element's start (name and attributes) or character data.
struct XMLToken {
  enum class Kind { StartElement, CharData };
  Kind kind = Kind::StartElement;
  XMLName Name;
  std::vector<XMLAttr> Attr;
  std::string Data;  // character data

  friend bool operator==(const XMLToken&, const XMLToken&) = default;
};

// An XML value kept undecoded: its first token, its child values, and the form the engine
// decoded it into, if any.
struct RawXMLValue {
  XMLToken tok;
  std::vector<RawXMLValue> children;
  std::any out;
};

// An element of that name with the given attributes and children.
RawXMLValue NewRawXMLElement(const XMLName& name, std::vector<XMLAttr> attr = {},
                             std::vector<RawXMLValue> children = {});

}  // namespace vesk::engines::web::dav::webdav::internal
