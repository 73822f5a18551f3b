// The outbound destination gate of connector REST requests: refuses internal,
// metadata and non-allowlisted destinations before any connection is made.
//
// URL splitting, address parsing and classification, and name resolution
// are the interpreter's own (urlsplit, ipaddress, the running loop's
// getaddrinfo), bound into the module's dict and looked up there at call
// time, so that what counts as loopback or private is exactly Python's.
#include <tv/async.hpp>

namespace {

namespace nb = nanobind;
using namespace nb::literals;
using tv::contains;
using tv::truthy;

// A name passed here must match an attribute that NB_MODULE binds below; a mismatch compiles and
// only shows up when the calling function runs.
nb::object g(const char* name) { return tv::module_global(name); }

nb::object call_method(nb::handle o, const char* name, nb::handle arg) {
  return o.attr(name)(arg);
}

// The exception class is fetched from the module's dict at the moment of raising. Neither overload
// returns, so checks that call them need no else branch.
[[noreturn]] void refuse(nb::handle message) { tv::raise(g("SsrfBlockedError"), message); }
[[noreturn]] void refuse(const char* message) { refuse(nb::str(message)); }

nb::object load_rest_allowed_hosts() {
  nb::object raw = tv::getenv(g("_ALLOWED_HOSTS_ENV"));
  nb::object hosts = nb::steal(PySet_New(nullptr));
  if (!hosts.is_valid()) tv::throw_error_already_set();
  // An unset or blank variable skips the parsing and yields an empty set, which
  // assert_safe_destination takes as no allowlist at all.
  if (!raw.is_none() && !tv::is_blank(raw)) {
    // A run of commas and white space counts as one separator. " API.Example.com., b.test" splits
    // into "", "API.Example.com." and "b.test"; the empty piece is skipped and the set holds
    // "api.example.com" and "b.test".
    nb::object pieces = g("re").attr("split")(nb::str("[\\s,]+"), raw);
    for (nb::handle piece : pieces) {
      nb::object trimmed = tv::strip(piece);
      if (!truthy(trimmed)) continue;
      nb::object name = call_method(tv::lower(trimmed), "rstrip", nb::str("."));
      if (PySet_Add(hosts.ptr(), name.ptr()) < 0) tv::throw_error_already_set();
    }
  }
  return tv::steal_or_throw(PyFrozenSet_New(hosts.ptr()));
}

bool rest_trust_env() { return tv::env_flag(g("_TRUST_ENV_ENV"), "", {"1", "true", "yes"}); }

bool is_blocked_ip(nb::object ip) {
  nb::object ipaddress = g("ipaddress");
  // PyObject_IsInstance answers -1 with a Python error set, so that case must be handled before
  // the result is used as a boolean.
  int v6 = PyObject_IsInstance(ip.ptr(), ipaddress.attr("IPv6Address").ptr());
  if (v6 < 0) tv::throw_error_already_set();
  if (v6) {
    nb::object mapped = ip.attr("ipv4_mapped");
    if (!mapped.is_none()) ip = mapped;
  }
  for (const char* cls : {"is_loopback", "is_private", "is_link_local", "is_multicast",
                          "is_reserved", "is_unspecified"}) {
    if (truthy(ip.attr(cls))) return true;
  }
  nb::str text = nb::str(ip);
  return text.equal(nb::str("169.254.169.254")) || text.equal(nb::str("fd00:ec2::254"));
}

bool is_blocked_ip_literal(nb::object host) {
  nb::object ip;
  try {
    ip = g("ipaddress").attr("ip_address")(host);
  } catch (nb::python_error& e) {
    // A ValueError means the host is a name rather than an address, so this check has no
    // objection; the addresses behind the name are judged after resolution.
    if (tv::error_matches(e, PyExc_ValueError)) return false;
    throw;
  }
  return is_blocked_ip(ip);
}

nb::object sanitize_url_for_log(nb::object raw_url) {
  try {
    nb::object parts = g("urlsplit")(raw_url);
    nb::object host = parts.attr("hostname");
    if (!truthy(host)) host = nb::str("");
    // urlsplit gives an IPv6 hostname without its brackets. They are put back so that the port
    // stays distinct: "::1" with port 8080 becomes "[::1]:8080".
    if (contains(host, nb::str(":")) && !truthy(call_method(host, "startswith", nb::str("[")))) {
      host = tv::format("[%S]", host.ptr());
    }
    nb::object netloc = host;
    nb::object port = parts.attr("port");
    // Testing for None rather than truth keeps an explicit port 0 in the logged text.
    if (!port.is_none()) netloc = tv::format("%S:%S", netloc.ptr(), port.ptr());
    nb::str empty("");
    return g("urlunsplit")(nb::make_tuple(parts.attr("scheme"), netloc, parts.attr("path"), empty, empty));
  } catch (nb::python_error& e) {
    // Ordinary exceptions, such as the ValueError for a port out of range, become the placeholder
    // so that logging a bad URL does not fail; KeyboardInterrupt and the like still propagate.
    if (!tv::error_matches(e, PyExc_Exception)) throw;
    return nb::str("<invalid-url>");
  }
}

// Returning normally means the destination is accepted; a refusal is an exception. The URL is
// taken by value so that the coroutine holds its own reference while suspended.
tv::Async<void> assert_safe_destination(nb::object url) {
  nb::object parts = g("urlsplit")(url);
  nb::object host = parts.attr("hostname");
  if (!truthy(host)) host = nb::str("");
  // The host gets the same normal form as the allowlist entries, so "LocalHost." is compared as
  // "localhost".
  host = call_method(tv::lower(tv::strip(host)), "rstrip", nb::str("."));

  // Everything that is refused by name costs no resolution.
  if (!truthy(host)) refuse("url host is missing");
  if (contains(g("_BLOCKED_HOSTNAMES"), host)) refuse("url host is blocked by outbound security policy");
  if (is_blocked_ip_literal(host)) refuse("url host resolves to a blocked network target");
  nb::object allowed = load_rest_allowed_hosts();
  // Membership is exact: an entry "example.com" does not admit "api.example.com". A listed host
  // gets no exemption either, as its addresses still go through the checks below.
  if (truthy(allowed) && !contains(allowed, host)) refuse("url host is not on the egress allowlist");

  nb::object port = parts.attr("port");
  // A missing port and port 0 both take the scheme's default.
  if (!truthy(port)) {
    port = nb::int_(parts.attr("scheme").equal(nb::str("https")) ? 443 : 80);
  }

  nb::object socket = g("socket");
  nb::object loop = g("asyncio").attr("get_running_loop")();
  nb::object infos;
  nb::object lookup_error;
  try {
    infos = co_await loop.attr("getaddrinfo")(host, port, "family"_a = socket.attr("AF_UNSPEC"),
                                              "type"_a = socket.attr("SOCK_STREAM"),
                                              "proto"_a = 0, "flags"_a = 0);
  } catch (nb::python_error& e) {
    if (!tv::error_matches(e, socket.attr("gaierror"))) throw;
    // The borrowed handle takes its own reference, so the lookup error outlives this handler and
    // can be chained to the refusal raised after it.
    lookup_error = nb::borrow(e.value());
  }
  nb::object unresolved = tv::format("url host could not be resolved: %S", host.ptr());
  if (lookup_error.is_valid()) {
    tv::raise_from(tv::new_error(g("SsrfBlockedError"), unresolved), lookup_error, lookup_error);
  }
  // Without this check an empty answer would run the loop below zero times and be accepted.
  if (!truthy(infos)) refuse(unresolved);

  // Every address must pass: one blocked answer refuses the destination.
  for (nb::handle info : infos) {
    // Each getaddrinfo entry is (family, type, proto, canonname, sockaddr), and the first item of
    // sockaddr is the address text.
    nb::object address = info[4][0];
    nb::object ip;
    try {
      ip = g("ipaddress").attr("ip_address")(address);
    } catch (nb::python_error& e) {
      if (!tv::error_matches(e, PyExc_ValueError)) throw;
      nb::object message = tv::format("url host resolved to an unparsable address: %S", address.ptr());
      tv::raise_in_handler(tv::new_error(g("SsrfBlockedError"), message), e.value());
    }
    if (is_blocked_ip(ip)) refuse("url host resolves to a blocked network target");
  }
}

}  // namespace

NB_MODULE(egressguard, m) {
  tv::init_module(m);
  m.doc() = "Outbound destination gate of connector REST requests.";

  nb::module_ parse = nb::module_::import_("urllib.parse");
  for (const char* name : {"asyncio", "ipaddress", "os", "re", "socket"}) {
    m.attr(name) = nb::module_::import_(name);
  }
  m.attr("urlsplit") = parse.attr("urlsplit");
  m.attr("urlunsplit") = parse.attr("urlunsplit");

  // Entries must be lower case and without a trailing dot, because the host is normalised that way
  // before the lookup.
  m.attr("_BLOCKED_HOSTNAMES") = tv::steal_or_throw(PyFrozenSet_New(
      nb::make_tuple("localhost", "metadata.google.internal", "metadata").ptr()));
  // These attributes hold the names of the environment variables, not their values.
  m.attr("_ALLOWED_HOSTS_ENV") = "TV_REST_ALLOWED_HOSTS";
  m.attr("_TRUST_ENV_ENV") = "TV_REST_TRUST_ENV";

  // As a subclass of ValueError, a refusal is also caught by callers that handle ValueError.
  m.attr("SsrfBlockedError") = tv::make_exception(
      "SsrfBlockedError", PyExc_ValueError,
      "Raised when an outbound HTTP target resolves to a blocked network destination.");

  // assert_safe_destination calls this function and the IP checks directly in C++, so replacing
  // these module attributes does not alter the gate; replacing what g() looks up does.
  tv::def(m, "load_rest_allowed_hosts", &load_rest_allowed_hosts, "() -> frozenset[str]",
          "The egress allowlist from TV_REST_ALLOWED_HOSTS (comma- or space-separated, "
          "lower-cased, trailing dots dropped), read at every call; empty means any public "
          "host.");
  tv::def(m, "rest_trust_env", &rest_trust_env, "() -> bool",
          "True when TV_REST_TRUST_ENV is '1', 'true' or 'yes' (trimmed, any case): the REST "
          "client then takes proxy and certificate settings from the environment.");
  tv::def(m, "is_blocked_ip", &is_blocked_ip,
          "(ip_obj: ipaddress.IPv4Address | ipaddress.IPv6Address) -> bool",
          "True for loopback, private, link-local, multicast, reserved and unspecified "
          "addresses (IPv4-mapped IPv6 judged by its IPv4 address) and the metadata "
          "addresses.");
  tv::def(m, "_is_blocked_ip_literal", &is_blocked_ip_literal, "(host: str) -> bool",
          "True when `host` is an IP literal that is_blocked_ip refuses.");
  tv::def(m, "sanitize_url_for_log", &sanitize_url_for_log, "(raw_url: str) -> str",
          "The URL as scheme://host[:port]/path, without credentials, query or fragment; "
          "'<invalid-url>' when it does not parse.");
  m.attr("assert_safe_destination") = tv::async_function(
      "assert_safe_destination", &assert_safe_destination, "(url: str) -> None",
      "Refuse a destination before any connection is made.\n\n"
      "Raises SsrfBlockedError for a missing host, a blocked name, a blocked IP literal, a "
      "host off a non-empty allowlist, a name that does not resolve, or a name any of whose "
      "addresses is blocked. Names are resolved through the running loop's getaddrinfo.");
}
