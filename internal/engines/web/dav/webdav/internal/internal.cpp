#include "internal/engines/web/dav/webdav/internal/internal.hpp"

#include <expat.h>

#include <algorithm>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "internal/common/format/format.hpp"
#include "internal/common/helpers/unicode/unicode.hpp"
#include "internal/common/trace/trace.hpp"

namespace vesk::engines::web::dav::webdav::internal {

namespace format = common::format;
namespace trace = common::trace;
namespace unicode = common::helpers::unicode;

RawXMLValue NewRawXMLElement(const XMLName& name, std::vector<XMLAttr> attr,
                             std::vector<RawXMLValue> children) {
  RawXMLValue v;
  v.tok.kind = XMLToken::Kind::StartElement;
  v.tok.Name = name;
  v.tok.Attr = std::move(attr);
  v.children = std::move(children);
  return v;
}

namespace {

// --- Reading ----------------------------------------------------------------------------------

// Expat reports a name in a namespace as "<namespace> <local part>"; a local part never holds a
// blank, so the last blank splits the two.
constexpr XML_Char kNamespaceSeparator = ' ';

XMLName splitName(std::string_view expatName) {
  const size_t sep = expatName.rfind(kNamespaceSeparator);
  if (sep == std::string_view::npos) return XMLName{"", std::string(expatName)};
  return XMLName{std::string(expatName.substr(0, sep)), std::string(expatName.substr(sep + 1))};
}

struct parserDeleter {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};

// The tree being built: the root and the path of open elements down to the innermost.
struct reader {
  XML_Parser parser = nullptr;
  RawXMLValue root;
  bool haveRoot = false;
  std::vector<RawXMLValue*> open;
  bool tooDeep = false;

  static void onStart(void* data, const XML_Char* name, const XML_Char** attrs) {
    auto* r = static_cast<reader*>(data);
    if (r->open.size() >= static_cast<size_t>(kMaxXMLDepth)) {
      r->tooDeep = true;
      XML_StopParser(r->parser, XML_FALSE);
      return;
    }
    RawXMLValue v;
    v.tok.Name = splitName(name);
    for (const XML_Char** a = attrs; *a != nullptr; a += 2) v.tok.Attr.push_back({splitName(a[0]), a[1]});
    RawXMLValue* made;
    if (r->open.empty()) {
      r->root = std::move(v);
      r->haveRoot = true;
      made = &r->root;
    } else {
      made = &r->open.back()->children.emplace_back(std::move(v));
    }
    // Children are added only to the innermost open element, so the pointers above it stay valid.
    r->open.push_back(made);
  }

  static void onEnd(void* data, const XML_Char*) { static_cast<reader*>(data)->open.pop_back(); }

  static void onText(void* data, const XML_Char* s, int len) {
    auto* r = static_cast<reader*>(data);
    auto& children = r->open.back()->children;
    if (children.empty() || children.back().tok.kind != XMLToken::Kind::CharData) {
      RawXMLValue text;
      text.tok.kind = XMLToken::Kind::CharData;
      children.push_back(std::move(text));
    }
    children.back().tok.Data.append(s, static_cast<size_t>(len));
  }
};

// --- Writing ----------------------------------------------------------------------------------

const std::string kXMLNamespace = "http://www.w3.org/XML/1998/namespace";

bool isNameStart(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c >= 0x80; }

// A name without a prefix. Its ASCII characters are held to XML's rules; other characters pass
// when the name is valid UTF-8.
bool isNCName(std::string_view s) {
  if (s.empty() || !isNameStart(static_cast<unsigned char>(s[0])) || !unicode::ValidString(s)) return false;
  for (const char ch : s.substr(1)) {
    const auto c = static_cast<unsigned char>(ch);
    if (!isNameStart(c) && !(c >= '0' && c <= '9') && c != '-' && c != '.') return false;
  }
  return true;
}

bool isXMLChar(char32_t r) {
  return r == 0x9 || r == 0xA || r == 0xD || (r >= 0x20 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) ||
         (r >= 0x10000 && r <= 0x10FFFF);
}

// `s` escaped for character data (inAttr false) or a double-quoted attribute value. Line ends and
// tabs that a reader would normalise away are written as references, so they read back as they
// are.
Result<std::string> escape(std::string_view s, bool inAttr) {
  if (!unicode::ValidString(s)) return Fail(trace::Error("xml: text is not valid UTF-8"));
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const unicode::Rune r = unicode::DecodeRune(s);
    if (!isXMLChar(r.value)) return Fail(trace::Errorf("xml: character U+{:04X} cannot stand in XML", static_cast<uint32_t>(r.value)));
    switch (r.value) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\r': out += "&#xD;"; break;
      case '"': out += inAttr ? "&quot;" : "\""; break;
      case '\n': out += inAttr ? "&#xA;" : "\n"; break;
      case '\t': out += inAttr ? "&#x9;" : "\t"; break;
      default: out.append(s.substr(0, r.size));
    }
    s.remove_prefix(r.size);
  }
  return out;
}

// `defaultSpace` is the default namespace in force where `v` is written.
Status write(const RawXMLValue& v, const std::string& defaultSpace, std::string& out) {
  const XMLToken& tok = v.tok;
  if (tok.kind == XMLToken::Kind::CharData) {
    auto text = escape(tok.Data, false);
    if (!text) return Fail(text.error());
    out += *text;
    return {};
  }
  if (tok.Name.Local.empty()) return Fail(trace::Error("xml: start tag with no name"));
  if (!isNCName(tok.Name.Local)) return Fail(trace::Errorf("xml: invalid element name {}", format::Quote(tok.Name.Local)));
  // The XML namespace is bound to the prefix "xml" and may not become a default namespace.
  const bool xmlSpace = tok.Name.Space == kXMLNamespace;
  const std::string name = (xmlSpace ? "xml:" : "") + tok.Name.Local;
  const std::string& childSpace = xmlSpace ? defaultSpace : tok.Name.Space;
  out += "<" + name;
  std::string decls;  // namespace declarations, written before the attributes
  std::string attrs;
  if (childSpace != defaultSpace) {
    auto space = escape(tok.Name.Space, true);
    if (!space) return Fail(space.error());
    decls += " xmlns=\"" + *space + "\"";
  }
  std::vector<std::string> prefixed;  // namespaces given prefixes on this element, ns1 first
  for (size_t i = 0; i < tok.Attr.size(); ++i) {
    const XMLAttr& a = tok.Attr[i];
    if (!isNCName(a.Name.Local) || (a.Name.Space.empty() && a.Name.Local == "xmlns")) {
      return Fail(trace::Errorf("xml: invalid attribute name {}", format::Quote(a.Name.Local)));
    }
    for (size_t j = 0; j < i; ++j) {
      if (tok.Attr[j].Name == a.Name) return Fail(trace::Errorf("xml: attribute {} given twice", format::Quote(a.Name.Local)));
    }
    std::string attrName = a.Name.Local;
    if (a.Name.Space == kXMLNamespace) {
      attrName = "xml:" + attrName;
    } else if (!a.Name.Space.empty()) {
      size_t n = 0;
      while (n < prefixed.size() && prefixed[n] != a.Name.Space) ++n;
      if (n == prefixed.size()) {
        prefixed.push_back(a.Name.Space);
        auto space = escape(a.Name.Space, true);
        if (!space) return Fail(space.error());
        decls += fmt::format(" xmlns:ns{}=\"{}\"", n + 1, *space);
      }
      attrName = fmt::format("ns{}:{}", n + 1, attrName);
    }
    auto value = escape(a.Value, true);
    if (!value) return Fail(value.error());
    attrs += " " + attrName + "=\"" + *value + "\"";
  }
  out += decls + attrs;
  if (v.children.empty()) {
    out += "/>";
    return {};
  }
  out += ">";
  for (const RawXMLValue& child : v.children) {
    if (auto st = write(child, childSpace, out); !st) return st;
  }
  out += "</" + name + ">";
  return {};
}

}  // namespace

Status RawXMLValue::UnmarshalXML(std::string_view xml) {
  std::unique_ptr<XML_ParserStruct, parserDeleter> parser(XML_ParserCreateNS(nullptr, kNamespaceSeparator));
  if (!parser) return Fail(trace::Error("xml: no memory for a parser"));
  reader r;
  r.parser = parser.get();
  XML_SetUserData(parser.get(), &r);
  XML_SetElementHandler(parser.get(), reader::onStart, reader::onEnd);
  XML_SetCharacterDataHandler(parser.get(), reader::onText);
  // Expat takes a length as an int; larger input goes in pieces.
  constexpr size_t kPiece = size_t{1} << 30;
  XML_Status parsed = XML_STATUS_OK;
  do {
    const size_t n = std::min(xml.size(), kPiece);
    parsed = XML_Parse(parser.get(), xml.data(), static_cast<int>(n), n == xml.size() ? XML_TRUE : XML_FALSE);
    xml.remove_prefix(n);
  } while (parsed == XML_STATUS_OK && !xml.empty());
  if (parsed != XML_STATUS_OK) {
    const auto line = XML_GetCurrentLineNumber(parser.get());
    if (r.tooDeep) return Fail(trace::Errorf("xml: line {}: elements nested deeper than {}", line, kMaxXMLDepth));
    return Fail(trace::Errorf("xml: line {}, column {}: {}", line, XML_GetCurrentColumnNumber(parser.get()),
                              XML_ErrorString(XML_GetErrorCode(parser.get()))));
  }
  *this = std::move(r.root);
  return {};
}

Result<std::string> RawXMLValue::MarshalXML() const {
  std::string out;
  if (auto st = write(*this, "", out); !st) return Fail(st.error());
  return out;
}

Result<std::string> RawXMLValue::text() const {
  if (tok.kind == XMLToken::Kind::CharData) return tok.Data;
  std::string out;
  for (const RawXMLValue& child : children) {
    if (child.tok.kind != XMLToken::Kind::CharData) {
      return Fail(trace::Errorf("xml: element {} holds elements, not text", format::Quote(tok.Name.Local)));
    }
    out += child.tok.Data;
  }
  return out;
}

}  // namespace vesk::engines::web::dav::webdav::internal
