// The MCP client's OAuth authorization-code flow with PKCE (S256) and the
// RFC 8707 resource indicator: discovery, client registration, the
// authorization URL, the callback, and the token exchange, driven through a
// loopback listener or through a callback URL that the operator pastes.
//
// Randomness, hashing, base64, form encoding, URL splitting, the browser
// launcher, httpx and the host's modules are bound into the module's dict at
// initialisation and looked up there at each use, as a Python module's
// globals are. The flow keeps no tokens, and no message or record of it
// carries the code, the verifier, a token or the client secret.
#include <tv/exchange.hpp>

#include <cmath>
#include <iterator>
#include <vector>

#include "host.hpp"

namespace {

namespace nb = nanobind;
using namespace nb::literals;
using tv::get_attr;
using tv::set_attr;
using tv::truthy;

// RFC 7636 allows a verifier of 43 to 128 characters, so a new value must stay in that range. It
// is both the size of the list that generate_pkce_pair preallocates and the bound of its loop. The
// docstrings of PkcePair and generate_pkce_pair state the number 64 in words and have to change
// with it.
constexpr Py_ssize_t kVerifierLength = 64;

// Python strings made once, so that attribute and dict look-ups at run time need not build a new
// str each time. The members are raw pointers that own their reference and are not released: the
// struct has no destructor that would touch the interpreter at process exit.
struct Names {
  // Module globals looked up at call time.
  PyObject* secrets = tv::intern("secrets");
  PyObject* pkce_unreserved = tv::intern("_PKCE_UNRESERVED");
  // Attributes.
  PyObject* choice = tv::intern("choice");
  PyObject* token_urlsafe = tv::intern("token_urlsafe");
  PyObject* code_challenge = tv::intern("code_challenge");
  PyObject* code_verifier = tv::intern("code_verifier");
  PyObject* client_id = tv::intern("client_id");
  PyObject* client_secret = tv::intern("client_secret");
  PyObject* get = tv::intern("get");
  // From here to pending_session the interned text has a leading underscore that the member name
  // lacks. These are the instance attributes flow_init sets. The public name "pending_session" is
  // the read-only property defined in make_flow_class, so writes must go through this underscored
  // name.
  PyObject* config = tv::intern("_config");
  PyObject* discovery = tv::intern("_discovery");
  PyObject* registration = tv::intern("_registration");
  PyObject* registration_store = tv::intern("_registration_store");
  PyObject* pending_session = tv::intern("_pending_session");
  PyObject* auth = tv::intern("auth");
  PyObject* production = tv::intern("production");
  PyObject* redirect = tv::intern("redirect");
  PyObject* mode = tv::intern("mode");
  PyObject* loopback_host = tv::intern("loopback_host");
  PyObject* loopback_path = tv::intern("loopback_path");
  PyObject* scopes = tv::intern("scopes");
  PyObject* canonical_server_url = tv::intern("canonical_server_url");
  PyObject* authorization_server = tv::intern("authorization_server");
  PyObject* authorization_endpoint = tv::intern("authorization_endpoint");
  PyObject* token_endpoint = tv::intern("token_endpoint");
  PyObject* state = tv::intern("state");
  PyObject* pkce = tv::intern("pkce");
  PyObject* redirect_uri = tv::intern("redirect_uri");
  PyObject* resource = tv::intern("resource");
  // Serves two purposes: the value of response_type in the authorization request, and the name of
  // the query parameter and record attribute that carry the code back.
  PyObject* code = tv::intern("code");
  PyObject* error = tv::intern("error");
  PyObject* error_description = tv::intern("error_description");
  PyObject* iss = tv::intern("iss");
  PyObject* signature = tv::intern("signature");
  PyObject* parameters = tv::intern("parameters");
  PyObject* parameter_class = tv::intern("Parameter");
  PyObject* kind = tv::intern("kind");
  PyObject* issuer = tv::intern("issuer");
  PyObject* iss_supported = tv::intern("authorization_response_iss_parameter_supported");
  PyObject* hostname = tv::intern("hostname");
  PyObject* http_scheme = tv::intern("http");
  PyObject* https_scheme = tv::intern("https");
  PyObject* at = tv::intern("@");
  PyObject* scheme = tv::intern("scheme");
  PyObject* netloc = tv::intern("netloc");
  PyObject* path = tv::intern("path");
  PyObject* query = tv::intern("query");
  PyObject* status_code = tv::intern("status_code");
  PyObject* aclose = tv::intern("aclose");
  PyObject* close = tv::intern("close");
  PyObject* empty = tv::intern("");
  PyObject* hashlib = tv::intern("hashlib");
  PyObject* sha256 = tv::intern("sha256");
  PyObject* digest = tv::intern("digest");
  PyObject* base64 = tv::intern("base64");
  PyObject* urlsafe_b64encode = tv::intern("urlsafe_b64encode");
  PyObject* decode = tv::intern("decode");
  PyObject* ascii = tv::intern("ascii");
  PyObject* rstrip = tv::intern("rstrip");
  PyObject* padding = tv::intern("=");
  PyObject* pkce_pair = tv::intern("PkcePair");
  PyObject* urlencode = tv::intern("urlencode");
  // The byte count for secrets.token_urlsafe, not a length in characters: 16 bytes are 128 bits,
  // which base64 writes at 6 bits a character as 22 characters once the padding is gone.
  PyObject* sixteen = PyLong_FromLong(16);
  PyObject* response_type = tv::intern("response_type");
  PyObject* code_challenge_method = tv::intern("code_challenge_method");
  PyObject* s256 = tv::intern("S256");
  PyObject* scope = tv::intern("scope");
  PyObject* question_mark = tv::intern("?");
  PyObject* ampersand = tv::intern("&");
};

// The table is built on the first call, which the module's initialisation makes, and not as a
// namespace-level static: interning needs a running interpreter, which is not certain while the
// shared library's static objects are being constructed.
const Names& n() {
  static const Names names;
  return names;
}


// A module global, looked up in the module's dict as Python code would.
nb::object global(PyObject* name) { return tv::module_global(name); }

// The same look-up as global(), for names written as C strings. It is used for the host's classes
// and functions as well as for this module's own, so replacing one of those names on the module
// changes what the flow calls next.
nb::object g(const char* name) { return tv::module_global(name); }

// The exception class is looked up when the error is raised, not kept from import. The three
// helpers below do not return, which lets callers use them as guards without a return statement
// after them.
[[noreturn]] void configuration_error(const char* message) {
  tv::raise(g("McpOAuthConfigurationError"), message);
}
[[noreturn]] void security_error(const char* message) { tv::raise(g("McpOAuthSecurityError"), message); }
[[noreturn]] void aborted(nb::handle message) { tv::raise(g("McpConsentloopAborted"), message); }
[[noreturn]] void aborted(const char* message) { aborted(nb::str(message)); }

// Python's own `a op b` followed by its truth value, so a type's own comparison method runs.
// PyObject_RichCompare has no shortcut for identical objects, unlike PyObject_RichCompareBool; a
// caller that wants identity to count has to test it first.
bool compare(nb::handle a, nb::handle b, int op) {
  return truthy(tv::steal_or_throw(PyObject_RichCompare(a.ptr(), b.ptr(), op)));
}

// Calls mapping.get(key), so a missing key gives None and not a KeyError. An object without a get
// method, such as a JSON list, raises AttributeError here, which is how exchange_code comes to
// report an answer that is not an object.
nb::object member(nb::handle mapping, const char* key) {
  return tv::steal_or_throw(
      PyObject_CallMethodOneArg(mapping.ptr(), n().get, nb::str(key).ptr()));
}

// Both sides must be real str objects: PyUnicode_Concat converts nothing and raises TypeError
// otherwise.
nb::object concat(nb::handle a, nb::handle b) {
  return tv::steal_or_throw(PyUnicode_Concat(a.ptr(), b.ptr()));
}

// The text must be a str. The error handler decides what becomes of lone surrogates: "strict"
// raises on them, while "surrogatepass" turns them into bytes.
nb::object encode(nb::handle text, const char* encoding, const char* errors) {
  return tv::steal_or_throw(PyUnicode_AsEncodedString(text.ptr(), encoding, errors));
}

// ---------------------------------------------------------------------------
// PKCE, state and the authorization request

// getattr(module_or_object, name). For a plain module, whose type defines no
// descriptor under the names used here, that is the module dict's entry; a
// missing entry (a module __getattr__) and any other object take the
// generic path.
nb::object attribute(nb::handle owner, PyObject* name) {
  // Only an exact module takes the short way, since a module subclass may define its own attribute
  // access. The dict returns a borrowed reference, so it is turned into an owned one before any
  // other Python code can run and drop the entry.
  if (PyModule_CheckExact(owner.ptr())) {
    PyObject* value = PyDict_GetItemWithError(PyModule_GetDict(owner.ptr()), name);
    if (value != nullptr) return nb::borrow(value);
    // A null result means either "no such entry" or "the look-up itself failed". Only the first
    // may go on to the generic path; calling get_attr with an error still set would mix the two.
    if (PyErr_Occurred()) tv::throw_error_already_set();
  }
  return get_attr(owner, name);
}

// An invalid handle, the default, means "no argument", whereas None is passed on as a real
// argument. PyObject_VectorcallMethod counts self among the arguments, hence 2 with an argument
// and 1 without. The offset flag lets it overwrite args[0] for the duration of the call, which is
// fine because the array is local.
nb::object call_method(nb::handle self, PyObject* name, nb::handle arg = nb::handle()) {
  PyObject* args[] = {self.ptr(), arg.ptr()};
  const size_t count = arg.is_valid() ? 2 : 1;
  return tv::steal_or_throw(
      PyObject_VectorcallMethod(name, args, count | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// The null first slot is a spare: PY_VECTORCALL_ARGUMENTS_OFFSET promises the callee that it may
// temporarily write to the place just before the arguments, as a bound method does to insert its
// self. Without the slot that write would land outside the array. The count covers only the real
// arguments, one or two.
nb::object call(nb::handle callable, nb::handle first, nb::handle second = nb::handle()) {
  PyObject* args[] = {nullptr, first.ptr(), second.ptr()};
  const size_t count = second.is_valid() ? 2 : 1;
  return tv::steal_or_throw(
      PyObject_Vectorcall(callable.ptr(), args + 1, count | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// SHA-256 gives 32 bytes, which URL-safe base64 writes as 44 characters ending in one "=";
// stripping it leaves the 43 characters that the S256 method of RFC 7636 defines. The hash is
// taken over the verifier's ASCII text, not over decoded bytes, and a verifier with a character
// outside ASCII raises instead of being altered.
nb::object s256_challenge(nb::handle verifier) {
  const Names& k = n();
  nb::object digest = call(attribute(global(k.hashlib), k.sha256), encode(verifier, "ascii", "strict"));
  digest = call_method(digest, k.digest);
  nb::object encoded = call(attribute(global(k.base64), k.urlsafe_b64encode), digest);
  return call_method(call_method(encoded, k.decode, k.ascii), k.rstrip, k.padding);
}

nb::object generate_pkce_pair() {
  const Names& k = n();
  nb::object alphabet = global(k.pkce_unreserved);
  // secrets.choice is found through the module at every call, so that a
  // patched one is used, and then drawn from once per character.
  nb::object choice = attribute(global(k.secrets), k.choice);
  // The list starts with empty slots and each one takes over the reference of a drawn character.
  // If a draw raises half-way, the list is released with the rest still null, which list
  // deallocation allows for.
  nb::object draws = tv::steal_or_throw(PyList_New(kVerifierLength));
  for (Py_ssize_t i = 0; i < kVerifierLength; ++i) {
    PyObject* drawn = PyObject_CallOneArg(choice.ptr(), alphabet.ptr());
    if (drawn == nullptr) tv::throw_error_already_set();
    PyList_SET_ITEM(draws.ptr(), i, drawn);
  }
  nb::object verifier = tv::steal_or_throw(PyUnicode_Join(k.empty, draws.ptr()));
  // The pair is passed by position, so PkcePair must keep code_verifier as its first field and
  // code_challenge as its second. Swapped fields would put the verifier into the authorization
  // URL.
  return call(global(k.pkce_pair), verifier, s256_challenge(verifier));
}

nb::object generate_state() {
  const Names& k = n();
  nb::object token_urlsafe = attribute(global(k.secrets), k.token_urlsafe);
  return tv::steal_or_throw(PyObject_CallOneArg(token_urlsafe.ptr(), k.sixteen));
}

// PyTuple_Pack takes its own references, so the borrowed name and the caller's value stay owned by
// whoever held them.
nb::object pair(PyObject* name, nb::handle value) {
  return tv::steal_or_throw(PyTuple_Pack(2, name, value.ptr()));
}

nb::object build_authorization_url(nb::handle authorization_endpoint, nb::handle client_id,
                                   nb::handle redirect_uri, nb::handle scope, nb::handle state,
                                   nb::handle pkce, nb::handle resource) {
  const Names& k = n();
  // urlencode keeps the order of a list of pairs, so the parameters appear in the URL in exactly
  // this order, with scope last when there is one. Only the challenge is taken from the pair; the
  // verifier stays behind until exchange_code sends it.
  nb::object items[] = {
      pair(k.response_type, k.code),
      pair(k.client_id, client_id),
      pair(k.redirect_uri, redirect_uri),
      pair(k.code_challenge, get_attr(pkce, k.code_challenge)),
      pair(k.code_challenge_method, k.s256),
      pair(k.state, state),
      pair(k.resource, resource),
  };
  nb::object params = tv::steal_or_throw(PyList_New(std::size(items)));
  for (size_t i = 0; i < std::size(items); ++i) {
    // PyList_SET_ITEM takes over the reference, hence the release(): without it the tuple would be
    // freed twice, once by the array and once by the list.
    PyList_SET_ITEM(params.ptr(), i, items[i].release().ptr());
  }
  // A scope of blanks only is left out altogether, not sent as an empty parameter. For " read
  // write " the pair holds "read write", which urlencode writes as scope=read+write.
  nb::object trimmed = tv::strip(scope);
  if (truthy(trimmed) && PyList_Append(params.ptr(), pair(k.scope, trimmed).ptr()) < 0) {
    tv::throw_error_already_set();
  }
  nb::object encoded = call(global(k.urlencode), params);
  // An endpoint may come with a query of its own, which has to be kept. "/authorize?tenant=a"
  // becomes "/authorize?tenant=a&response_type=code&...", while "/authorize" becomes
  // "/authorize?response_type=code&...".
  const bool has_query = tv::contains(authorization_endpoint, nb::handle(k.question_mark));
  nb::object head = concat(authorization_endpoint, has_query ? k.ampersand : k.question_mark);
  return concat(head, encoded);
}

// A missing key and an empty list both give None. A repeated parameter counts by its first value:
// for {"code": ["a", "b"]} the result is "a".
nb::object qs_first(nb::handle qs, nb::handle key) {
  nb::object values = tv::steal_or_throw(PyObject_CallMethodOneArg(qs.ptr(), n().get, key.ptr()));
  if (!truthy(values)) return nb::none();
  return values[0];
}

// Never raises on a value it cannot use: None then.
nb::object optional_int(nb::handle value) {
  PyObject* v = value.ptr();
  // The bool test has to come before the int test, because bool is a subclass of int: otherwise a
  // JSON true would be taken for a lifetime of 1 second.
  if (v == Py_None || PyBool_Check(v)) return nb::none();
  if (PyLong_Check(v)) return nb::borrow(value);
  if (PyFloat_Check(v)) {
    const double d = PyFloat_AS_DOUBLE(v);
    // PyLong_FromDouble raises for infinity and NaN, so both are turned away first. A finite value
    // is cut towards zero: 3599.9 gives 3599.
    if (!std::isfinite(d)) return nb::none();
    return tv::steal_or_throw(PyLong_FromDouble(d));
  }
  if (PyUnicode_Check(v)) {
    // int()'s own parsing of text: blanks, a sign, digits and single
    // underscores, Unicode digits and the length limit included.
    PyObject* parsed = PyLong_FromUnicodeObject(v, 10);
    if (parsed != nullptr) return nb::steal(parsed);
    // Only ValueError, which int parsing raises for text that is no integer, is turned into None.
    // "3600" gives 3600 and "3600.5" gives None; a failure such as running out of memory still
    // passes to the caller.
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) tv::throw_error_already_set();
    PyErr_Clear();
  }
  return nb::none();
}

// Joins id and secret with a colon and encodes them for HTTP Basic, with the standard base64
// alphabet and its padding kept, unlike the PKCE challenge. "id" and "pw" give "id:pw" and then
// "Basic aWQ6cHc=". A missing or empty secret gives None, and post_token_request then sends no
// Authorization header.
nb::object basic_auth_header(nb::handle registration) {
  nb::object secret = get_attr(registration, n().client_secret);
  if (!truthy(secret)) return nb::none();
  nb::object joined = tv::format("%S:%S", get_attr(registration, n().client_id).ptr(), secret.ptr());
  PyObject* raw = PyUnicode_AsEncodedString(joined.ptr(), "utf-8", "strict");
  if (raw == nullptr) {
    // The encoder's error holds the whole text, the client secret included,
    // and shows it in its repr: it is dropped, not chained.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) tv::throw_error_already_set();
    PyErr_Clear();
    // Raised only after PyErr_Clear, so the new exception has no link back to the encoder's error.
    // Its text is fixed and names neither credential.
    tv::raise(PyExc_ValueError, "the client credentials hold text that UTF-8 cannot encode");
  }
  nb::object encoded = g("base64").attr("standard_b64encode")(nb::steal(raw));
  return concat(nb::str("Basic "), encoded.attr("decode")("ascii"));
}

// ---------------------------------------------------------------------------
// The flow's core

void flow_init(nb::handle self, nb::handle config, nb::handle discovery, nb::handle registration,
               nb::handle registration_store) {
  // The values are stored without any check. None in _discovery or _registration means "still to
  // be found" and makes the core steps fetch it; None in _pending_session means that no
  // authorization is under way, which the completion tests for.
  const Names& k = n();
  set_attr(self, k.config, config);
  set_attr(self, k.discovery, discovery);
  set_attr(self, k.registration, registration);
  set_attr(self, k.registration_store, registration_store);
  set_attr(self, k.pending_session, nb::none());
}

nb::object pending_session(nb::handle self) { return get_attr(self, n().pending_session); }

// Parameters are owned nb::object values, not handles, because the coroutine outlives the call
// that made it: a borrowed handle could refer to a freed object once the coroutine resumes.
tv::Async<> ensure_discovery(nb::object self, nb::object www_authenticate) {
  const Names& k = n();
  nb::object known = get_attr(self, k.discovery);
  if (!known.is_none()) co_return known;
  nb::object config = get_attr(self, k.config);
  nb::object cache = g("discovery_cache_for_config")(config);
  nb::object discovering =
      g("discover")(config, "www_authenticate"_a = www_authenticate, "cache"_a = cache);
  nb::object result = co_await std::move(discovering);
  // Stored only after the await succeeds. When discover() raises, _discovery stays None and the
  // next call tries again.
  set_attr(self, k.discovery, result);
  co_return result;
}

// The authorization URL is opened in the user's browser or written to the
// log as it stands, whoever made the discovery result: its endpoint must be
// a web address, not a script, a file, a path on this machine or a forged
// log line.
bool usable_authorization_endpoint(nb::handle endpoint) {
  const Names& k = n();
  // Control characters and blanks are tested on the raw text before the split, because urlsplit
  // itself drops tabs and line breaks: a check on its result would no longer see them.
  if (!PyUnicode_Check(endpoint.ptr()) || tv::has_control_or_space(endpoint)) return false;
  PyObject* split = PyObject_CallOneArg(g("urlsplit").ptr(), endpoint.ptr());
  // urlsplit raises ValueError for text it cannot take apart, such as a host with an unclosed "[".
  // That counts as an unusable endpoint, so the caller reports it with the same message as the
  // other refusals.
  if (split == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) tv::throw_error_already_set();
    PyErr_Clear();
    return false;
  }
  nb::object parts = nb::steal(split);
  nb::object scheme = get_attr(parts, k.scheme);
  // urlsplit returns the scheme in lower case, so "HTTPS" passes this exact comparison as well.
  if (!compare(scheme, k.https_scheme, Py_EQ) && !compare(scheme, k.http_scheme, Py_EQ)) return false;
  return truthy(get_attr(parts, k.hostname)) && !tv::contains(get_attr(parts, k.netloc), k.at);
}

tv::Async<> prepare_authorization_session(nb::object self, nb::object redirect_uri) {
  const Names& k = n();
  // Called through the object, not as a C++ function, so that a subclass's or a test's own
  // ensure_discovery is used. The other steps of the flow call each other in the same way.
  nb::object discovering = self.attr("ensure_discovery")();
  nb::object discovery = co_await std::move(discovering);
  nb::object endpoint = get_attr(get_attr(discovery, k.authorization_server), k.authorization_endpoint);
  // This check stands ahead of the registration, so that a refused endpoint leaves neither a
  // client registered for nothing nor a pending session.
  if (!usable_authorization_endpoint(endpoint)) {
    security_error(
        "The authorization_endpoint must be an absolute http or https URL without user "
        "information, control characters or white space");
  }
  // A registration that is already held is used as it is, whatever redirect_uri this call brings.
  // A failed resolve leaves the attribute None, so the next call tries once more.
  if (get_attr(self, k.registration).is_none()) {
    nb::list uris;
    uris.append(redirect_uri);
    nb::object resolving = g("resolve_client_registration")(
        get_attr(self, k.config), discovery, "redirect_uris"_a = uris,
        "store"_a = get_attr(self, k.registration_store));
    nb::object registration = co_await std::move(resolving);
    set_attr(self, k.registration, registration);
  }

  // Both values are made anew on every call and live only in the session object. The callback is
  // checked against this state and the code is redeemed with this verifier, so a callback can only
  // be completed with the session that belongs to its URL.
  nb::object pkce = g("generate_pkce_pair")();
  nb::object state = g("generate_state")();
  nb::object config = get_attr(self, k.config);
  nb::object session =
      g("AuthorizationSession")("state"_a = state, "pkce"_a = pkce, "redirect_uri"_a = redirect_uri,
                                "resource"_a = get_attr(config, k.canonical_server_url));
  // Replaces any earlier pending session, whose callback can then no longer be completed by
  // complete_authorization_with_callback_url: its state will not match. It comes after discovery
  // and registration, the steps that may fail on the network, so such a failure keeps the earlier
  // session.
  set_attr(self, k.pending_session, session);

  // The resource is read back from the session, the same place exchange_code reads it from, so
  // both requests name the same one.
  nb::object url = g("build_authorization_url")(
      "authorization_endpoint"_a = endpoint,
      "client_id"_a = get_attr(get_attr(self, k.registration), k.client_id),
      "redirect_uri"_a = redirect_uri, "scope"_a = get_attr(get_attr(config, k.auth), k.scopes),
      "state"_a = state, "pkce"_a = pkce, "resource"_a = get_attr(session, k.resource));
  co_return nb::make_tuple(session, url);
}

// In constant time, on the UTF-8 bytes; anything but text on both sides
// (a missing state above all) is a mismatch, never a type error.
bool states_match(nb::handle received, nb::handle expected) {
  // Type checks come first because encode accepts only str. A callback without a state holds None
  // and ends here as a mismatch.
  if (!PyUnicode_Check(received.ptr()) || !PyUnicode_Check(expected.ptr())) return false;
  // compare_digest accepts str only when it is pure ASCII, so both sides are compared as bytes.
  // "surrogatepass" keeps a lone surrogate in a pasted state from raising: it becomes bytes that
  // simply do not match.
  nb::object a = encode(received, "utf-8", "surrogatepass");
  nb::object b = encode(expected, "utf-8", "surrogatepass");
  return truthy(g("hmac").attr("compare_digest")(a, b));
}

// RFC 9207: the callback names the server that issued its code. A server
// that is not the flow's own (one MCP server's authorization server sending
// the browser on to another's, over a shared redirect URI) must not have
// that code and this session's verifier sent to the flow's token endpoint.
void check_issuer(nb::handle self, nb::object iss) {
  // There are four cases. No iss and no discovery result: accepted. No iss with a discovery
  // result: refused only if the server's metadata says that it sends one. An iss without a
  // discovery result: refused, as there is nothing to compare it with. An iss with one: it must
  // equal the stored issuer.
  const Names& k = n();
  nb::object discovery = get_attr(self, k.discovery);
  if (iss.is_none()) {
    if (discovery.is_none()) return;
    nb::object metadata = get_attr(discovery, k.authorization_server);
    // A metadata object without this attribute counts as False, so a server that does not announce
    // iss support may leave the parameter out.
    if (truthy(tv::get_attr_or(metadata, k.iss_supported, Py_False))) {
      security_error("Authorization callback missing iss");
    }
    return;
  }
  // The comparison is exact, without any URL normalisation: an issuer that differs only by a
  // trailing slash is a mismatch.
  if (discovery.is_none() || !compare(iss, get_attr(discovery, k.issuer), Py_EQ)) {
    security_error("OAuth issuer mismatch \xe2\x80\x94 possible mix-up");
  }
}

// `iss`, when given, is the issuer the callback arrived with, for a record
// that cannot carry one; otherwise the record's own is read (a record of the
// host without the field has none).
nb::object validated_code(nb::handle self, nb::handle callback, nb::handle expected_state,
                          nb::handle iss = nb::handle()) {
  // The order matters. State and issuer are checked before the error fields are read, so the text
  // of an answer that does not belong to this session is never reported as the outcome of this
  // authorization. An error answer is then reported ahead of a missing code, since such an answer
  // normally has no code.
  const Names& k = n();
  if (!states_match(get_attr(callback, k.state), expected_state)) {
    security_error("OAuth state mismatch \xe2\x80\x94 possible CSRF");
  }
  // A valid handle holding None differs from an invalid one. None says that the callback arrived
  // without an iss, and check_issuer then applies its rule for a missing one; an invalid handle
  // says that the caller gave nothing, so the record is asked.
  check_issuer(self, iss.is_valid() ? nb::borrow(iss) : tv::get_attr_or(callback, k.iss, Py_None));
  nb::object error = get_attr(callback, k.error);
  if (truthy(error)) {
    nb::object description = get_attr(callback, k.error_description);
    aborted(truthy(description) ? description : error);
  }
  nb::object code = get_attr(callback, k.code);
  if (!truthy(code)) aborted("Authorization callback missing code");
  return code;
}

// The Python-facing form, which cannot pass a separate issuer: the record's own iss is the one
// checked.
nb::object validate_callback(nb::handle self, nb::handle callback, nb::handle expected_state) {
  return validated_code(self, callback, expected_state);
}

nb::object token_set_from_response(nb::handle response) {
  nb::object status = get_attr(response, n().status_code);
  // The body of a refusal is never read: it may echo what was sent.
  if (compare(status, nb::int_(200), Py_NE)) {
    aborted(tv::format("Token exchange failed with HTTP %S", status.ptr()));
  }
  nb::object body = tv::json_of_answer(response);
  nb::object access_token = member(body, "access_token");
  // Missing, null and empty tokens are all refused here, so an OAuthTokenSet built by this
  // function always comes from an answer that named a token.
  if (!truthy(access_token)) aborted("Token response missing access_token");
  nb::object token_type = member(body, "token_type");
  // Only access_token and token_type are turned into text; refresh_token and scope are passed on
  // as the answer gave them, None when missing. expires_in may arrive as a number or as text: both
  // 3600 and "3600" give 3600, and an unusable value gives None and does not fail the exchange.
  return g("OAuthTokenSet")(
      "access_token"_a = tv::str_of(access_token),
      "token_type"_a = truthy(token_type) ? tv::str_of(token_type) : nb::str("Bearer"),
      "expires_in"_a = optional_int(member(body, "expires_in")),
      "refresh_token"_a = member(body, "refresh_token"), "scope"_a = member(body, "scope"),
      "raw"_a = body);
}

// Only a 200 answer's body is looked at.
bool refused(nb::handle response) {
  // The same test as the one in token_set_from_response, handed to bounded_exchange as a plain
  // function pointer. The two must agree on which answers count as refusals, or the body of one
  // would be handled differently in the two places.
  return compare(get_attr(response, n().status_code), nb::int_(200), Py_NE);
}

tv::Async<> post_token_request(nb::object client, nb::object token_endpoint, nb::object form,
                               nb::object registration) {
  try {
    nb::dict headers;
    // Looked up on the module, so a replaced _basic_auth_header takes effect. With no client
    // secret the headers stay empty, and the client is identified only by the client_id in the
    // form.
    nb::object basic = g("_basic_auth_header")(registration);
    if (!basic.is_none()) headers["Authorization"] = basic;
    nb::dict options;
    options["data"] = form;
    options["headers"] = headers;
    tv::ExchangeBounds bounds{g("_TIMEOUT"), g("McpConsentloopAborted"), "Token response",
                              &refused};
    nb::object response =
        co_await tv::bounded_exchange(client, nb::str("POST"), token_endpoint, options, bounds);
    co_return token_set_from_response(response);
  } catch (nb::python_error& e) {
    // Everything that is not an httpx.HTTPError goes on unchanged, including the
    // McpConsentloopAborted that token_set_from_response raises inside this try block. Only
    // transport errors are wrapped, with the original attached.
    if (!tv::error_matches(e, g("httpx").attr("HTTPError"))) throw;
    nb::object message = tv::format("Token exchange HTTP error: %S", e.value().ptr());
    tv::raise_from(tv::new_error(g("McpConsentloopAborted"), message), e.value(), e.value());
  }
}

// The HTTP client refuses a form text that UTF-8 cannot encode (lone
// surrogates, which a pasted code may hold) with the encoder's error, which
// holds the whole value and shows it in its repr. Such a field is refused
// here by its name alone, before anything is sent.
void check_form_encodable(nb::handle form) {
  // PyDict_Next gives borrowed references and needs the dict to stay unchanged during the walk;
  // the loop only reads. The form's keys are str literals, which the %U in the message relies on.
  PyObject *name, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(form.ptr(), &pos, &name, &value)) {
    // PyUnicode_AsUTF8AndSize serves purely as a test: it returns null with an error set when the
    // text has a lone surrogate. Values that are not str are left to the HTTP client.
    if (!PyUnicode_Check(value) || PyUnicode_AsUTF8AndSize(value, nullptr) != nullptr) continue;
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) tv::throw_error_already_set();
    PyErr_Clear();
    tv::raise(PyExc_ValueError,
              tv::format("the token request's %U holds text that UTF-8 cannot encode", name));
  }
}

tv::Async<> exchange_code(nb::object self, nb::object code, nb::object session,
                          nb::object http_client) {
  const Names& k = n();
  nb::object discovering = self.attr("ensure_discovery")();
  nb::object discovery = co_await std::move(discovering);
  nb::object registration = get_attr(self, k.registration);
  // exchange_code never registers a client itself: a code is bound to the client that asked for
  // it, so a registration made only now could not redeem it.
  if (registration.is_none()) configuration_error("Client registration not resolved");

  nb::dict form;
  form["grant_type"] = "authorization_code";
  form["code"] = code;
  // RFC 6749 requires the redirect_uri here to be identical to the one in the authorization
  // request, so it is taken from the session and not worked out again from the configuration.
  form["redirect_uri"] = get_attr(session, k.redirect_uri);
  form["client_id"] = get_attr(registration, k.client_id);
  // The server hashes this verifier and compares the result with the challenge from the
  // authorization URL, so it must come from the session that the code was issued for.
  form["code_verifier"] = get_attr(get_attr(session, k.pkce), k.code_verifier);
  form["resource"] = get_attr(session, k.resource);
  check_form_encodable(form);
  nb::object token_endpoint = get_attr(get_attr(discovery, k.authorization_server), k.token_endpoint);

  if (!http_client.is_none()) {
    co_return co_await post_token_request(http_client, token_endpoint, form, registration);
  }
  // This call's own client: certificates verified, redirects not followed,
  // and closed before the call ends, whatever happened.
  nb::object client = g("httpx").attr("AsyncClient")("timeout"_a = g("_TIMEOUT"), "verify"_a = true);
  // The sending is a coroutine of its own so that finally_await can wrap it. Closing the client
  // must itself be awaited, which C++ allows neither in a destructor nor in a catch handler.
  tv::Async<> sending = post_token_request(client, token_endpoint, form, registration);
  co_return co_await tv::finally_await(std::move(sending), client, nb::borrow(k.aclose));
}

// ---------------------------------------------------------------------------
// The drivers

bool is_loopback_mode(nb::handle config, int op) {
  // The answer depends on `op`: with Py_EQ it is true in loopback mode, with Py_NE it is true in
  // any other mode. A caller therefore has to read the operator together with the function's name.
  nb::object mode = get_attr(get_attr(get_attr(config, n().auth), n().redirect), n().mode);
  return compare(mode, g("RedirectMode").attr("LOOPBACK"), op);
}

void open_browser_on(nb::handle url) { g("webbrowser").attr("open")(url); }

tv::Async<> loopback_steps(nb::object self, nb::object listener, nb::object binding,
                           nb::object open_browser, nb::object timeout) {
  // The URI comes from the binding that start() returned, so it can only be known once the
  // listener is up. Listening first also means that a callback has somewhere to arrive by the time
  // the browser opens.
  nb::object redirect_uri = get_attr(binding, n().redirect_uri);
  // Any loopback address the listener may bind, or localhost.
  g("_check_redirect_uri")(redirect_uri, "any_loopback"_a = true);
  nb::object preparing = self.attr("prepare_authorization_session")("redirect_uri"_a = redirect_uri);
  nb::object prepared = co_await std::move(preparing);
  std::vector<nb::object> parts = tv::unpack(prepared, 2);
  nb::object session = parts[0];
  nb::object url = parts[1];
  if (truthy(open_browser)) {
    open_browser_on(url);
  } else {
    // The URL is passed as a logging argument and not joined into the message: its percent
    // escapes, such as %3A, would otherwise be read as format directives.
    g("logger").attr("info")("Open this URL to authorize: %s", url);
  }
  nb::object waiting = listener.attr("wait_for_callback")("timeout"_a = timeout);
  nb::object callback = co_await std::move(waiting);
  // The expected state is taken from the session returned by this run's own prepare step, not from
  // _pending_session, which a later prepare call could have replaced while the callback was
  // awaited.
  nb::object code =
      self.attr("validate_callback")(callback, "expected_state"_a = get_attr(session, n().state));
  nb::object exchanging = self.attr("exchange_code")(code, "session"_a = session);
  co_return co_await std::move(exchanging);
}

tv::Async<> run_loopback_authorization(nb::object self, nb::object open_browser,
                                       nb::object timeout) {
  const Names& k = n();
  nb::object config = get_attr(self, k.config);
  nb::object auth = get_attr(config, k.auth);
  // Both configuration checks come before the listener is created, so a refused run opens no port.
  // Production is tested first and so gives its own message even when the mode is loopback.
  if (truthy(get_attr(auth, k.production))) {
    configuration_error(
        "auth.production disables HTTP loopback; use configured-url mode with "
        "start_authorization / complete_authorization_with_callback_url");
  }
  if (is_loopback_mode(config, Py_NE)) {
    configuration_error("run_loopback_authorization requires auth.redirect.mode=loopback");
  }
  nb::object redirect = get_attr(auth, k.redirect);
  nb::object listener = g("LoopbackRedirectListener")(
      "host"_a = get_attr(redirect, k.loopback_host), "path"_a = get_attr(redirect, k.loopback_path));
  nb::object starting = listener.attr("start")();
  // If start() raises, the error leaves from here and close() is not called, since finally_await
  // is set up only below.
  nb::object binding = co_await std::move(starting);
  // From a successful start on, the listener is closed once, however the
  // run ends.
  tv::Async<> steps = loopback_steps(self, listener, binding, open_browser, timeout);
  co_return co_await tv::finally_await(std::move(steps), listener, nb::borrow(k.close));
}

// A redirect URI named by the caller obeys the rules of a configured one.
void check_caller_redirect_uri(nb::handle config, nb::handle uri) {
  const bool production = truthy(get_attr(get_attr(config, n().auth), n().production));
  g("_check_redirect_uri")(uri, "production"_a = production);
}

tv::Async<> start_authorization(nb::object self, nb::object redirect_uri, nb::object open_browser) {
  nb::object config = get_attr(self, n().config);
  if (is_loopback_mode(config, Py_EQ)) {
    configuration_error(
        "start_authorization is for configured-url mode; use run_loopback_authorization");
  }
  // Always called, so that the configuration's rules hold on every start.
  nb::object resolved = g("resolve_redirect_uris")(config);
  nb::object chosen;
  // None, the empty string and anything that is not a str all fall back to the first configured
  // URI. Only a non-empty str goes through the caller's check.
  if (PyUnicode_Check(redirect_uri.ptr()) && PyUnicode_GET_LENGTH(redirect_uri.ptr()) > 0) {
    check_caller_redirect_uri(config, redirect_uri);
    chosen = redirect_uri;
  } else {
    chosen = resolved[0];
  }
  nb::object preparing = self.attr("prepare_authorization_session")("redirect_uri"_a = chosen);
  nb::object prepared = co_await std::move(preparing);
  // Only the URL is returned. The session stays reachable as _pending_session, from where
  // complete_authorization_with_callback_url picks it up.
  nb::object url = tv::unpack(prepared, 2)[1];
  if (truthy(open_browser)) open_browser_on(url);
  co_return url;
}

bool same_part(nb::handle a, nb::handle b, PyObject* name) {
  return compare(get_attr(a, name), get_attr(b, name), Py_EQ);
}

// The host's callback record may hold only the four fields its contract
// names; it is given the issuer only when its signature takes one, by name or
// through **kwargs. A record may still drop or rewrite what it was given, so
// the completion trusts the record's own issuer only when it is the URL's.
bool takes_iss(nb::handle record) {
  nb::object inspect = g("inspect");
  // The signature of the class itself is read, without making an instance. inspect.signature
  // raises ValueError when it finds no signature and TypeError for an object it does not support;
  // other errors are passed on.
  PyObject* read = PyObject_CallOneArg(get_attr(inspect, n().signature).ptr(), record.ptr());
  if (read == nullptr) {
    // No signature to read (some built-in types): the documented four alone.
    if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_TypeError)) {
      tv::throw_error_already_set();
    }
    PyErr_Clear();
    return false;
  }
  nb::object parameters = get_attr(nb::steal(read), n().parameters);
  nb::object kinds = get_attr(inspect, n().parameter_class);
  nb::object iss = tv::mapping_get(parameters, n().iss);
  if (!iss.is_none()) {
    nb::object kind = get_attr(iss, n().kind);
    // The record is called with keyword arguments only, so a positional-only parameter named iss
    // does not count: passing iss by name to it would raise TypeError.
    if (compare(kind, kinds.attr("POSITIONAL_OR_KEYWORD"), Py_EQ) ||
        compare(kind, kinds.attr("KEYWORD_ONLY"), Py_EQ)) {
      return true;
    }
  }
  nb::object var_keyword = kinds.attr("VAR_KEYWORD");
  for (nb::handle parameter : parameters.attr("values")()) {
    // A **kwargs parameter takes any name, iss included. It is recognised by its kind, since it
    // may be called anything.
    if (compare(get_attr(parameter, n().kind), var_keyword, Py_EQ)) return true;
  }
  return false;
}

tv::Async<> complete_authorization_with_callback_url(nb::object self, nb::object callback_url) {
  const Names& k = n();
  nb::object session = get_attr(self, k.pending_session);
  if (session.is_none()) {
    configuration_error("No pending authorization session; call start_authorization first");
  }
  // A pasted URL often brings blanks or a line break along, so they are trimmed before the split.
  nb::object parts = g("urlsplit")(tv::strip(callback_url));
  // Only a value with both scheme and host is compared with the redirect URI. A bare
  // "?code=abc&state=xyz" has neither and goes straight to the query parsing; the state check
  // still applies to it.
  if (truthy(get_attr(parts, k.scheme)) && truthy(get_attr(parts, k.netloc))) {
    nb::object expected = g("urlsplit")(get_attr(session, k.redirect_uri));
    if (!same_part(parts, expected, k.scheme) || !same_part(parts, expected, k.netloc) ||
        !same_part(parts, expected, k.path)) {
      security_error("Callback URL does not match registered redirect_uri");
    }
  }
  // By default parse_qs undoes the percent encoding and leaves out parameters with an empty value,
  // so "code=&state=x" has no code entry at all and validation reports the code as missing.
  nb::object qs = g("parse_qs")(get_attr(parts, k.query));
  nb::object record = g("AuthorizationCallback");
  nb::dict fields;
  for (PyObject* name : {k.code, k.state, k.error, k.error_description}) {
    fields[name] = qs_first(qs, name);
  }
  nb::object iss = qs_first(qs, k.iss);
  const bool carries_iss = takes_iss(record);
  // Passed even when it is None, so a record that declares iss without a default can still be
  // built.
  if (carries_iss) fields[k.iss] = iss;
  nb::object callback =
      tv::steal_or_throw(PyObject_Call(record.ptr(), nb::tuple().ptr(), fields.ptr()));
  nb::object expected_state = get_attr(session, k.state);
  // A record that does not hold the URL's issuer is checked against the
  // URL's own, so that such a host keeps working with a server that sends
  // one, and a wrong one is never lost on the way.
  bool holds_iss = false;
  if (carries_iss) {
    // The invalid handle as default tells a record without an iss attribute from one whose iss is
    // None. Identity is tried first, which also covers None on both sides; equality is for a
    // record that stores a copy. A record that changed the value fails both tests.
    nb::object kept = tv::get_attr_or(callback, k.iss, nb::handle());
    holds_iss = kept.is_valid() && (kept.is(iss) || compare(kept, iss, Py_EQ));
  }
  // Both ways make the same checks in the same order. The first goes through the object, so an
  // overridden validate_callback is honoured; the second calls the C++ function directly, because
  // the public method has no parameter for the URL's issuer.
  nb::object code = holds_iss
                        ? self.attr("validate_callback")(callback, "expected_state"_a = expected_state)
                        : validated_code(self, callback, expected_state, iss);
  nb::object exchanging = self.attr("exchange_code")(code, "session"_a = session);
  nb::object tokens = co_await std::move(exchanging);
  // Reached only when the exchange succeeded. After any earlier error the session stays pending,
  // so the operator can paste another URL without starting again.
  set_attr(self, k.pending_session, nb::none());
  co_return tokens;
}

// ---------------------------------------------------------------------------
// Module set-up

nb::object type_of(PyTypeObject* t) { return nb::borrow(reinterpret_cast<PyObject*>(t)); }

// Builds the type `t | None` at run time, for use as a dataclass field annotation.
nb::object optional(nb::handle t) {
  return tv::steal_or_throw(PyNumber_Or(t.ptr(), reinterpret_cast<PyObject*>(Py_TYPE(Py_None))));
}

// (name, type) or, for a value that must stay out of reprs, (name, type,
// field(repr=False)).
nb::object field_spec(const char* name, nb::handle type, bool hidden = false) {
  // A hidden field needs a dataclasses.field object, which is looked up under the module's
  // "_field" name. That name must be bound before make_records runs, as the module's
  // initialisation does.
  if (!hidden) return nb::make_tuple(name, type);
  return nb::make_tuple(name, type, g("_field")("repr"_a = false));
}

nb::object make_record(const char* name, nb::list fields, const char* doc) {
  nb::dict body;
  body["__doc__"] = doc;
  nb::dict options;
  options["frozen"] = true;
  options["namespace"] = body;
  return tv::make_dataclass(name, fields, options);
}

void make_records(nb::module_& m) {
  nb::object str_t = type_of(&PyUnicode_Type);
  nb::object int_t = type_of(&PyLong_Type);
  nb::object any = nb::module_::import_("typing").attr("Any");
  nb::object raw_t = type_of(&PyDict_Type).attr("__class_getitem__")(nb::make_tuple(str_t, any));

  nb::list pkce_fields;
  // PkcePair comes first because the session's pkce field uses the finished class as its type. The
  // order of these two fields is also the order in which generate_pkce_pair passes its arguments.
  pkce_fields.append(field_spec("code_verifier", str_t, true));
  pkce_fields.append(field_spec("code_challenge", str_t));
  nb::object pkce_pair = make_record(
      "PkcePair", pkce_fields,
      "A PKCE code verifier and its S256 code challenge (immutable).\n\n"
      "`code_verifier`: 64 characters of the RFC 3986 unreserved set; kept out of the repr. "
      "`code_challenge`: BASE64URL(SHA-256(verifier)) without padding, 43 characters.");
  m.attr("PkcePair") = pkce_pair;

  nb::list session_fields;
  session_fields.append(field_spec("state", str_t));
  session_fields.append(field_spec("pkce", pkce_pair));
  session_fields.append(field_spec("redirect_uri", str_t));
  session_fields.append(field_spec("resource", str_t));
  m.attr("AuthorizationSession") = make_record(
      "AuthorizationSession", session_fields,
      "In-flight authorization state bound to a user session.\n\n"
      "`state` goes out in the authorization request and must come back in the callback; "
      "`pkce` is the session's PKCE pair; `redirect_uri` is repeated in the token request "
      "and a pasted callback URL must match it; `resource` is the RFC 8707 resource "
      "indicator, the MCP server's canonical URL. Immutable.");

  nb::list token_fields;
  token_fields.append(field_spec("access_token", str_t, true));
  token_fields.append(field_spec("token_type", str_t));
  token_fields.append(field_spec("expires_in", optional(int_t)));
  token_fields.append(field_spec("refresh_token", optional(str_t), true));
  token_fields.append(field_spec("scope", optional(str_t)));
  // Hidden like the two tokens, because the whole answer contains them as well: showing it would
  // undo the other two flags.
  token_fields.append(field_spec("raw", raw_t, true));
  m.attr("OAuthTokenSet") = make_record(
      "OAuthTokenSet", token_fields,
      "The token endpoint's answer to a completed authorization (immutable).\n\n"
      "`token_type` is 'Bearer' when the answer names none; `expires_in` is the stated "
      "lifetime in seconds, or None; `refresh_token` and `scope` are carried over as "
      "answered; `raw` is the whole decoded answer. The tokens and `raw` are kept out of the "
      "repr. The flow keeps no token set: the host stores and refreshes them.");
}

nb::object make_flow_class() {
  nb::dict ns;
  ns["__doc__"] =
      "The MCP client's OAuth authorization-code flow with PKCE (S256) and the RFC 8707 "
      "resource indicator, for one MCP client configuration.\n\n"
      "Core steps: ensure_discovery, prepare_authorization_session, validate_callback, "
      "exchange_code. Drivers: run_loopback_authorization (loopback mode), or "
      "start_authorization and then complete_authorization_with_callback_url "
      "(configured-url mode). Discovery and registration run at most once per object; the "
      "last prepared session is pending until a completion succeeds. Every call runs on the "
      "caller's event loop; one object serves one authorization at a time.";
  ns["__init__"] = tv::method(
      "__init__", &flow_init,
      "(self, config: McpClientConfig, *, discovery: DiscoveryResult | None = None,"
      " registration: ClientRegistration | None = None,"
      " registration_store: RegistrationStore | None = None) -> None",
      "Keep the configuration. A discovery result or registration given here is used as it "
      "is and spares the flow that step; `registration_store` is handed to client "
      "registration. Nothing is fetched here.");
  nb::object fget = tv::method("pending_session", &pending_session,
                               "(self) -> AuthorizationSession | None",
                               "The session of the last prepared authorization, or None.");
  fget.attr("__qualname__") = "AuthorizationCodeFlow.pending_session";
  // A property with a getter only: assigning to flow.pending_session raises AttributeError, while
  // the flow itself writes the underscored attribute behind it.
  ns["pending_session"] = type_of(&PyProperty_Type)(
      fget, nb::none(), nb::none(), "The session of the last prepared authorization, or None.");
  ns["ensure_discovery"] = tv::async_method(
      "ensure_discovery", &ensure_discovery,
      "(self, *, www_authenticate: str | None = None) -> DiscoveryResult",
      "The authorization server's discovery result, found once per flow.\n\n"
      "When a result is held, it is returned and `www_authenticate` is ignored; otherwise "
      "discover() runs with the configuration, `www_authenticate` (a WWW-Authenticate "
      "header of the MCP server, or None) and the configuration's discovery cache. "
      "Discovery errors pass unchanged.");
  ns["prepare_authorization_session"] = tv::async_method(
      "prepare_authorization_session", &prepare_authorization_session,
      "(self, *, redirect_uri: str) -> tuple[AuthorizationSession, str]",
      "Start an authorization: returns the new session, now pending, and the authorization "
      "URL for the user's browser.\n\n"
      "Discovery runs if needed, and the client registration is resolved once, for the "
      "first session's redirect URI, then reused. Each session has a new PKCE pair and "
      "state; its resource is the configuration's canonical server URL. Errors of "
      "discovery and registration pass unchanged and leave the pending session as it was.\n\n"
      "Raises McpOAuthSecurityError, before any registration, when the discovery result's "
      "authorization_endpoint is not an absolute http or https URL without user "
      "information, control characters or white space: such a URL is never built, opened "
      "or logged.");
  ns["validate_callback"] = tv::method(
      "validate_callback", &validate_callback,
      "(self, callback: AuthorizationCallback, *, expected_state: str) -> str",
      "The authorization code of a callback.\n\n"
      "Raises McpOAuthSecurityError when the callback's state differs from "
      "`expected_state` (compared in constant time; a missing state differs); then "
      "McpOAuthSecurityError when the callback's `iss` (RFC 9207) is present and differs "
      "from the issuer of the flow's discovery result (or the flow holds none), or is "
      "missing while the authorization server's metadata says "
      "authorization_response_iss_parameter_supported; then McpConsentloopAborted with the "
      "error description (else the error code) of an error answer, or when the code is "
      "missing.");
  ns["exchange_code"] = tv::async_method(
      "exchange_code", &exchange_code,
      "(self, code: str, *, session: AuthorizationSession,"
      " http_client: httpx.AsyncClient | None = None) -> OAuthTokenSet",
      "Exchange the code for tokens at the token endpoint.\n\n"
      "One form POST with grant_type, code, redirect_uri, client_id, code_verifier and "
      "resource, and HTTP Basic credentials when the registration has a client secret. "
      "`http_client` is used and left open when given; otherwise a client with a 30-second "
      "timeout and certificate verification is made, which follows no redirect and is "
      "always closed. Either way the whole exchange ends within 30 seconds (past them, "
      "httpx.ReadTimeout, as the cause of the error below) and the answer may hold up to "
      "1 MiB (1,048,576 bytes, decoded).\n\n"
      "Raises McpOAuthConfigurationError when no registration is held; "
      "McpConsentloopAborted for an answer other than 200 (its body unread), for an answer "
      "without access_token, for an answer larger than 1 MiB or with stacked content "
      "codings or one other than gzip and deflate (the only ones offered), and for an HTTP "
      "client error (attached as the cause). A 200 body that is not JSON raises the "
      "decoder's ValueError, and JSON that is not an object an AttributeError. A form field "
      "(the code, say) holding text that UTF-8 cannot encode raises ValueError, naming the "
      "field but not its value, before anything is sent.");
  ns["run_loopback_authorization"] = tv::async_method(
      "run_loopback_authorization", &run_loopback_authorization,
      "(self, *, open_browser: bool = True, timeout: float = 300.0) -> OAuthTokenSet",
      "Run a whole authorization through the host's loopback redirect listener.\n\n"
      "Starts the listener, checks its redirect URI ('https://', or 'http://' in any letter "
      "case on any loopback IP or localhost; no user information, backslash, fragment, "
      "control character or white space), prepares a session for it, opens the browser on "
      "the authorization URL (or logs the URL at INFO when `open_browser` is false), waits up to `timeout` seconds "
      "for the callback, validates it and exchanges the code. The listener is closed "
      "however the run ends; the session stays pending.\n\n"
      "Raises McpOAuthConfigurationError in a production configuration, outside loopback "
      "mode, and for a listener's redirect URI that the rules refuse; the errors of the "
      "listener and of the core steps pass unchanged.");
  ns["start_authorization"] = tv::async_method(
      "start_authorization", &start_authorization,
      "(self, *, redirect_uri: str | None = None, open_browser: bool = False) -> str",
      "Begin a configured-url authorization and return the authorization URL.\n\n"
      "The configuration's redirect rules are checked on every start; `redirect_uri`, when "
      "non-empty, is used instead of the configured URL and must itself begin with "
      "'https://' (or, outside production, 'http://' in any letter case with the host "
      "127.0.0.1, ::1 or localhost), without user information, backslash, fragment, control "
      "character or white space. The browser is "
      "opened on the URL when `open_browser` is true.\n\n"
      "Raises McpOAuthConfigurationError in loopback mode and for a redirect URI the rules "
      "refuse; the errors of the core steps pass unchanged.");
  ns["complete_authorization_with_callback_url"] = tv::async_method(
      "complete_authorization_with_callback_url", &complete_authorization_with_callback_url,
      "(self, callback_url: str) -> OAuthTokenSet",
      "Finish the pending authorization from the URL the browser was redirected to (or just "
      "its query, written with the leading '?').\n\n"
      "A full URL must match the session's redirect URI in scheme, host and port, and path. "
      "Its code, state, error and error_description go to validate_callback in the host's "
      "AuthorizationCallback, and its iss too when that record's signature takes it (a "
      "parameter named iss, or **kwargs); for a record that does not then hold the URL's "
      "iss, the URL's iss is checked as validate_callback checks a record's. The pending "
      "session is cleared only after a successful exchange.\n\n"
      "Raises McpOAuthConfigurationError when no session is pending, McpOAuthSecurityError "
      "for a URL that does not match, and the errors of validate_callback and "
      "exchange_code.");
  return tv::make_class("AuthorizationCodeFlow", nb::tuple(), ns);
}

}  // namespace

NB_MODULE(consentloop, m) {
  tv::init_module(m);
  // Builds the name table now, during import, and not in the middle of the first call that needs a
  // name.
  n();
  m.doc() =
      "The MCP client's OAuth authorization-code flow with PKCE (S256) and RFC 8707 resource "
      "indicators, in loopback or configured-url mode, with its building blocks and records.";

  tv::mcp_client::import_from_sibling(m, "dcr",
                                      {"resolve_client_registration", "resolve_redirect_uris",
                                       "_check_redirect_uri"});
  tv::mcp_client::import_from_sibling(m, "config", {"McpClientConfig", "RedirectMode"});
  tv::mcp_client::import_from_sibling(
      m, "discovery", {"DiscoveryResult", "discover", "discovery_cache_for_config"});
  tv::mcp_client::import_from_sibling(
      m, "exceptions",
      {"McpConsentloopAborted", "McpOAuthConfigurationError", "McpOAuthSecurityError"});
  tv::mcp_client::import_from_sibling(m, "redirect_listener",
                                      {"AuthorizationCallback", "LoopbackRedirectListener"});
  tv::mcp_client::import_from_sibling(m, "storage", {"ClientRegistration", "RegistrationStore"});

  for (const char* name : {"base64", "hashlib", "hmac", "httpx", "inspect", "secrets", "webbrowser"}) {
    // The module objects themselves are bound, so a change made inside one of them, such as a
    // replaced secrets.choice, is seen at the next use.
    m.attr(name) = nb::module_::import_(name);
  }
  nb::module_ parse = nb::module_::import_("urllib.parse");
  // Here the functions are bound, not their module. Replacing urllib.parse.urlsplit after import
  // has no effect on the flow; replacing urlsplit on this module does.
  for (const char* name : {"parse_qs", "urlencode", "urlsplit"}) m.attr(name) = parse.attr(name);
  m.attr("_field") = nb::module_::import_("dataclasses").attr("field");
  m.attr("logger") =
      nb::module_::import_("logging").attr("getLogger")("runtime.mcp_client.consentloop");
  // The code exchange's deadline, in seconds, and the timeout of the clients made here.
  m.attr("_TIMEOUT") = 30.0;
  // 66 characters: 26 upper case, 26 lower case, 10 digits and 4 marks, all of them allowed in a
  // verifier by RFC 7636. They must stay ASCII, since s256_challenge encodes strictly.
  // generate_pkce_pair reads the value on each call.
  m.attr("_PKCE_UNRESERVED") =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";

  // Has to follow the binding of "_field" above, which the hidden fields look up. It also puts the
  // record classes into the module, where the flow finds them by name.
  make_records(m);

  // prepare_authorization_session reaches this function and the next two through the module by
  // these very names and with keyword arguments, so renaming one, or a parameter in its signature,
  // has to be matched there.
  tv::def(m, "generate_pkce_pair", &generate_pkce_pair, "() -> PkcePair",
          "A new PKCE pair: a 64-character verifier, each character drawn with secrets.choice "
          "from the RFC 3986 unreserved set, and its S256 challenge.");
  tv::def(m, "generate_state", &generate_state, "() -> str",
          "A new OAuth state value: secrets.token_urlsafe(16), 22 URL-safe characters.");
  tv::def(m, "build_authorization_url", &build_authorization_url,
          "(*, authorization_endpoint: str, client_id: str, redirect_uri: str, scope: str,"
          " state: str, pkce: PkcePair, resource: str) -> str",
          "The authorization URL: the endpoint, then '?' (or '&' when it already holds a '?') "
          "and the form-encoded response_type=code, client_id, redirect_uri, code_challenge, "
          "code_challenge_method=S256, state, resource and, when it is not blank once trimmed, "
          "scope.");
  tv::def(m, "_qs_first", &qs_first, "(qs: Mapping[str, list[str]], key: str) -> str | None",
          "The first value of `key` in a parse_qs result, or None when it has none.");
  // For Python callers: token_set_from_response calls the C++ function directly, so replacing this
  // name on the module does not change how expires_in is read.
  tv::def(m, "_optional_int", &optional_int, "(value: object) -> int | None",
          "`value` as an integer when it is one, a finite float (truncated) or base-10 integer "
          "text; None for anything else, booleans included. Never raises.");
  tv::def(m, "_basic_auth_header", &basic_auth_header,
          "(registration: ClientRegistration) -> str | None",
          "'Basic ' and the base64 of 'client_id:client_secret' (UTF-8, unescaped), or None "
          "when the registration has no client secret.\n\n"
          "Raises ValueError, without the credentials, when they hold text that UTF-8 cannot "
          "encode (lone surrogates).");

  m.attr("AuthorizationCodeFlow") = make_flow_class();
}
