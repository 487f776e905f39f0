#include "config/sys_json.hpp"

#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/utf8.hpp"

namespace vesk::config {

namespace {

using Json = nlohmann::ordered_json;  // keeps members in file order, so the last one wins

constexpr char kHex[] = "0123456789abcdef";

bool NameIs(std::string_view member, std::string_view field) {
  if (member.size() != field.size()) return false;
  for (size_t i = 0; i < member.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(member[i]) != lower(field[i])) return false;
  }
  return true;
}

Error TypeError(const Json& value, std::string_view field, std::string_view want) {
  return NewError(
      fmt::format("cannot decode JSON {} into field {} of type {}", value.type_name(), field, want));
}

// A null leaves a text field as it was.
Status DecodeText(const Json& value, std::string_view field, std::string& out) {
  if (value.is_null()) return {};
  if (!value.is_string()) return Fail(TypeError(value, field, "string"));
  out = value.get<std::string>();
  return {};
}

// Decodes into the existing map: members of a repeated "Params" add up; a null value gives "".
Status DecodeParams(const Json& value, std::optional<std::map<std::string, std::string>>& out) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  if (!value.is_object()) return Fail(TypeError(value, "SettingsDB.Params", "object"));
  if (!out) out.emplace();
  for (const auto& [key, item] : value.items()) {
    if (item.is_null()) {
      (*out)[key] = "";
    } else if (item.is_string()) {
      (*out)[key] = item.get<std::string>();
    } else {
      return Fail(TypeError(item, "SettingsDB.Params", "string"));
    }
  }
  return {};
}

// Decodes into the existing record, so a repeated "SettingsDB" member merges into the first.
Status DecodeSettingsDB(const Json& value, std::optional<SettingsDB>& out) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  if (!value.is_object()) return Fail(TypeError(value, "SettingsDB", "object"));
  if (!out) out.emplace();
  for (const auto& [key, item] : value.items()) {
    if (NameIs(key, "PluginName")) {
      if (auto s = DecodeText(item, "SettingsDB.PluginName", out->PluginName); !s) return s;
    } else if (NameIs(key, "Timestamp")) {
      if (item.is_null()) continue;
      if (!item.is_string()) return Fail(TypeError(item, "SettingsDB.Timestamp", "time"));
      auto t = common::timeutil::Time::ParseRFC3339(item.get<std::string>());
      if (!t) return Fail(t.error());
      out->Timestamp = *t;
    } else if (NameIs(key, "Params")) {
      if (auto s = DecodeParams(item, out->Params); !s) return s;
    }
  }
  return {};
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  out += '"';
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s[0]);
    if (c >= 0x80) {
      const size_t n = Utf8SequenceLength(s);
      const std::string_view seq = s.substr(0, n);
      if (n == 0) {
        out += "\\ufffd";
        s.remove_prefix(1);
        continue;
      }
      // Line and paragraph separators end lines in JavaScript, so they are escaped too.
      if (seq == "\u2028" || seq == "\u2029") {
        out += seq == "\u2028" ? "\\u2028" : "\\u2029";
      } else {
        out += seq;
      }
      s.remove_prefix(n);
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    s.remove_prefix(1);
  }
  out += '"';
}

namespace {

// The file is JSON, which holds only UTF-8: a text that is not would be stored altered (a
// password that no longer matches), so it is refused, without showing it.
Status CheckUtf8(const systemConfig& cfg) {
  const auto bad = [](std::string_view what) {
    return Fail(NewError(fmt::format("cannot encode {}: not valid UTF-8", what)));
  };
  if (!ValidUtf8(cfg.Version)) return bad("Version");
  if (!ValidUtf8(cfg.NodeID)) return bad("NodeID");
  if (!cfg.SettingsDB) return {};
  if (!ValidUtf8(cfg.SettingsDB->PluginName)) return bad("SettingsDB.PluginName");
  if (!cfg.SettingsDB->Params) return {};
  for (const auto& [key, value] : *cfg.SettingsDB->Params) {
    if (!ValidUtf8(key)) return bad("a key of SettingsDB.Params");
    if (!ValidUtf8(value)) return bad(fmt::format("SettingsDB.Params[\"{}\"]", key));
  }
  return {};
}

}  // namespace

Result<std::string> EncodeSystemConfig(const systemConfig& cfg) {
  if (auto st = CheckUtf8(cfg); !st) return Fail(st.error());
  std::string out = "{\n\t\"Version\": ";
  AppendJSONString(out, cfg.Version);
  out += ",\n\t\"NodeID\": ";
  AppendJSONString(out, cfg.NodeID);
  out += ",\n\t\"SettingsDB\": ";
  if (!cfg.SettingsDB) {
    out += "null\n}";
    return out;
  }
  const SettingsDB& db = *cfg.SettingsDB;
  out += "{\n\t\t\"PluginName\": ";
  AppendJSONString(out, db.PluginName);
  out += ",\n\t\t\"Timestamp\": ";
  const std::string time = db.Timestamp.FormatRFC3339Nano();
  // A year of four digits starts the text and is followed by "-"; others have no RFC 3339 form.
  if (time.size() < 5 || time[0] == '-' || time[4] != '-') {
    return Fail(NewError(fmt::format("cannot encode SettingsDB.Timestamp {}: year outside of range [0,9999]", time)));
  }
  AppendJSONString(out, time);
  out += ",\n\t\t\"Params\": ";
  if (!db.Params) {
    out += "null";
  } else if (db.Params->empty()) {
    out += "{}";
  } else {
    // std::map orders its keys by bytes, as the file wants.
    const char* sep = "{\n\t\t\t";
    for (const auto& [key, value] : *db.Params) {
      out += sep;
      AppendJSONString(out, key);
      out += ": ";
      AppendJSONString(out, value);
      sep = ",\n\t\t\t";
    }
    out += "\n\t\t}";
  }
  out += "\n\t}\n}";
  return out;
}

std::string JSONSyntaxError(std::string_view data, size_t byte) {
  // The reader counts the byte it stopped at from 1; past the end means the text ended early.
  if (byte == 0) return "invalid JSON";
  if (byte > data.size()) return "invalid JSON: unexpected end of input";
  size_t line = 1;
  size_t column = 1;
  for (size_t i = 0; i + 1 < byte; ++i) {
    if (data[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return fmt::format("invalid JSON at line {}, column {}", line, column);
}

Result<systemConfig> DecodeSystemConfig(std::string_view data) {
  Json doc;
  try {
    // Reading from a stream parses the first value only, as a stream decoder does.
    std::istringstream in{std::string(data)};
    in >> doc;
  } catch (const nlohmann::json::parse_error& e) {
    return Fail(NewError(JSONSyntaxError(data, e.byte)));
  } catch (const nlohmann::json::exception&) {
    return Fail(NewError(JSONSyntaxError(data, 0)));
  }
  systemConfig cfg;
  if (doc.is_null()) return cfg;
  if (!doc.is_object()) {
    return Fail(NewError(fmt::format("cannot decode JSON {} into the system configuration", doc.type_name())));
  }
  for (const auto& [key, value] : doc.items()) {
    Status s;
    if (NameIs(key, "Version")) {
      s = DecodeText(value, "Version", cfg.Version);
    } else if (NameIs(key, "NodeID")) {
      s = DecodeText(value, "NodeID", cfg.NodeID);
    } else if (NameIs(key, "SettingsDB")) {
      s = DecodeSettingsDB(value, cfg.SettingsDB);
    }
    if (!s) return Fail(s.error());
  }
  return cfg;
}

}  // namespace vesk::config
