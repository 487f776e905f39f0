// WebDAV vocabulary shared by the DAV engines: the "DAV:" property names, request depths and
// raw XML values, which read and write themselves as XML.
#pragma once

#include <any>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/common/errors/error.hpp"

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

// An XML value kept undecoded: its first token, its child values (elements and character data in
// document order), and a decoded form of it that the engine holds, if any.
struct RawXMLValue {
  XMLToken tok;
  std::vector<RawXMLValue> children;
  std::any out;

  // Reads `xml`, a document of one element (whitespace, comments, processing instructions and an
  // XML declaration may stand around it), into this value: the element's start token with names
  // resolved to their namespaces (namespace declarations are not kept as attributes), its child
  // elements and its character data, runs of it merged into one child; `out` is cleared. Malformed
  // XML, a second element or text outside the element, or elements nested deeper than
  // kMaxXMLDepth, is a traced error and leaves the value as it was.
  Status UnmarshalXML(std::string_view xml);

  // The value as XML text: an element with its attributes and children ("<name/>" without
  // children), character data escaped. An element declares its namespace where it differs from
  // the default namespace in force (xmlns="…"); names of the XML namespace take its prefix "xml";
  // attributes of other namespaces get prefixes ns1, ns2, … declared on their element. `out` is
  // not written. A traced error, and no text, for
  // what XML cannot carry: an element with no name, a name that is no XML name, an attribute
  // named "xmlns" or given twice, text that is not valid UTF-8 or holds a character XML forbids.
  Result<std::string> MarshalXML() const;

  // The value's decoded form as a T: `out` when it holds a T; else, for std::string, the
  // value's text (character data as it stands, an element's character-data children joined;
  // a traced error for an element that holds elements); else what T's own reader
  // `static Result<T> T::DecodeRawXML(const RawXMLValue&)` makes of the value.
  template <class T>
  Result<T> Decode() const;

private:
  Result<std::string> text() const;
};

// How deep UnmarshalXML lets elements nest; a request body that nests deeper is refused rather
// than made into a tree whose walks would run out of stack.
inline constexpr int kMaxXMLDepth = 1000;

template <class T>
Result<T> RawXMLValue::Decode() const {
  if (const T* decoded = std::any_cast<T>(&out)) return *decoded;
  if constexpr (std::is_same_v<T, std::string>) {
    return text();
  } else {
    return T::DecodeRawXML(*this);
  }
}

// An element of that name with the given attributes and children.
RawXMLValue NewRawXMLElement(const XMLName& name, std::vector<XMLAttr> attr = {},
                             std::vector<RawXMLValue> children = {});

}  // namespace vesk::engines::web::dav::webdav::internal
