#include "internal/common/pgdb/config.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>

#include "internal/common/format/format.hpp"
#include "internal/common/numbers/numbers.hpp"
#include "internal/common/trace/trace.hpp"

namespace vesk::common::pgdb {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes `s`; with `plusIsSpace` (query texts) "+" is a space.
Result<std::string> unescape(std::string_view s, bool plusIsSpace, std::string_view what) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      const int hi = i + 2 < s.size() ? hexValue(s[i + 1]) : -1;
      const int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return Fail(trace::Errorf("invalid URL escape in the {}", what));
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (s[i] == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

Result<int> parseInt(std::string_view text, std::string_view what) {
  // Nine digits at the most, so that every value accepted fits.
  const auto v = numbers::ParseInteger<int>(text, numbers::Sign::None);
  if (!v || text.size() > 9) return Fail(trace::Errorf("invalid {} {}", what, format::Quote(text)));
  return *v;
}

Result<std::chrono::milliseconds> parseDurationParam(std::string_view text, std::string_view what) {
  auto d = ParseDuration(text);
  if (!d) return Fail(trace::Errorf("invalid {} {}", what, format::Quote(text)));
  return std::chrono::duration_cast<std::chrono::milliseconds>(*d);
}

struct URLParts {
  std::string_view userinfo;  // empty when absent
  bool hasUserinfo = false;
  std::string_view hostport;
  std::string_view path;
  std::string_view query;
};

std::optional<URLParts> splitURL(std::string_view url) {
  url = url.substr(0, url.find('#'));
  std::string_view rest;
  for (std::string_view scheme : {"postgres://", "postgresql://"}) {
    if (url.starts_with(scheme)) rest = url.substr(scheme.size());
  }
  if (rest.data() == nullptr) return std::nullopt;
  URLParts p;
  if (const size_t q = rest.find('?'); q != rest.npos) {
    p.query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  const size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != rest.npos) p.path = rest.substr(slash + 1);
  if (const size_t at = authority.rfind('@'); at != authority.npos) {
    p.userinfo = authority.substr(0, at);
    p.hasUserinfo = true;
    authority = authority.substr(at + 1);
  }
  p.hostport = authority;
  return p;
}

}  // namespace

Status PoolConfig::Validate() const {
  if (auto st = conn.Validate(); !st) return Fail(st.error());
  if (maxConns < 1) return Fail(trace::Errorf("invalid pool_max_conns {}: at least 1 is needed", maxConns));
  if (minConns < 0 || minConns > maxConns) {
    return Fail(trace::Errorf("invalid pool_min_conns {}: 0 to pool_max_conns ({}) is allowed", minConns, maxConns));
  }
  if (maxConnIdleTime.count() <= 0) return Fail(trace::Error("invalid pool_max_conn_idle_time: must be positive"));
  if (healthCheckPeriod.count() <= 0) return Fail(trace::Error("invalid pool_health_check_period: must be positive"));
  return {};
}

Result<PoolConfig> ParseURL(std::string_view url) {
  const auto parts = splitURL(url);
  if (!parts) return Fail(trace::Error("invalid connection URL: postgres:// or postgresql:// expected"));
  PoolConfig cfg;
  if (parts->hasUserinfo) {
    const size_t colon = parts->userinfo.find(':');
    auto user = unescape(parts->userinfo.substr(0, colon), false, "user");
    if (!user) return Fail(user.error());
    cfg.conn.user = std::move(*user);
    if (colon != std::string_view::npos) {
      auto pass = unescape(parts->userinfo.substr(colon + 1), false, "password");
      if (!pass) return Fail(pass.error());
      cfg.conn.password = std::move(*pass);
    }
  }
  std::string_view host = parts->hostport;
  std::string_view port;
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    if (close == host.npos) return Fail(trace::Error("invalid connection URL: unclosed \"[\" in the host"));
    if (close + 1 < host.size()) {
      if (host[close + 1] != ':') return Fail(trace::Error("invalid connection URL: text after the host"));
      port = host.substr(close + 2);
    }
    host = host.substr(1, close - 1);
  } else if (const size_t colon = host.rfind(':'); colon != host.npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  auto h = unescape(host, false, "host");
  if (!h) return Fail(h.error());
  cfg.conn.host = std::move(*h);
  if (!port.empty()) {
    auto p = parseInt(port, "port");
    if (!p) return Fail(p.error());
    cfg.conn.port = *p;
  }
  auto db = unescape(parts->path, false, "database name");
  if (!db) return Fail(db.error());
  cfg.conn.database = std::move(*db);

  std::map<std::string, std::string, std::less<>> params;
  std::string_view query = parts->query;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == query.npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    auto key = unescape(pair.substr(0, eq), true, "query");
    auto value = unescape(eq == pair.npos ? std::string_view() : pair.substr(eq + 1), true, "query");
    if (!key) return Fail(key.error());
    if (!value) return Fail(value.error());
    params.try_emplace(std::move(*key), std::move(*value));  // the first of repeated keys counts
  }
  for (const auto& [key, value] : params) {
    Status st;
    auto setInt = [&](int& target) {
      auto v = parseInt(value, key);
      if (v) target = *v;
      else st = Fail(v.error());
    };
    auto setDuration = [&](std::chrono::milliseconds& target) {
      auto v = parseDurationParam(value, key);
      if (v) target = *v;
      else st = Fail(v.error());
    };
    int connectTimeout = 0;
    if (key == "sslmode") {
      cfg.conn.sslMode = value;
    } else if (key == "application_name") {
      cfg.conn.applicationName = value;
    } else if (key == "connect_timeout") {
      setInt(connectTimeout);
      cfg.conn.connectTimeout = std::chrono::seconds(connectTimeout);
    } else if (key == "pool_max_conns") {
      setInt(cfg.maxConns);
    } else if (key == "pool_min_conns") {
      setInt(cfg.minConns);
    } else if (key == "pool_max_conn_idle_time") {
      setDuration(cfg.maxConnIdleTime);
    } else if (key == "pool_health_check_period") {
      setDuration(cfg.healthCheckPeriod);
    } else {
      return Fail(trace::Errorf("unsupported connection parameter {}", format::Quote(key)));
    }
    if (!st) return Fail(st.error());
  }
  if (auto st = cfg.Validate(); !st) return Fail(st.error());
  return cfg;
}

std::string RedactURL(std::string_view url) {
  const auto parts = splitURL(url);
  if (!parts) return "<unparsable URL>";
  if (!parts->hasUserinfo || parts->userinfo.find(':') == std::string_view::npos) {
    return std::string(url);
  }
  const size_t start = static_cast<size_t>(parts->userinfo.data() - url.data());
  const std::string_view user = parts->userinfo.substr(0, parts->userinfo.find(':'));
  return std::string(url.substr(0, start)) + std::string(user) + ":xxxxx" +
         std::string(url.substr(start + parts->userinfo.size()));
}

std::string EscapeURLComponent(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const auto bad = [&] { return Fail(trace::Errorf("invalid duration {}", format::Quote(text))); };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return bad();
  static const std::pair<std::string_view, double> kUnits[] = {
      {"ns", 1}, {"us", 1e3}, {"\xC2\xB5s", 1e3}, {"\xCE\xBCs", 1e3}, {"ms", 1e6},
      {"s", 1e9}, {"m", 60e9}, {"h", 3600e9}};
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    long double number = 0;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      number = number * 10 + (s[i++] - '0');
      digits = true;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        number += (s[i++] - '0') * scale;
        scale /= 10;
        digits = true;
      }
    }
    if (!digits) return bad();
    s.remove_prefix(i);
    size_t unitLen = 0;
    while (unitLen < s.size() && !(s[unitLen] >= '0' && s[unitLen] <= '9') && s[unitLen] != '.') ++unitLen;
    const std::string_view unit = s.substr(0, unitLen);
    const auto it = std::find_if(std::begin(kUnits), std::end(kUnits), [&](const auto& u) { return u.first == unit; });
    if (it == std::end(kUnits)) return bad();
    total += number * it->second;
    s.remove_prefix(unitLen);
  }
  if (total > 9.2e18L) return bad();
  const auto ns = static_cast<int64_t>(std::llround(static_cast<double>(total)));
  return std::chrono::nanoseconds(negative ? -ns : ns);
}

}  // namespace vesk::common::pgdb
