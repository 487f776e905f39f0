// A thin RAII layer over libldap: one handle per connection (LDAPv3, no referral chasing, a TLS
// context of its own), simple binds and paged searches, every wait bounded by one process-wide
// time-out, and entries copied out into plain values.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/errors/error.hpp"

struct ldap;  // libldap's handle type, LDAP

namespace vesk::plugins::userdb::ldap::udb {

// The time-out of every dial (TCP connect and TLS handshake), bind and wait for a search result
// message: 10 seconds until changed. Process-wide; safe to change from any thread, and a change
// applies to the waits that start afterwards.
void SetDefaultTimeout(std::chrono::milliseconds timeout);
std::chrono::milliseconds DefaultTimeout();

// One attribute of an entry: its name as the server spelled it and its values as raw bytes.
struct Attribute {
  std::string Name;
  std::vector<std::string> Values;

  friend bool operator==(const Attribute&, const Attribute&) = default;
};

// One search result entry, attributes in the order the server sent them.
struct Entry {
  std::string DN;
  std::vector<Attribute> Attributes;

  // The values of the attribute `name`; attribute names are compared ignoring ASCII case, as
  // LDAP compares them. Null when the entry does not carry it.
  const std::vector<std::string>* Values(std::string_view name) const;
  // The first value of `name`; "" when the entry does not carry it.
  std::string FirstValue(std::string_view name) const;

  friend bool operator==(const Entry&, const Entry&) = default;
};

enum class Scope { BaseObject, WholeSubtree };

// Whether two attribute names are the same name (ASCII letters compared without case).
bool SameAttributeName(std::string_view a, std::string_view b);

// Matched (with Is) by the error of an operation the server answered with a result code other
// than success, as opposed to one that got no answer at all (no connection, a lost connection,
// a time-out).
extern const Error ErrRefusedByServer;

// One libldap connection; unbound and freed when destroyed. Move-only; one thread at a time.
class Handle {
 public:
  Handle() = default;
  Handle(Handle&&) noexcept = default;
  Handle& operator=(Handle&&) noexcept = default;

  // Dials `uri` now: "ldap://host[:port]" is plain TCP (port 389 when none), "ldaps://…" TLS
  // from the first byte (port 636). The TLS configuration is this handle's own: at least the
  // protocol version `tlsMinVersion` (libldap's encoding, major << 8 | minor; 0 for the
  // library's default), the server certificate checked against the trusted roots of ldap.conf
  // (or LDAPTLS_CACERT) and the URI's host name, whatever ldap.conf says about checking. Other
  // schemes, a URL libldap cannot parse, and a refused or timed-out dial fail, traced.
  static Result<Handle> Dial(std::string_view uri, int tlsMinVersion);

  // A simple bind; an empty DN and password make an anonymous bind. A refusal (matching
  // ErrRefusedByServer) or a time-out fails, traced; the error never holds the password.
  Status Bind(std::string_view dn, std::string_view password);

  // One search gathered over all pages of the simple paged-results control (`pageSize`
  // entries a page; 0 sends no control): aliases never dereferenced, no size or time limit
  // asked of the server, all user attributes when `attributes` is empty. Any failure (a filter
  // libldap cannot parse, a server error, a lost connection, a time-out) fails, traced, and the
  // entries received before it are dropped.
  Result<std::vector<Entry>> Search(std::string_view base, Scope scope, std::string_view filter,
                                    const std::vector<std::string>& attributes, int pageSize);

  // Unbinds and frees the connection; a closed handle fails every call.
  void Close();
  bool IsOpen() const { return ld_ != nullptr; }

 private:
  struct Unbind {
    void operator()(::ldap* ld) const;
  };
  explicit Handle(::ldap* ld) : ld_(ld) {}
  std::unique_ptr<::ldap, Unbind> ld_;
};

}  // namespace vesk::plugins::userdb::ldap::udb
