// The libldap layer: handles, binds and paged searches with bounded waits.

#include "internal/plugins/userdb/ldap/udb/client.hpp"

#include <ldap.h>

#include <atomic>

#include <fmt/format.h>

#include "internal/common/format/format.hpp"
#include "internal/common/trace/trace.hpp"

namespace vesk::plugins::userdb::ldap::udb {

namespace trace = common::trace;

// Turns libldap's C calls into owned handles, traced errors and plain values. Dial creates a
// handle, sets its options and connects. Bind and Search then send asynchronous requests, wait for
// the answers by message id through await, and judge the final message with parseResult, which
// attaches this error when the server itself said no. What libldap allocates goes into a
// unique_ptr with a matching deleter, so the early returns free it. The default time-out is shared
// by all handles and read anew for each wait.
const Error ErrRefusedByServer = NewError("refused by the LDAP server");

namespace {

std::atomic<int64_t> defaultTimeoutMs{10'000};

// Splits the milliseconds into whole seconds and the remaining microseconds, since timeval takes
// both: 1500 ms gives {1, 500000}, the initial 10000 ms gives {10, 0}.
timeval timeoutValue() {
  const int64_t ms = defaultTimeoutMs.load();
  return timeval{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
}

// The deleters below pair each kind of libldap allocation with its own release function; they are
// not interchangeable. unique_ptr skips the deleter for a null pointer, so a call that produced
// nothing needs no special case.
struct MsgFree {
  void operator()(LDAPMessage* m) const { ldap_msgfree(m); }
};
using Message = std::unique_ptr<LDAPMessage, MsgFree>;

struct ControlFree {
  void operator()(LDAPControl* c) const { ldap_control_free(c); }
};
struct ControlsFree {
  void operator()(LDAPControl** c) const { ldap_controls_free(c); }
};
struct MemFree {
  void operator()(char* p) const { ldap_memfree(p); }
};
struct BerFree {
  // The 0 keeps the underlying buffer, which belongs to the message being read; freeing it here
  // too would release it twice once the Message goes.
  void operator()(BerElement* b) const { ber_free(b, 0); }
};
struct ValuesFree {
  void operator()(berval** v) const { ldap_value_free_len(v); }
};
struct UrlFree {
  void operator()(LDAPURLDesc* d) const { ldap_free_urldesc(d); }
};

// The handle's last error: its result code's text and the server's or TLS layer's diagnostic.
std::string lastError(LDAP* ld, int rc) {
  std::string text = ldap_err2string(rc);
  char* diag = nullptr;
  if (ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diag) == LDAP_OPT_SUCCESS && diag) {
    std::unique_ptr<char, MemFree> owned(diag);
    // libldap may hand back an empty diagnostic, which would otherwise print as "()".
    if (*diag) text += fmt::format(" ({})", diag);
  }
  return text;
}

// Needed where a call reports failure without a code of its own, as ldap_result does with -1.
// LDAP_OTHER stands if the option cannot be read.
int resultCode(LDAP* ld) {
  int rc = LDAP_OTHER;
  ldap_get_option(ld, LDAP_OPT_RESULT_CODE, &rc);
  return rc;
}

// Waits for the next message of `msgid`; all of them with `all`. A time-out abandons the
// request.
Result<Message> await(LDAP* ld, int msgid, bool all, std::string_view what) {
  // The limit covers this one wait, not the whole operation: a search that keeps delivering
  // entries may run far longer than the time-out.
  timeval tv = timeoutValue();
  LDAPMessage* raw = nullptr;
  const int got = ldap_result(ld, msgid, all ? LDAP_MSG_ALL : LDAP_MSG_ONE, &tv, &raw);
  // Takes ownership before the outcome is checked, so each return below frees the message; after a
  // time-out it holds null.
  Message msg(raw);
  if (got == 0) {
    // Without this, a late answer to the request would still be collected and kept by the handle,
    // which may go on to serve other requests.
    ldap_abandon_ext(ld, msgid, nullptr, nullptr);
    return Fail(trace::Errorf("LDAP {}: no answer within {} ms", what, defaultTimeoutMs.load()));
  }
  if (got < 0) return Fail(trace::Errorf("LDAP {}: {}", what, lastError(ld, resultCode(ld))));
  return msg;
}

// The result code of a final result message, with any response controls when `controls` is
// given; a code other than success is an error.
Status parseResult(LDAP* ld, LDAPMessage* msg, std::string_view what,
                   LDAPControl*** controls = nullptr) {
  int code = LDAP_SUCCESS;
  char* diag = nullptr;
  // The last argument 0 leaves the message alive, because the caller's Message owns it and frees
  // it later. `rc` tells whether the message could be parsed, `code` what the server answered.
  const int rc = ldap_parse_result(ld, msg, &code, nullptr, &diag, nullptr, controls, 0);
  std::unique_ptr<char, MemFree> owned(diag);
  if (rc != LDAP_SUCCESS) return Fail(trace::Errorf("LDAP {}: {}", what, ldap_err2string(rc)));
  if (code != LDAP_SUCCESS) {
    std::string text = ldap_err2string(code);
    if (diag && *diag) text += fmt::format(" ({})", diag);
    // This branch alone wraps ErrRefusedByServer: here the server did answer. The parse failure
    // above and the failures in await stay unmarked, so callers can tell a wrong password from a
    // lost connection.
    return Fail(trace::Trace(WrapError(fmt::format("LDAP {}: {}", what, text), ErrRefusedByServer)));
  }
  return {};
}

// Copies the DN, names and values into strings, so the result outlives the message, which the
// caller frees right afterwards.
Entry readEntry(LDAP* ld, LDAPMessage* e) {
  Entry entry;
  if (std::unique_ptr<char, MemFree> dn(ldap_get_dn(ld, e)); dn) entry.DN = dn.get();
  BerElement* berRaw = nullptr;
  char* name = ldap_first_attribute(ld, e, &berRaw);
  std::unique_ptr<BerElement, BerFree> ber(berRaw);
  // `ber` holds the position within the entry and must live as long as the loop. Each name is
  // copied into `attr` and freed at the end of its round, before the next one is fetched.
  for (; name != nullptr; name = ldap_next_attribute(ld, e, ber.get())) {
    std::unique_ptr<char, MemFree> owned(name);
    Attribute attr{name, {}};
    std::unique_ptr<berval*, ValuesFree> values(ldap_get_values_len(ld, e, name));
    // Built from pointer and length, since values may be binary: a photo with NUL bytes inside
    // would be cut short if read as a C string.
    for (berval** v = values.get(); v && *v; ++v) attr.Values.emplace_back((*v)->bv_val, (*v)->bv_len);
    entry.Attributes.push_back(std::move(attr));
  }
  return entry;
}

// The GnuTLS priority string that keeps `base` (the configured cipher suite, "NORMAL" when none)
// but drops every TLS version below `minVersion` (major << 8 | minor).
std::string gnutlsPriority(std::string base, int minVersion) {
  if (base.empty()) base = "NORMAL";
  // For minVersion 0x0303 this appends ":-VERS-TLS1.0:-VERS-TLS1.1" to the base. The cap at 0x0303
  // means TLS 1.3 is not removed, whatever minimum is asked for.
  for (int v = 0x0301; v < minVersion && v <= 0x0303; ++v) base += fmt::format(":-VERS-TLS1.{}", v - 0x0301);
  return base;
}

// libldap built with GnuTLS ignores LDAP_OPT_X_TLS_PROTOCOL_MIN; the minimum is then written
// into the handle's cipher-suite priority instead.
bool restrictGnuTLSVersions(LDAP* ld, int minVersion) {
  char* package = nullptr;
  // A null handle reads the process-wide option. True means "nothing more to do" here: with an
  // unknown or different TLS library, the minimum set by the caller is left to stand alone.
  if (ldap_get_option(nullptr, LDAP_OPT_X_TLS_PACKAGE, &package) != LDAP_OPT_SUCCESS || !package) return true;
  std::unique_ptr<char, MemFree> ownedPackage(package);
  if (std::string_view(package) != "GnuTLS") return true;
  char* suite = nullptr;
  ldap_get_option(nullptr, LDAP_OPT_X_TLS_CIPHER_SUITE, &suite);
  std::unique_ptr<char, MemFree> ownedSuite(suite);
  const std::string priority = gnutlsPriority(suite ? suite : "", minVersion);
  // Takes effect through the TLS context that Dial creates afterwards, so this has to run before
  // LDAP_OPT_X_TLS_NEWCTX.
  return ldap_set_option(ld, LDAP_OPT_X_TLS_CIPHER_SUITE, priority.c_str()) == LDAP_OPT_SUCCESS;
}

}  // namespace

void SetDefaultTimeout(std::chrono::milliseconds timeout) { defaultTimeoutMs = timeout.count(); }
std::chrono::milliseconds DefaultTimeout() { return std::chrono::milliseconds(defaultTimeoutMs.load()); }

bool SameAttributeName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

const std::vector<std::string>* Entry::Values(std::string_view name) const {
  for (const auto& a : Attributes) {
    // The first attribute of that name wins. The pointer leads into this entry and is valid only
    // while the entry lives and its attributes stay unchanged.
    if (SameAttributeName(a.Name, name)) return &a.Values;
  }
  return nullptr;
}

std::string Entry::FirstValue(std::string_view name) const {
  const auto* v = Values(name);
  // An attribute that is present but has no values also gives "", so the result alone cannot tell
  // it from a missing one.
  return v && !v->empty() ? v->front() : std::string();
}

// Ends the session and frees the handle in one call; the pointer must not be used afterwards.
void Handle::Unbind::operator()(::ldap* ld) const { ldap_unbind_ext(ld, nullptr, nullptr); }

// Leaves a null pointer, which Bind and Search check for first. A second Close does nothing.
void Handle::Close() { ld_.reset(); }

Result<Handle> Handle::Dial(std::string_view uri, int tlsMinVersion) {
  LDAPURLDesc* descRaw = nullptr;
  if (ldap_url_parse(std::string(uri).c_str(), &descRaw) != LDAP_URL_SUCCESS) {
    return Fail(trace::Errorf("LDAP dial {}: not an LDAP URL", uri));
  }
  std::unique_ptr<LDAPURLDesc, UrlFree> desc(descRaw);
  const std::string scheme = desc->lud_scheme ? desc->lud_scheme : "";
  int defaultPort = 0;
  if (SameAttributeName(scheme, "ldap")) defaultPort = LDAP_PORT;
  else if (SameAttributeName(scheme, "ldaps")) defaultPort = LDAPS_PORT;
  else return Fail(trace::Errorf("LDAP dial {}: unsupported scheme {}", uri, scheme));
  const bool tls = defaultPort == LDAPS_PORT;
  // Rebuilt from its parts so that the handle talks to exactly this one server: libldap would
  // read a text holding several URLs as a list to try.
  std::string host = desc->lud_host ? desc->lud_host : "";
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  const std::string url =
      fmt::format("{}://{}:{}", tls ? "ldaps" : "ldap", host, desc->lud_port ? desc->lud_port : defaultPort);

  LDAP* raw = nullptr;
  if (int rc = ldap_initialize(&raw, url.c_str()); rc != LDAP_SUCCESS) {
    return Fail(trace::Errorf("LDAP dial {}: {}", uri, ldap_err2string(rc)));
  }
  // From here on the handle owns the connection, so each failing return below unbinds it; `raw` is
  // just a borrowed pointer for the option calls.
  Handle h(raw);
  const int version = LDAP_VERSION3;
  timeval tv = timeoutValue();
  // Referrals are switched off because libldap would otherwise contact other servers by itself.
  // The two time-outs are fixed at this point: a later SetDefaultTimeout reaches this handle's
  // waits in await, but not these options.
  bool ok = ldap_set_option(raw, LDAP_OPT_PROTOCOL_VERSION, &version) == LDAP_OPT_SUCCESS &&
            ldap_set_option(raw, LDAP_OPT_REFERRALS, LDAP_OPT_OFF) == LDAP_OPT_SUCCESS &&
            ldap_set_option(raw, LDAP_OPT_NETWORK_TIMEOUT, &tv) == LDAP_OPT_SUCCESS &&
            ldap_set_option(raw, LDAP_OPT_TIMEOUT, &tv) == LDAP_OPT_SUCCESS;
  if (ok && tls) {
    // A new handle inherits the process-wide TLS context but not the trusted roots it was made
    // from; the handle's own context must be given them (ldap.conf's TLS_CACERT / TLS_CACERTDIR,
    // or LDAPTLS_CACERT / LDAPTLS_CACERTDIR).
    for (const int option : {LDAP_OPT_X_TLS_CACERTFILE, LDAP_OPT_X_TLS_CACERTDIR}) {
      char* path = nullptr;
      if (ldap_get_option(nullptr, option, &path) == LDAP_OPT_SUCCESS && path) {
        std::unique_ptr<char, MemFree> owned(path);
        ok = ok && ldap_set_option(raw, option, path) == LDAP_OPT_SUCCESS;
      }
    }
    const int demand = LDAP_OPT_X_TLS_DEMAND;
    // The && chain stops at the first option that fails, and `ok` carries that to the check below.
    // A tlsMinVersion of 0 or less skips both version steps and leaves the library's default.
    ok = ok && ldap_set_option(raw, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand) == LDAP_OPT_SUCCESS &&
         (tlsMinVersion <= 0 ||
          (ldap_set_option(raw, LDAP_OPT_X_TLS_PROTOCOL_MIN, &tlsMinVersion) == LDAP_OPT_SUCCESS &&
           restrictGnuTLSVersions(raw, tlsMinVersion)));
    // A context of this handle's own, made from the options above; without it libldap would
    // use the process-wide one, whose minimum version and checks are not ours.
    const int isServer = 0;
    if (ok && ldap_set_option(raw, LDAP_OPT_X_TLS_NEWCTX, &isServer) != LDAP_OPT_SUCCESS) {
      return Fail(trace::Errorf("LDAP dial {}: TLS set-up: {}", uri, lastError(raw, resultCode(raw))));
    }
  }
  if (!ok) return Fail(trace::Errorf("LDAP dial {}: cannot set connection options", uri));
  // libldap would otherwise connect at the first request. Connecting now makes an unreachable
  // server or a failed TLS handshake show up as a dial error.
  if (int rc = ldap_connect(raw); rc != LDAP_SUCCESS) {
    return Fail(trace::Errorf("LDAP dial {}: {}", uri, lastError(raw, rc)));
  }
  return h;
}

Status Handle::Bind(std::string_view dn, std::string_view password) {
  if (!ld_) return Fail(trace::Error("LDAP bind: connection closed"));
  LDAP* ld = ld_.get();
  const std::string who(dn);
  // A copy because berval wants a writable pointer. It is passed with its length and has to live
  // until the request has been sent.
  std::string secret(password);
  berval cred{secret.size(), secret.data()};
  int msgid = 0;
  // Returns once the request is sent; success here says nothing yet about the credentials. The
  // server's verdict arrives under `msgid`.
  if (int rc = ldap_sasl_bind(ld, who.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, &msgid);
      rc != LDAP_SUCCESS) {
    return Fail(trace::Errorf("LDAP bind as {}: {}", common::format::Quote(who), lastError(ld, rc)));
  }
  auto msg = await(ld, msgid, true, fmt::format("bind as {}", common::format::Quote(who)));
  if (!msg) return Fail(trace::Trace(msg.error()));
  // A wrong password ends here with an error matching ErrRefusedByServer, while a time-out has
  // already left through await without that mark.
  if (auto st = parseResult(ld, msg->get(), fmt::format("bind as {}", common::format::Quote(who))); !st) {
    return Fail(trace::Trace(st.error()));
  }
  return {};
}

Result<std::vector<Entry>> Handle::Search(std::string_view base, Scope scope,
                                          std::string_view filter,
                                          const std::vector<std::string>& attributes,
                                          int pageSize) {
  if (!ld_) return Fail(trace::Error("LDAP search: connection closed"));
  LDAP* ld = ld_.get();
  const std::string baseText(base), filterText(filter);
  std::vector<char*> attrs;
  // libldap takes an array of writable char pointers ended by null. The pointers lead into these
  // copies, so attrCopies must not change while `attrs` is in use.
  std::vector<std::string> attrCopies(attributes);
  for (auto& a : attrCopies) attrs.push_back(a.data());
  attrs.push_back(nullptr);
  const int ldapScope = scope == Scope::BaseObject ? LDAP_SCOPE_BASE : LDAP_SCOPE_SUBTREE;

  std::vector<Entry> entries;
  // The server's bookmark between pages, as raw bytes: empty on the first request, then sent back
  // exactly as received.
  std::string cookie;
  while (true) {
    std::unique_ptr<LDAPControl, ControlFree> page;
    if (pageSize > 0) {
      berval cookieValue{cookie.size(), cookie.data()};
      LDAPControl* ctrl = nullptr;
      // The 0 marks the control as not critical: a server without paging may ignore it and send
      // everything at once, which the loop below then takes as the last page.
      if (int rc = ldap_create_page_control(ld, pageSize, &cookieValue, 0, &ctrl); rc != LDAP_SUCCESS) {
        return Fail(trace::Errorf("LDAP search: paging control: {}", ldap_err2string(rc)));
      }
      page.reset(ctrl);
    }
    LDAPControl* serverControls[] = {page.get(), nullptr};
    int msgid = 0;
    if (int rc = ldap_search_ext(ld, baseText.c_str(), ldapScope, filterText.c_str(),
                                 attributes.empty() ? nullptr : attrs.data(), 0,
                                 page ? serverControls : nullptr, nullptr, nullptr, 0, &msgid);
        rc != LDAP_SUCCESS) {
      return Fail(trace::Errorf("LDAP search {}: {}", filterText, lastError(ld, rc)));
    }
    while (true) {
      // Fetches one message at a time, so entries are copied out and their messages freed as they
      // arrive instead of piling up in libldap.
      auto msg = await(ld, msgid, false, fmt::format("search {}", filterText));
      if (!msg) return Fail(trace::Trace(msg.error()));
      const int type = ldap_msgtype(msg->get());
      if (type == LDAP_RES_SEARCH_ENTRY) {
        entries.push_back(readEntry(ld, msg->get()));
        continue;
      }
      if (type != LDAP_RES_SEARCH_RESULT) continue;  // references are not followed
      LDAPControl** controlsRaw = nullptr;
      auto st = parseResult(ld, msg->get(), fmt::format("search {}", filterText), &controlsRaw);
      // Taken over before the status is checked, because the controls may be set even when the
      // server reports an error.
      std::unique_ptr<LDAPControl*, ControlsFree> controls(controlsRaw);
      if (!st) return Fail(trace::Trace(st.error()));
      // Without this reset, an answer lacking a paging control would leave the old cookie in
      // place, and the loop would ask for another page.
      cookie.clear();
      if (LDAPControl* resp = page ? ldap_control_find(LDAP_CONTROL_PAGEDRESULTS, controls.get(), nullptr)
                                   : nullptr) {
        ber_int_t estimate = 0;
        berval next{0, nullptr};
        if (int rc = ldap_parse_pageresponse_control(ld, resp, &estimate, &next); rc != LDAP_SUCCESS) {
          return Fail(trace::Errorf("LDAP search {}: paging response: {}", filterText, ldap_err2string(rc)));
        }
        // libldap allocated the cookie for the caller, so it is copied and then released here.
        if (next.bv_val) {
          cookie.assign(next.bv_val, next.bv_len);
          ber_memfree(next.bv_val);
        }
      }
      break;
    }
    // An empty cookie marks the last page. With pageSize 2 and five matches, a server that fills
    // its pages takes three rounds of 2, 2 and 1 entries. Without paging the first round ends
    // here.
    if (cookie.empty()) return entries;
  }
}

}  // namespace vesk::plugins::userdb::ldap::udb
