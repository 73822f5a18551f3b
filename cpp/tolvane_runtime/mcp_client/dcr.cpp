// Redirect URIs and the OAuth client registration of the MCP client: the
// operator's configured client, a registration stored earlier for the same
// authorization server, or a new one from RFC 7591 dynamic registration.
//
// Everything the module binds from elsewhere (the host's records, store and
// errors, httpx, urlsplit, the clock) sits in the module's dict and is looked
// up there at each use, so that patching a module attribute works as it does
// for Python code. No message and no log record carries a client secret.
#include <tv/exchange.hpp>

#include <string_view>

#include "host.hpp"

namespace {

namespace nb = nanobind;
using namespace nb::literals;
using tv::get_attr;
using tv::truthy;

// Python strings interned once and kept as raw pointers, so attribute lookups and substring tests
// need not build a string on each call. Nothing here releases them. A caller that needs an owned
// reference must borrow one, as the aclose argument in register_dynamic_client does.
struct Names {
  PyObject* auth = tv::intern("auth");
  PyObject* production = tv::intern("production");
  PyObject* redirect = tv::intern("redirect");
  PyObject* mode = tv::intern("mode");
  PyObject* url = tv::intern("url");
  PyObject* client = tv::intern("client");
  PyObject* id = tv::intern("id");
  PyObject* secret = tv::intern("secret");
  PyObject* dcr = tv::intern("dcr");
  PyObject* enabled = tv::intern("enabled");
  PyObject* client_name = tv::intern("client_name");
  PyObject* scopes = tv::intern("scopes");
  PyObject* registration_store_path = tv::intern("registration_store_path");
  PyObject* issuer = tv::intern("issuer");
  PyObject* authorization_server = tv::intern("authorization_server");
  PyObject* registration_endpoint = tv::intern("registration_endpoint");
  PyObject* redirect_uris = tv::intern("redirect_uris");
  PyObject* hostname = tv::intern("hostname");
  PyObject* localhost = tv::intern("localhost");
  PyObject* is_loopback = tv::intern("is_loopback");
  PyObject* netloc = tv::intern("netloc");
  PyObject* at = tv::intern("@");
  PyObject* backslash = tv::intern("\\");
  PyObject* hash = tv::intern("#");
  PyObject* get = tv::intern("get");
  PyObject* aclose = tv::intern("aclose");
};

// Built on the first call, which needs a running interpreter. The module's init function makes
// that call, so the strings exist before any exported function can run.
const Names& n() {
  static const Names names;
  return names;
}

// The result is not cached: a test that replaces, say, ClientRegistration or httpx in the module
// sees its replacement used by the next call.
nb::object g(const char* name) { return tv::module_global(name); }

// Declared noreturn because callers rely on it: the switches below have no break after it, and
// resolve_redirect_uris would run on into the next mode if it came back.
[[noreturn]] void configuration_error(const char* message) {
  tv::raise(g("McpOAuthConfigurationError"), message);
}
[[noreturn]] void registration_error(nb::handle message) {
  tv::raise(g("McpOAuthRegistrationError"), message);
}
[[noreturn]] void registration_error(const char* message) { registration_error(nb::str(message)); }

// A rich comparison may return any object or fail, so a null result becomes a C++ exception and
// the rest goes through Python truth testing, which may raise as well.
bool compare(nb::handle a, nb::handle b, int op) {
  return truthy(tv::steal_or_throw(PyObject_RichCompare(a.ptr(), b.ptr(), op)));
}

bool loopback_mode(nb::handle redirect) {
  return compare(get_attr(redirect, n().mode), g("RedirectMode").attr("LOOPBACK"), Py_EQ);
}

// `prefix` ("http://" or "https://") in any letter case: a scheme's case
// does not change it. Only ASCII letters count, as in urlsplit's reading of
// a scheme.
bool starts_with_scheme(nb::handle url, std::string_view prefix) {
  // A value that is not a str, or is shorter than the prefix, is no match and no error. That
  // length test also keeps the reads in the loop within the string.
  PyObject* s = url.ptr();
  const auto size = static_cast<Py_ssize_t>(prefix.size());
  if (!PyUnicode_Check(s) || PyUnicode_GET_LENGTH(s) < size) return false;
  for (Py_ssize_t i = 0; i < size; ++i) {
    Py_UCS4 c = PyUnicode_READ_CHAR(s, i);
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    if (c != static_cast<Py_UCS4>(prefix[static_cast<size_t>(i)])) return false;
  }
  return true;
}

// The hosts on which plain http may stand in a redirect URI: for a configured
// one, exactly the three names; for the loopback listener's, every address it
// may bind (any loopback IP, as ipaddress judges it) and localhost.
enum class Loopback { named, any };

bool names_loopback_host(nb::handle parts, Loopback hosts = Loopback::named) {
  nb::object host = get_attr(parts, n().hostname);
  // A URI without a host has None here, which must not reach ip_address or count as loopback.
  if (host.is_none()) return false;
  if (compare(host, n().localhost, Py_EQ)) return true;
  if (hosts == Loopback::any) {
    PyObject* ip = PyObject_CallOneArg(g("ip_address").ptr(), host.ptr());
    if (ip == nullptr) {
      // ValueError is how ip_address says that the text is no IP address, for example
      // "example.com", so it means no. Any other error goes to the caller.
      if (!PyErr_ExceptionMatches(PyExc_ValueError)) tv::throw_error_already_set();
      // The Python error must be cleared before a normal return, or it would still be pending in
      // the interpreter and surface at some later, unrelated call.
      PyErr_Clear();
      return false;
    }
    return truthy(get_attr(nb::steal(ip), n().is_loopback));
  }
  // These are comparisons of text, not of addresses: "0:0:0:0:0:0:0:1" is the same address as
  // "::1" but does not match it.
  for (const char* loopback : {"127.0.0.1", "::1"}) {
    if (compare(host, nb::str(loopback), Py_EQ)) return true;
  }
  return false;
}

bool is_loopback_uri(nb::handle uri) { return names_loopback_host(g("urlsplit")(uri)); }

// Why a redirect URI may not serve, if it may not.
enum class Fault {
  none,
  // urlsplit and a browser find the same host in a URI only when it holds no
  // user information and no backslash (which browsers read as "/"); the code
  // must not land in a fragment, and no character may be dropped or
  // rewritten on the way.
  form,
  // Neither https nor, outside production, plain http to this machine's
  // loopback.
  scheme,
};

// Returns the first fault found and raises none of its own; the two callers turn it into their own
// messages. `hosts` matters just for plain http outside production, as an https URI is not limited
// to loopback.
Fault redirect_uri_fault(nb::handle uri, bool production, Loopback hosts) {
  const Names& k = n();
  if (tv::has_control_or_space(uri) || tv::contains(uri, k.backslash) || tv::contains(uri, k.hash)) {
    return Fault::form;
  }
  const bool https = starts_with_scheme(uri, "https://");
  if (!https && (production || !starts_with_scheme(uri, "http://"))) return Fault::scheme;
  nb::object parts = g("urlsplit")(uri);
  if (tv::contains(get_attr(parts, k.netloc), k.at)) return Fault::form;
  return https || names_loopback_host(parts, hosts) ? Fault::none : Fault::scheme;
}

// The rules for a redirect URI that is not the configured one (the loopback
// listener's, or one a caller names), with a message that says what is wrong.
void check_redirect_uri(nb::handle uri, nb::handle production, nb::handle any_loopback) {
  // The flags arrive as Python objects, since this function is also exported to Python. They are
  // converted once, before the check, and the same values then choose the message.
  const bool in_production = truthy(production);
  const bool loopback = truthy(any_loopback);
  switch (redirect_uri_fault(uri, in_production, loopback ? Loopback::any : Loopback::named)) {
    case Fault::none:
      return;
    case Fault::form:
      configuration_error(
          "redirect_uri must hold no user information, backslash, fragment, control character "
          "or white space");
    case Fault::scheme:
      // The production message goes first and does not return; the texts after it describe the
      // rule for plain http, which production does not have.
      if (in_production) configuration_error("auth.production requires redirect_uri to use https://");
      configuration_error(loopback ? "redirect_uri must begin with https:// unless it is http on a "
                                     "loopback IP or localhost"
                                   : "redirect_uri must begin with https:// unless it is http on "
                                     "127.0.0.1, [::1] or localhost");
  }
}

// The rules for the configured redirect URL, with the fixed texts of its
// scheme rule and a message that names any other fault.
void check_configured_url(nb::handle url, bool production) {
  switch (redirect_uri_fault(url, production, Loopback::named)) {
    case Fault::none:
      return;
    case Fault::form:
      configuration_error(
          "auth.redirect.url must hold no user information, backslash, fragment, control "
          "character or white space");
    case Fault::scheme:
      configuration_error(production
                              ? "auth.production requires auth.redirect.url to use https://"
                              : "auth.redirect.url must be HTTPS unless it is a loopback IP literal");
  }
}

// Makes a new list on each call, so a caller that changes its result does not affect another's.
nb::object single(nb::handle value) {
  nb::list out;
  out.append(value);
  return out;
}

// The configured redirect URL, trimmed; refused when empty.
nb::object configured_url(nb::handle redirect) {
  // Trimming comes first, so a value of blanks counts as empty, and blanks around a URL do not
  // fail the later white space rule. The trimmed text is what gets checked and returned.
  nb::object url = tv::strip(get_attr(redirect, n().url));
  if (!truthy(url)) configuration_error("auth.redirect.url is required for configured-url mode");
  return url;
}

nb::object resolve_redirect_uris(nb::handle config, nb::handle loopback_uri) {
  nb::object auth = get_attr(config, n().auth);
  nb::object redirect = get_attr(auth, n().redirect);
  // Production is decided first because it rules out loopback mode altogether; the branches after
  // this block can therefore pass false for production.
  if (truthy(get_attr(auth, n().production))) {
    if (loopback_mode(redirect)) {
      configuration_error("auth.production does not allow auth.redirect.mode=loopback");
    }
    nb::object url = configured_url(redirect);
    check_configured_url(url, true);
    return single(url);
  }
  if (loopback_mode(redirect)) {
    // None, an empty string and a value that is not a str all count as no URI given and end in the
    // error below, not in a complaint about the URI's form.
    if (PyUnicode_Check(loopback_uri.ptr()) && PyUnicode_GET_LENGTH(loopback_uri.ptr()) > 0) {
      // Py_False is for production, excluded above; Py_True allows any loopback address, since the
      // listener need not be bound to 127.0.0.1.
      check_redirect_uri(loopback_uri, Py_False, Py_True);
      return single(loopback_uri);
    }
    configuration_error("loopback redirect URI is required for DCR in loopback mode");
  }
  nb::object url = configured_url(redirect);
  check_configured_url(url, false);
  return single(url);
}

// The one place where the method is derived from the configuration. Both the dynamic request and
// the configured client's registration use it, so the two cannot disagree.
nb::object token_endpoint_auth_method(nb::handle config) {
  nb::object secret = get_attr(get_attr(get_attr(config, n().auth), n().client), n().secret);
  return nb::str(truthy(secret) ? "client_secret_basic" : "none");
}

// Goes through the document's own get method, so a key that is missing from a JSON object yields
// None, just as an explicit null does. A JSON array has no such method, and its AttributeError
// passes through.
nb::object member(nb::handle document, const char* name) {
  return tv::steal_or_throw(
      PyObject_CallMethodOneArg(document.ptr(), n().get, nb::str(name).ptr()));
}

// Reads the registration answer. Errors of its own are raised here, inside
// the caller's handler for HTTP client errors, which lets them through.
nb::object registration_from_response(nb::handle response, nb::handle discovery,
                                      nb::handle redirect_uris, nb::handle requested_method) {
  nb::object status = response.attr("status_code");
  // Both codes count as success: 201 is what RFC 7591 prescribes, and 200 is accepted beside it.
  if (!compare(status, nb::int_(200), Py_EQ) && !compare(status, nb::int_(201), Py_EQ)) {
    // Such an answer may still hold what the server issued, whole or, in a
    // body cut short that no longer parses, after its key.
    const std::initializer_list<const char*> keys = {"client_secret", "registration_access_token"};
    std::vector<nb::object> issued;
    // Has to run before the preview: the values gathered here are handed to masked_preview, so
    // that they can be masked in the text that ends up in the error message.
    tv::answer_credentials(response, keys, issued);
    nb::object head = tv::masked_preview(response.attr("text"), issued, 500, keys);
    // No preview came back, so a fixed text takes its place and the message still carries the HTTP
    // status.
    if (!head.is_valid()) head = nb::str(tv::kWithheldPreview);
    registration_error(tv::format("DCR failed with HTTP %S: %S", status.ptr(), head.ptr()));
  }
  nb::object document = tv::json_of_answer(response);
  nb::object client_id = member(document, "client_id");
  // Tests for truth, not just presence, so an empty client_id is refused like a missing one.
  if (!truthy(client_id)) registration_error("DCR response missing client_id");
  nb::object client_secret = member(document, "client_secret");
  nb::object answered_method = member(document, "token_endpoint_auth_method");
  // The server's answer wins over what was asked for: if "none" was requested and the answer says
  // "client_secret_basic", the latter is recorded. A missing, null or empty answer falls back to
  // the requested method.
  nb::object method = truthy(answered_method) ? tv::str_of(answered_method) : nb::borrow(requested_method);
  nb::object now = g("datetime").attr("now")(g("timezone").attr("utc"));
  // The redirect URIs recorded are the requested ones, not any the server echoes. Later calls
  // compare against them, so they must be what the caller asked with. The tuple keeps the record
  // apart from the caller's list, and a numeric client_id such as 123 is stored as "123".
  return g("ClientRegistration")(
      "issuer"_a = get_attr(discovery, n().issuer), "client_id"_a = tv::str_of(client_id),
      "client_secret"_a = client_secret,
      "redirect_uris"_a = tv::steal_or_throw(PySequence_Tuple(redirect_uris.ptr())),
      "token_endpoint_auth_method"_a = method, "registered_at"_a = now.attr("isoformat")());
}

// The parameters are owning objects, not handles: a coroutine outlives the expression that started
// it, and its references must hold across the suspension in the exchange.
tv::Async<> send_registration(nb::object client, nb::object endpoint, nb::object request,
                              nb::object discovery, nb::object redirect_uris,
                              nb::object requested_method) {
  try {
    nb::dict options;
    options["json"] = request;
    // The limits are read from the module for each request, so a patched _TIMEOUT applies at once.
    // The error class and the label are passed in so that failures of the bounds are reported as
    // registration errors about a "DCR response".
    tv::ExchangeBounds bounds{g("_TIMEOUT"), g("McpOAuthRegistrationError"), "DCR response"};
    nb::object response =
        co_await tv::bounded_exchange(client, nb::str("POST"), endpoint, options, bounds);
    co_return registration_from_response(response, discovery, redirect_uris, requested_method);
  } catch (nb::python_error& e) {
    // McpOAuthRegistrationError, JSON errors and cancellation are no httpx.HTTPError and are
    // rethrown unchanged, so a refusal raised by registration_from_response is not wrapped a
    // second time.
    if (!tv::error_matches(e, g("httpx").attr("HTTPError"))) throw;
    nb::object message = tv::format("DCR HTTP error: %S", e.value().ptr());
    // The httpx error stays attached to the new one, so its type, a timeout for instance, can
    // still be told from the cause.
    tv::raise_from(tv::new_error(g("McpOAuthRegistrationError"), message), e.value(), e.value());
  }
}

tv::Async<> register_dynamic_client(nb::object config, nb::object discovery,
                                    nb::object redirect_uris, nb::object http_client) {
  nb::object auth = get_attr(config, n().auth);
  nb::object dcr = get_attr(auth, n().dcr);
  // Tested here as well as in resolve_client_registration, because this function is exported and
  // can be called directly.
  if (!truthy(get_attr(dcr, n().enabled))) {
    registration_error("Dynamic Client Registration is disabled in config");
  }
  nb::object endpoint =
      get_attr(get_attr(discovery, n().authorization_server), n().registration_endpoint);
  if (!truthy(endpoint)) {
    registration_error("Authorization server does not advertise registration_endpoint");
  }
  // Used twice: as a field of the request, and as the fallback when the answer names no method.
  nb::object method = token_endpoint_auth_method(config);
  nb::dict request;
  request["client_name"] = get_attr(dcr, n().client_name);
  request["redirect_uris"] = redirect_uris;
  // This list and the next are the module's own objects, not copies, so whatever handles the
  // request must not modify them.
  request["grant_types"] = g("_DEFAULT_GRANT_TYPES");
  request["response_types"] = g("_DEFAULT_RESPONSE_TYPES");
  request["token_endpoint_auth_method"] = method;
  request["scope"] = tv::strip(get_attr(auth, n().scopes));

  if (!http_client.is_none()) {
    // A client passed in belongs to the caller, who may go on using it, so this path awaits the
    // request without closing anything.
    co_return co_await send_registration(http_client, endpoint, request, discovery, redirect_uris,
                                         method);
  }
  // A client made here is this call's own: closed before the result or the
  // error leaves, whatever happened.
  nb::object client = g("httpx").attr("AsyncClient")("timeout"_a = g("_TIMEOUT"), "verify"_a = true);
  // Created first and then handed to finally_await, which needs both the work and the cleanup to
  // run after it. The coroutine holds its own reference to the client, so the client is still
  // there while the request runs.
  tv::Async<> sending =
      send_registration(client, endpoint, request, discovery, redirect_uris, method);
  co_return co_await tv::finally_await(std::move(sending), client,
                                                   nb::borrow(n().aclose));
}

// Sets make the comparison independent of order, repeats and container type. A stored tuple ("a",
// "b") and a requested list ["b", "a", "a"] are equal here, while a plain == between a tuple and a
// list is false whatever they hold.
bool same_uri_set(nb::handle stored, nb::handle requested) {
  nb::object a = tv::steal_or_throw(PySet_New(stored.ptr()));
  nb::object b = tv::steal_or_throw(PySet_New(requested.ptr()));
  return compare(a, b, Py_EQ);
}

tv::Async<> resolve_client_registration(nb::object config, nb::object discovery,
                                        nb::object redirect_uris, nb::object store,
                                        nb::object http_client) {
  nb::object issuer = get_attr(discovery, n().issuer);
  nb::object auth = get_attr(config, n().auth);
  nb::object client = get_attr(auth, n().client);
  nb::object client_id = get_attr(client, n().id);
  // The operator's client comes before any stored registration, so setting an id in the
  // configuration takes effect at once, even when the store holds an entry for the same issuer.
  if (truthy(client_id)) {
    nb::object secret = get_attr(client, n().secret);
    // An empty secret becomes None, which agrees with the method "none" that
    // token_endpoint_auth_method gives for it.
    if (!truthy(secret)) secret = nb::none();
    co_return g("ClientRegistration")(
        "issuer"_a = issuer, "client_id"_a = client_id, "client_secret"_a = secret,
        "redirect_uris"_a = tv::steal_or_throw(PySequence_Tuple(redirect_uris.ptr())),
        "token_endpoint_auth_method"_a = token_endpoint_auth_method(config),
        "registered_at"_a = "");
  }

  // Assigned to the parameter itself so that the lookup just below and the save at the end work on
  // the same store.
  if (store.is_none()) store = g("RegistrationStore")(get_attr(auth, n().registration_store_path));
  // The issuer is the key. A new registration carries the same discovery issuer, so what is saved
  // in one call can be found in the next.
  nb::object existing = tv::steal_or_throw(
      PyObject_CallMethodOneArg(store.ptr(), n().get, issuer.ptr()));
  if (!existing.is_none()) {
    // A registration made for other redirect URIs is not reused, since an authorization server
    // refuses a redirect URI that the client did not register. A match is returned as stored, with
    // nothing sent.
    if (same_uri_set(get_attr(existing, n().redirect_uris), redirect_uris)) co_return existing;
    g("logger").attr("info")("Redirect URIs changed for issuer %s; re-registering via DCR", issuer);
  }

  nb::object endpoint =
      get_attr(get_attr(discovery, n().authorization_server), n().registration_endpoint);
  // The same two conditions that register_dynamic_client checks. Testing them here first turns
  // their absence into a configuration error that tells the operator what to set.
  if (truthy(endpoint) && truthy(get_attr(get_attr(auth, n().dcr), n().enabled))) {
    // Called through the module, not as the C++ function, so that a patched
    // register_dynamic_client is used. The arguments therefore follow the Python signature, with
    // the last two by keyword.
    nb::object registering = g("register_dynamic_client")(
        config, discovery, "redirect_uris"_a = redirect_uris, "http_client"_a = http_client);
    nb::object registration = co_await std::move(registering);
    // Reached only when the registration succeeded, as an error from the await leaves before it; a
    // failed attempt stores nothing and leaves an earlier entry as it was.
    store.attr("save")(registration);
    co_return registration;
  }
  // Also the end for a stored registration whose redirect URIs no longer match when no new one can
  // be made: the old entry is not used as a substitute.
  configuration_error(
      "No client_id configured and authorization server does not support DCR. Set "
      "auth.client.id (and optional auth.client.secret) in configuration.");
}

}  // namespace

// The attribute names set here must match the strings given to g() above, since those lookups
// happen at run time and a misspelt name would fail only when its path is reached.
NB_MODULE(dcr, m) {
  tv::init_module(m);
  n();
  m.doc() =
      "Redirect URIs and the OAuth client registration of the MCP client: the operator's "
      "configured client, a registration stored for the authorization server, or a new one "
      "from RFC 7591 dynamic client registration, which is then stored.";

  tv::mcp_client::import_from_sibling(m, "config", {"McpClientConfig", "RedirectMode"});
  tv::mcp_client::import_from_sibling(m, "discovery", {"DiscoveryResult"});
  tv::mcp_client::import_from_sibling(m, "exceptions",
                                      {"McpOAuthConfigurationError", "McpOAuthRegistrationError"});
  tv::mcp_client::import_from_sibling(m, "storage", {"ClientRegistration", "RegistrationStore"});
  m.attr("httpx") = nb::module_::import_("httpx");
  m.attr("urlsplit") = nb::module_::import_("urllib.parse").attr("urlsplit");
  m.attr("ip_address") = nb::module_::import_("ipaddress").attr("ip_address");
  nb::module_ datetime = nb::module_::import_("datetime");
  // Binds the class, not the module of the same name: registration_from_response calls now()
  // directly on it.
  m.attr("datetime") = datetime.attr("datetime");
  m.attr("timezone") = datetime.attr("timezone");
  m.attr("logger") = nb::module_::import_("logging").attr("getLogger")("runtime.mcp_client.dcr");

  // Each request's deadline, in seconds, and the timeout of the clients made here.
  m.attr("_TIMEOUT") = 30.0;

  nb::list grant_types;
  grant_types.append("authorization_code");
  grant_types.append("refresh_token");
  m.attr("_DEFAULT_GRANT_TYPES") = grant_types;
  nb::list response_types;
  response_types.append("code");
  m.attr("_DEFAULT_RESPONSE_TYPES") = response_types;

  tv::def(m, "resolve_redirect_uris", &resolve_redirect_uris,
          "(config: McpClientConfig, loopback_uri: str | None = None) -> list[str]",
          "The redirect URIs for dynamic registration and authorization requests: a list of "
          "exactly one.\n\n"
          "In production the trimmed auth.redirect.url, which must begin with 'https://' in "
          "any letter case (loopback mode is refused). Otherwise, in loopback mode, "
          "`loopback_uri` (the configured URL is not looked at), which must pass "
          "_check_redirect_uri with `any_loopback`; in configured-url mode the trimmed "
          "auth.redirect.url, which must begin with 'https://', or with 'http://' when its host "
          "is 127.0.0.1, localhost or ::1, either in any letter case. None of them may hold "
          "user information, a backslash, a fragment, a control character or white space, and "
          "the message of such a refusal names that fault.\n\n"
          "Raises McpOAuthConfigurationError when the configuration allows no redirect URI, "
          "and urlsplit's ValueError for a malformed bracketed host.");
  tv::def(m, "_is_loopback_uri", &is_loopback_uri, "(uri: str) -> bool",
          "True when the URI's host (lower-cased, without brackets, port or user information) "
          "is exactly 127.0.0.1, localhost or ::1.");
  tv::def(m, "_check_redirect_uri", &check_redirect_uri,
          "(uri: str, *, production: bool = False, any_loopback: bool = False) -> None",
          "Refuse `uri` as a redirect URI unless it begins with 'https://' or, unless "
          "`production`, with 'http://' (either in any letter case) and names a loopback host: "
          "127.0.0.1, ::1 or localhost, or with `any_loopback` (the loopback listener's URI) "
          "any loopback IP address as ipaddress judges it, or localhost. It must also hold no "
          "user information, backslash, fragment ('#'), control character or white space, so "
          "that the browser goes where urlsplit says and the code arrives there.\n\n"
          "Raises McpOAuthConfigurationError with a message that names the fault, and "
          "urlsplit's ValueError for a malformed bracketed host.");
  tv::def(m, "token_endpoint_auth_method", &token_endpoint_auth_method,
          "(config: McpClientConfig) -> str",
          "'client_secret_basic' when auth.client.secret is non-empty, else 'none'.");
  // Exported under the name that resolve_client_registration looks up, so that call and one from
  // Python reach the same function.
  m.attr("register_dynamic_client") = tv::async_function(
      "register_dynamic_client", &register_dynamic_client,
      "(config: McpClientConfig, discovery: DiscoveryResult, *, redirect_uris: list[str],"
      " http_client: httpx.AsyncClient | None = None) -> ClientRegistration",
      "Register a new OAuth client with the authorization server (RFC 7591) and return it, "
      "unstored.\n\n"
      "One JSON POST to the advertised registration endpoint with client_name, "
      "redirect_uris, grant_types, response_types, token_endpoint_auth_method and scope, "
      "without credentials. `http_client` is used and left open when given; otherwise a "
      "client with a 30-second timeout and certificate verification is made and always "
      "closed. Either way the whole exchange ends within 30 seconds (past them, "
      "httpx.ReadTimeout, as the cause of the error below) and the answer may hold up to "
      "1 MiB (1,048,576 bytes, decoded).\n\n"
      "Raises McpOAuthRegistrationError when registration is disabled in the configuration, "
      "when the server advertises no registration endpoint, for an answer other than 200 or "
      "201 (with up to 500 characters of its text, its client_secret and "
      "registration_access_token masked however they are spelled or cut short, or withheld "
      "where that would be too costly), for an answer without client_id, for an answer "
      "larger than 1 MiB or with stacked content codings or one other than gzip and deflate "
      "(the only ones offered), and for an HTTP client error (attached as the cause). A body "
      "that is not JSON raises the JSON decoder's ValueError, and JSON that is not an object "
      "an AttributeError, unwrapped.");
  m.attr("resolve_client_registration") = tv::async_function(
      "resolve_client_registration", &resolve_client_registration,
      "(config: McpClientConfig, discovery: DiscoveryResult, *, redirect_uris: list[str],"
      " store: RegistrationStore | None = None,"
      " http_client: httpx.AsyncClient | None = None) -> ClientRegistration",
      "The client registration to authorize with.\n\n"
      "In this order: the operator's configured client id (no store is touched and nothing "
      "is sent); the registration that `store` (else a RegistrationStore on "
      "auth.registration_store_path) holds for the issuer, when its redirect URIs equal the "
      "requested ones as a set; a new dynamic registration, which is then saved in the "
      "store. `http_client` goes to register_dynamic_client.\n\n"
      "Raises McpOAuthConfigurationError when there is no configured client, no usable "
      "stored registration, and the server offers no registration endpoint or dynamic "
      "registration is disabled; register_dynamic_client's errors and the store's pass "
      "unchanged.");
}
