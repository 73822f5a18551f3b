// OAuth2AuthProvider: bearer tokens from an OAuth 2.0 token endpoint, cached
// until shortly before they expire.
//
// Every REST action of a connector awaits get_headers(), so the path with a
// valid token is kept to one clock reading and one new dict: no lock, no
// suspension, no secret read, no log record. Fetching happens under the
// instance's asyncio.Lock with the validity test repeated inside, so that
// any number of concurrent callers cause one token request.
//
// The provider holds no credential of its own: every secret is read by name
// through the secret provider at each fetch, so that a value rotated in the
// store is used by the next request. Credentials never enter a log record
// or an error message; the one text taken from the token endpoint's answer
// (the preview of a failed answer) has the credentials of the exchange
// masked out first.
#include <tv/exchange.hpp>

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

namespace nb = nanobind;
using tv::get_attr;
using tv::set_attr;
using tv::steal_or_throw;
using tv::truthy;

// Interned names, made once at initialisation.
struct Names {
  PyObject* sp;
  PyObject* grant_method;
  PyObject* token_url_secret;
  PyObject* client_id_secret;
  PyObject* algorithm;
  PyObject* private_key_secret;
  PyObject* kid_secret;
  PyObject* client_secret_secret;
  PyObject* refresh_token_secret;
  PyObject* on_refresh_token_rotated;
  PyObject* refresh_token_override;
  PyObject* static_scopes;
  PyObject* scopes_secret;
  PyObject* extra_headers;
  PyObject* buffer_secs;
  PyObject* jwt_ttl_secs;
  PyObject* access_token;
  PyObject* expires_at;
  PyObject* lock;

  PyObject* is_valid;
  PyObject* get_or_refresh_token;
  PyObject* fetch_token;
  PyObject* fetch_private_key_jwt;
  PyObject* fetch_client_secret_post;
  PyObject* fetch_refresh_token;
  PyObject* resolve_scopes;
  PyObject* post_token;
  PyObject* notify_rotated;

  PyObject* get_secret;
  PyObject* get;
  PyObject* keys;
  PyObject* strip;
  PyObject* replace;
  PyObject* update;
  PyObject* monotonic;
  PyObject* time_name;
  PyObject* time_fn;
  PyObject* debug;
  PyObject* warning;
  PyObject* error;
  PyObject* exception;
  PyObject* logger;
  PyObject* extra_kwnames;  // ("extra",)

  PyObject* key_access_token;
  PyObject* key_refresh_token;
  PyObject* key_expires_in;
  PyObject* bearer;
  PyObject* authorization;
};
Names N{};

// The class's own functions: a call through self that resolves to one of
// them may skip the Python-level call and run the C++ body directly.
PyObject* g_is_valid_fn = nullptr;
PyObject* g_get_or_refresh_fn = nullptr;

constexpr const char* kGrantPrivateKeyJwt = "private_key_jwt";
constexpr const char* kGrantClientSecretPost = "client_secret_post";
constexpr const char* kGrantRefreshToken = "refresh_token";
constexpr Py_ssize_t kPreviewChars = 300;

// A global of this module, looked up at call time as Python code does.
nb::object g(PyObject* name) {
  PyObject* value = PyDict_GetItemWithError(PyModule_GetDict(tv::this_module().ptr()), name);
  if (value == nullptr) {
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    tv::throw_error_already_set();
  }
  return nb::borrow(value);
}
nb::object g(const char* name) { return tv::module_global(name); }

nb::object call_method(nb::handle o, PyObject* name) {
  return steal_or_throw(PyObject_CallMethodNoArgs(o.ptr(), name));
}
nb::object call_method(nb::handle o, PyObject* name, nb::handle arg) {
  return steal_or_throw(PyObject_CallMethodOneArg(o.ptr(), name, arg.ptr()));
}

bool equals(nb::handle a, const char* text) {
  nb::str other(text);
  return truthy(steal_or_throw(PyObject_RichCompare(a.ptr(), other.ptr(), Py_EQ)));
}

// True when `self.<name>` finds `ours` in the class, unshadowed by the
// instance or a subclass.
bool resolves_to(nb::handle self, PyObject* name, PyObject* ours) {
  PyObject* found = nullptr;
  const int unbound = _PyObject_GetMethod(self.ptr(), name, &found);
  if (found == nullptr) tv::throw_error_already_set();
  const bool same = unbound != 0 && found == ours;
  Py_DECREF(found);
  return same;
}

// ---------------------------------------------------------------------------
// Logging: fixed messages, variable data only as arguments or extras.

void log(PyObject* level, const char* message, std::initializer_list<nb::handle> args = {},
         nb::handle extra = nb::handle()) {
  nb::object logger = g(N.logger);
  nb::str msg(message);
  std::vector<PyObject*> argv{logger.ptr(), msg.ptr()};
  for (nb::handle a : args) argv.push_back(a.ptr());
  const std::size_t nargs = argv.size();
  PyObject* kwnames = nullptr;
  if (extra.is_valid()) {
    argv.push_back(extra.ptr());
    kwnames = N.extra_kwnames;
  }
  steal_or_throw(PyObject_VectorcallMethod(level, argv.data(), nargs, kwnames));
}

// ---------------------------------------------------------------------------
// Construction

void init(nb::handle self, nb::handle secret_provider, nb::handle grant_method,
          nb::handle token_url_secret, nb::handle client_id_secret, nb::handle algorithm,
          nb::handle private_key_secret, nb::handle kid_secret, nb::handle client_secret_secret,
          nb::handle refresh_token_secret, nb::handle scopes, nb::handle scopes_secret,
          nb::handle extra_content_type_headers, nb::handle buffer_secs,
          nb::handle jwt_ttl_secs, nb::handle on_refresh_token_rotated) {
  nb::object allowed =
      nb::make_tuple(kGrantPrivateKeyJwt, kGrantClientSecretPost, kGrantRefreshToken);
  if (!tv::contains(allowed, grant_method)) {
    tv::raise(PyExc_ValueError,
              tv::format("Unsupported grant_method %R. Use 'private_key_jwt', "
                         "'client_secret_post', or 'refresh_token'.",
                         grant_method.ptr()));
  }
  set_attr(self, N.sp, secret_provider);
  set_attr(self, N.grant_method, grant_method);
  set_attr(self, N.token_url_secret, token_url_secret);
  set_attr(self, N.client_id_secret, client_id_secret);
  set_attr(self, N.algorithm, algorithm);
  set_attr(self, N.private_key_secret, private_key_secret);
  set_attr(self, N.kid_secret, kid_secret);
  set_attr(self, N.client_secret_secret, client_secret_secret);
  set_attr(self, N.refresh_token_secret, refresh_token_secret);
  set_attr(self, N.on_refresh_token_rotated, on_refresh_token_rotated);
  set_attr(self, N.refresh_token_override, Py_None);
  set_attr(self, N.static_scopes, scopes);
  set_attr(self, N.scopes_secret, scopes_secret);
  if (extra_content_type_headers.is_none()) {
    nb::dict fhir;
    fhir["Content-Type"] = "application/fhir+json";
    fhir["Accept"] = "application/fhir+json";
    set_attr(self, N.extra_headers, fhir);
  } else {
    set_attr(self, N.extra_headers, extra_content_type_headers);
  }
  set_attr(self, N.buffer_secs, buffer_secs);
  set_attr(self, N.jwt_ttl_secs, jwt_ttl_secs);
  set_attr(self, N.access_token, Py_None);
  nb::object zero = steal_or_throw(PyFloat_FromDouble(0.0));
  set_attr(self, N.expires_at, zero);
  set_attr(self, N.lock, g("asyncio").attr("Lock")());
}

// ---------------------------------------------------------------------------
// The cache
//
// get_headers() runs on every connector request. For an instance of this
// very class (no subclass, nothing patched onto the class or the instance)
// it reads its attributes straight from the instance dict and does the
// clock arithmetic in doubles where Python's float arithmetic gives the same
// answer; any other instance takes the generic route through getattr and
// the interpreter's operators. Both read the same clock once per validity
// test and make the same calls in the same order, so the shortcut is
// invisible. The header map of a plain instance is also kept between calls
// while the token and the extras stay the same objects (see HeaderMemo).

PyTypeObject* g_class = nullptr;
unsigned int g_plain_tag = 0;

// True when Python's attribute look-ups on `tp` resolve as they did when the
// class was made: its own _is_valid and _get_or_refresh_token, and nothing
// on the class for the hot attributes. The answer holds for as long as the
// type's version tag, which any change to the class or a base resets.
bool class_is_plain(PyTypeObject* tp) {
  // A __getattribute__ or __getattr__ anywhere on the class makes every
  // read go through it.
  if (tp != g_class || tp->tp_getattro != PyObject_GenericGetAttr) return false;
  if (tp->tp_version_tag != 0 && tp->tp_version_tag == g_plain_tag) return true;
  if (_PyType_Lookup(tp, N.is_valid) != g_is_valid_fn ||
      _PyType_Lookup(tp, N.get_or_refresh_token) != g_get_or_refresh_fn) {
    return false;
  }
  // The instance attributes read on the hot path: the class must not
  // shadow them with descriptors of its own.
  for (PyObject* name : {N.access_token, N.expires_at, N.buffer_secs, N.extra_headers}) {
    if (_PyType_Lookup(tp, name) != nullptr) return false;
  }
  if (PyUnstable_Type_AssignVersionTag(tp) == 0) return false;
  g_plain_tag = tp->tp_version_tag;
  return true;
}

// Reads instance attributes: from the instance dict when the class is plain
// (what getattr would find first), else through getattr itself.
class Reader {
 public:
  explicit Reader(nb::handle self) : self_(self) {}
  static Reader plain(nb::handle self, PyObject* dict) {
    Reader r(self);
    r.dict_ = dict;
    return r;
  }
  nb::object get(PyObject* name) const {
    if (dict_ != nullptr) {
      PyObject* v = PyDict_GetItemWithError(dict_, name);
      if (v != nullptr) return nb::borrow(v);
      if (PyErr_Occurred()) tv::throw_error_already_set();
    }
    return get_attr(self_, name);  // raises AttributeError as getattr would
  }
  // After Python code has run (a patched clock), the instance or its class
  // may have changed under us: every later read goes through getattr.
  void use_getattr() { dict_ = nullptr; }
  bool direct() const { return dict_ != nullptr; }

 private:
  nb::handle self_;
  PyObject* dict_ = nullptr;  // borrowed: valid only until Python code runs
};

// The instance dict of a plain instance whose own dict overrides neither
// method, or null: the caller then takes the generic route.
PyObject* plain_dict(nb::handle self) {
  if (!class_is_plain(Py_TYPE(self.ptr()))) return nullptr;
  PyObject** slot = _PyObject_GetDictPtr(self.ptr());
  if (slot == nullptr || *slot == nullptr || !PyDict_CheckExact(*slot)) return nullptr;
  PyObject* dict = *slot;
  for (PyObject* name : {N.is_valid, N.get_or_refresh_token}) {
    int has = PyDict_Contains(dict, name);
    if (has < 0) tv::throw_error_already_set();
    if (has) return nullptr;
  }
  return dict;
}

// time.monotonic as the time module defines it.
PyObject* g_builtin_monotonic = nullptr;

// What `time.monotonic` names now, found through the time module.
nb::object monotonic_function() {
  nb::object time_module = g(N.time_name);
  if (PyModule_CheckExact(time_module.ptr())) {
    PyObject* fn = PyDict_GetItemWithError(PyModule_GetDict(time_module.ptr()), N.monotonic);
    if (fn != nullptr) return nb::borrow(fn);
    if (PyErr_Occurred()) tv::throw_error_already_set();
  }
  return get_attr(time_module, N.monotonic);
}

// time.monotonic(), found through the time module at each call.
nb::object monotonic_now() { return steal_or_throw(PyObject_CallNoArgs(monotonic_function().ptr())); }

// A number that converts to the same double Python's float arithmetic would
// use: a float, or an int small enough to be exact.
bool exact_double(PyObject* o, double& out) {
  if (PyFloat_CheckExact(o)) {
    out = PyFloat_AS_DOUBLE(o);
    return true;
  }
  if (PyLong_CheckExact(o)) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow != 0) return false;
    if (v == -1 && PyErr_Occurred()) tv::throw_error_already_set();
    constexpr long long kExact = 1LL << 53;
    if (v > kExact || v < -kExact) return false;
    out = static_cast<double>(v);
    return true;
  }
  return false;
}

// `time.monotonic() < self._expires_at - self._buffer_secs`, once a token
// is present.
nb::object unexpired(Reader& r) {
  nb::object clock = monotonic_function();
  nb::object now;
  double t = 0;
  bool have_t = false;
  if (clock.ptr() == g_builtin_monotonic) {
    // The interpreter's own time.monotonic: the same clock and conversion,
    // read without building a float.
    t = _PyTime_AsSecondsDouble(_PyTime_GetMonotonicClock());
    have_t = true;
  } else {
    now = steal_or_throw(PyObject_CallNoArgs(clock.ptr()));
    r.use_getattr();
    if (PyFloat_CheckExact(now.ptr())) {
      t = PyFloat_AS_DOUBLE(now.ptr());
      have_t = true;
    }
  }
  nb::object expires_at = r.get(N.expires_at);
  nb::object buffer = r.get(N.buffer_secs);
  double e = 0, b = 0;
  if (have_t && PyFloat_CheckExact(expires_at.ptr()) && exact_double(expires_at.ptr(), e) &&
      exact_double(buffer.ptr(), b)) {
    return nb::bool_(t < e - b);
  }
  if (!now.is_valid()) now = steal_or_throw(PyFloat_FromDouble(t));
  nb::object limit = steal_or_throw(PyNumber_Subtract(expires_at.ptr(), buffer.ptr()));
  return steal_or_throw(PyObject_RichCompare(now.ptr(), limit.ptr(), Py_LT));
}

nb::object is_valid_with(Reader& r) {
  if (r.get(N.access_token).is_none()) return nb::bool_(false);
  return unexpired(r);
}

nb::object is_valid(nb::handle self) {
  PyObject* dict = plain_dict(self);
  Reader r = dict != nullptr ? Reader::plain(self, dict) : Reader(self);
  return is_valid_with(r);
}

// self._is_valid(), run directly when it is the class's own.
bool valid_now(nb::handle self) {
  if (resolves_to(self, N.is_valid, g_is_valid_fn)) return truthy(is_valid(self));
  return truthy(call_method(self, N.is_valid));
}

// The JSON name of a decoded value's type, for messages that must not show
// the value itself.
const char* json_type_name(nb::handle value) {
  if (value.is_none()) return "null";
  if (PyBool_Check(value.ptr())) return "boolean";
  if (PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr())) return "number";
  if (PyUnicode_Check(value.ptr())) return "string";
  if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) return "array";
  if (PyDict_Check(value.ptr())) return "object";
  return Py_TYPE(value.ptr())->tp_name;
}

// True when a token can be sent as it is. An access token becomes a header
// value, which must be ASCII without control characters or white space at
// either end: the HTTP client refuses anything else with an error that
// quotes the whole header, token included, into the caller's logs. A
// rotated refresh token is held to the same rule before it is kept, since
// no server issues such a token (they are printable ASCII) and a broken one
// would otherwise be sent, and fail, at every later refresh.
bool sendable_token(nb::handle token) {
  const Py_ssize_t size = PyUnicode_GET_LENGTH(token.ptr());
  const int kind = PyUnicode_KIND(token.ptr());
  const void* data = PyUnicode_DATA(token.ptr());
  for (Py_ssize_t i = 0; i < size; ++i) {
    const Py_UCS4 ch = PyUnicode_READ(kind, data, i);
    if (ch < 0x20 || ch >= 0x7f) return false;
  }
  return size == 0 || (PyUnicode_READ(kind, data, 0) != ' ' &&
                       PyUnicode_READ(kind, data, size - 1) != ' ');
}

// Refuses an answered token that could not be sent, naming the field only.
void check_sendable(nb::handle token, const char* field) {
  if (sendable_token(token)) return;
  tv::raise(PyExc_ValueError,
            tv::format("OAuth2 token response has %s that cannot be sent as it is: control "
                       "characters, white space at either end and characters outside ASCII "
                       "are refused",
                       field));
}

void forget_headers(PyObject* self);

// Steps after the fast test: under the lock, test again, fetch, cache.
tv::Async<nb::object> fetch_under_lock(nb::object self) {
  nb::object lock = get_attr(self, N.lock);
  co_return co_await tv::async_with(lock, [&](nb::object) -> tv::Async<> {
    // Another caller may have fetched while this one waited for the lock.
    if (valid_now(self)) co_return get_attr(self, N.access_token);
    nb::dict extra;
    extra["grant_method"] = get_attr(self, N.grant_method);
    log(N.debug, "OAuth2AuthProvider: fetching new access token", {}, extra);

    nb::object answer = co_await call_method(self, N.fetch_token);

    nb::object token =
        steal_or_throw(PyObject_CallMethodOneArg(answer.ptr(), N.get, N.key_access_token));
    if (!truthy(token)) {
      nb::object keys = steal_or_throw(PySequence_List(call_method(answer, N.keys).ptr()));
      tv::raise(PyExc_ValueError,
                tv::format("OAuth2 token response did not contain an 'access_token'. "
                           "Response keys: %R",
                           keys.ptr()));
    }
    // The token becomes a header value: anything but text is a broken answer.
    if (!PyUnicode_Check(token.ptr())) {
      tv::raise(PyExc_TypeError,
                tv::format("OAuth2 token response has an 'access_token' that is not a string "
                           "(JSON %s)",
                           json_type_name(token)));
    }
    check_sendable(token, "an 'access_token'");
    nb::object default_ttl = g("_DEFAULT_TOKEN_TTL_SECS");
    PyObject* args[] = {answer.ptr(), N.key_expires_in, default_ttl.ptr()};
    nb::object raw_ttl = steal_or_throw(
        PyObject_VectorcallMethod(N.get, args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    nb::object expires_in = steal_or_throw(PyNumber_Long(raw_ttl.ptr()));

    // The expiry counts from now, when the answer is in hand. It is worked
    // out before anything is stored, so that a failure leaves the cache as
    // it was.
    nb::object now = monotonic_now();
    nb::object expires_at = steal_or_throw(PyNumber_Add(now.ptr(), expires_in.ptr()));
    set_attr(self, N.access_token, token);
    set_attr(self, N.expires_at, expires_at);
    forget_headers(self.ptr());

    nb::dict cached;
    cached["expires_in"] = expires_in;
    cached["buffer_secs"] = get_attr(self, N.buffer_secs);
    log(N.debug, "OAuth2AuthProvider: token cached", {}, cached);
    co_return get_attr(self, N.access_token);
  });
}

tv::Async<nb::object> get_or_refresh_token(nb::object self) {
  if (valid_now(self)) co_return get_attr(self, N.access_token);
  co_return co_await fetch_under_lock(self);
}

nb::object bearer_headers(nb::handle token, nb::handle extra) {
  nb::object value = PyUnicode_CheckExact(token.ptr())
                         ? steal_or_throw(PyUnicode_Concat(N.bearer, token.ptr()))
                         : tv::format("Bearer %S", token.ptr());
  nb::object headers = steal_or_throw(PyDict_New());
  if (PyDict_SetItem(headers.ptr(), N.authorization, value.ptr()) < 0) {
    tv::throw_error_already_set();
  }
  if (PyDict_CheckExact(extra.ptr())) {
    if (PyDict_Update(headers.ptr(), extra.ptr()) < 0) tv::throw_error_already_set();
  } else {
    call_method(headers, N.update, extra);
  }
  return headers;
}

// The header map of a plain instance, kept between calls while neither its
// token nor its extra headers change, so that each call costs one dict
// copy instead of a concatenation and a merge. A memo lives no longer than
// its instance (a weak reference drops it) nor its token (a new token or
// refresh() drops it). It holds the instance's own objects and a map built
// from them, so it keeps no credential that the instance does not hold.
struct HeaderMemo {
  PyObject* weakref;
  PyObject* token;
  PyObject* headers;  // private: callers get copies
};

// Heap-allocated and never destroyed: no C++ destructor may touch Python
// objects after the interpreter has finalised.
std::unordered_map<PyObject*, HeaderMemo>& memos() {
  static auto* table = new std::unordered_map<PyObject*, HeaderMemo>();
  return *table;
}

void forget_headers(PyObject* self) {
  auto& table = memos();
  auto it = table.find(self);
  if (it == table.end()) return;
  HeaderMemo memo = it->second;
  table.erase(it);
  // Released after the erase: a release may run arbitrary code.
  Py_XDECREF(memo.headers);
  Py_XDECREF(memo.token);
  Py_XDECREF(memo.weakref);
}

PyObject* on_instance_gone(PyObject* key, PyObject* /*weakref*/) {
  forget_headers(static_cast<PyObject*>(PyLong_AsVoidPtr(key)));
  Py_RETURN_NONE;
}
PyMethodDef g_instance_gone_def = {"_forget_header_memo", on_instance_gone, METH_O, nullptr};

// True when `extra` holds, in order, exactly the key and value objects that
// follow "Authorization" in `headers`: merging it again would give `headers`,
// whichever dict object it is.
bool same_extra(PyObject* extra, PyObject* headers) {
  if (PyDict_GET_SIZE(extra) + 1 != PyDict_GET_SIZE(headers)) return false;
  Py_ssize_t pe = 0, ph = 0;
  PyObject *ke, *ve, *kh, *vh;
  PyDict_Next(headers, &ph, &kh, &vh);  // "Authorization"
  while (PyDict_Next(extra, &pe, &ke, &ve)) {
    if (!PyDict_Next(headers, &ph, &kh, &vh) || ke != kh || ve != vh) return false;
  }
  return true;
}

void remember_headers(PyObject* self, PyObject* token, PyObject* extra, PyObject* headers) {
  // The memo keeps the token and the merged map, never the extra dict: that
  // may be anything the host likes, even something that refers back here.
  // Only a merge without a replaced entry can be checked by same_extra, and
  // only text is kept: an object could refer back to the instance, out of
  // the cycle collector's sight.
  if (PyDict_GET_SIZE(headers) != PyDict_GET_SIZE(extra) + 1) return;
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(headers, &pos, &key, &value)) {
    if (!PyUnicode_CheckExact(key) || !PyUnicode_CheckExact(value)) return;
  }
  PyObject* kept = PyDict_Copy(headers);
  if (kept == nullptr) tv::throw_error_already_set();
  auto& table = memos();
  auto it = table.find(self);
  if (it == table.end()) {
    nb::object key = steal_or_throw(PyLong_FromVoidPtr(self));
    nb::object callback = steal_or_throw(PyCFunction_New(&g_instance_gone_def, key.ptr()));
    PyObject* weakref = PyWeakref_NewRef(self, callback.ptr());
    if (weakref == nullptr) {
      // Not weakly referenceable: no memo, the plain merge each time.
      PyErr_Clear();
      Py_DECREF(kept);
      return;
    }
    table.emplace(self, HeaderMemo{weakref, Py_NewRef(token), kept});
    return;
  }
  HeaderMemo old = it->second;
  it->second = HeaderMemo{old.weakref, Py_NewRef(token), kept};
  Py_DECREF(old.headers);
  Py_DECREF(old.token);
}

// {"Authorization": "Bearer " + token} merged with the extra headers, for a
// plain instance.
nb::object plain_headers(PyObject* self, nb::handle token, nb::handle extra) {
  if (!PyUnicode_CheckExact(token.ptr()) || !PyDict_CheckExact(extra.ptr())) {
    return bearer_headers(token, extra);
  }
  auto& table = memos();
  auto it = table.find(self);
  if (it != table.end() && it->second.token == token.ptr() &&
      same_extra(extra.ptr(), it->second.headers)) {
    return steal_or_throw(PyDict_Copy(it->second.headers));
  }
  nb::object headers = bearer_headers(token, extra);
  remember_headers(self, token.ptr(), extra.ptr(), headers.ptr());
  return headers;
}

tv::Async<nb::object> get_headers(nb::object self) {
  nb::object token;
  if (PyObject* dict = plain_dict(self)) {
    // _get_or_refresh_token() inlined: the same test, the same clock reading.
    Reader r = Reader::plain(self, dict);
    nb::object cached = r.get(N.access_token);
    if (!cached.is_none() && truthy(unexpired(r))) {
      // Read again, as _get_or_refresh_token() would, if the clock ran code.
      if (!r.direct()) cached = r.get(N.access_token);
      co_return plain_headers(self.ptr(), cached, r.get(N.extra_headers));
    }
    token = co_await fetch_under_lock(self);
    co_return plain_headers(self.ptr(), token, get_attr(self, N.extra_headers));
  }
  if (resolves_to(self, N.get_or_refresh_token, g_get_or_refresh_fn)) {
    token = co_await get_or_refresh_token(self);
  } else {
    token = co_await call_method(self, N.get_or_refresh_token);
  }
  co_return bearer_headers(token, get_attr(self, N.extra_headers));
}

tv::Async<void> refresh(nb::object self) {
  nb::object lock = get_attr(self, N.lock);
  co_await tv::async_with(lock, [&](nb::object) -> tv::Async<void> {
    log(N.debug, "OAuth2AuthProvider: cache invalidated by refresh()");
    set_attr(self, N.access_token, Py_None);
    nb::object zero = steal_or_throw(PyFloat_FromDouble(0.0));
    set_attr(self, N.expires_at, zero);
    forget_headers(self.ptr());
    co_return;
  });
}

nb::object resolve_scopes(nb::handle self) {
  nb::object secret_name = get_attr(self, N.scopes_secret);
  if (!secret_name.is_none() && truthy(secret_name)) {
    nb::object failure;
    try {
      nb::object value = call_method(get_attr(self, N.sp), N.get_secret, secret_name);
      if (!value.is_none() && !PyUnicode_Check(value.ptr())) {
        tv::raise(PyExc_TypeError,
                  tv::format("scopes secret value is %s, not str", Py_TYPE(value.ptr())->tp_name));
      }
      if (truthy(value)) {
        nb::object trimmed = call_method(value, N.strip);
        if (truthy(trimmed)) return trimmed;
      }
    } catch (nb::python_error& e) {
      if (!tv::error_matches(e, PyExc_Exception)) throw;
      failure = nb::borrow(e.value());
    }
    if (failure.is_valid()) {
      tv::Handling handling(failure);
      log(N.debug, "Scope secret lookup failed, falling back to static scopes: %s", {failure});
    }
  }
  nb::object scopes = get_attr(self, N.static_scopes);
  if (truthy(scopes)) {
    nb::str blank(" ");
    return steal_or_throw(PyUnicode_Join(blank.ptr(), scopes.ptr()));
  }
  return nb::none();
}

// ---------------------------------------------------------------------------
// Token requests

nb::object read_secret(nb::handle self, PyObject* setting) {
  nb::object sp = get_attr(self, N.sp);
  nb::object name = get_attr(self, setting);
  return call_method(sp, N.get_secret, name);
}

bool configured(nb::handle self, PyObject* setting) {
  nb::object value = get_attr(self, setting);
  return !value.is_none() && truthy(value);
}

tv::Async<nb::object> fetch_token(nb::object self) {
  nb::object method = get_attr(self, N.grant_method);
  if (equals(method, kGrantPrivateKeyJwt)) {
    co_return co_await call_method(self, N.fetch_private_key_jwt);
  }
  if (equals(method, kGrantRefreshToken)) {
    co_return co_await call_method(self, N.fetch_refresh_token);
  }
  co_return co_await call_method(self, N.fetch_client_secret_post);
}

nb::object post_token_via(nb::handle self, nb::handle token_url, nb::handle data) {
  PyObject* args[] = {self.ptr(), token_url.ptr(), data.ptr()};
  return steal_or_throw(
      PyObject_VectorcallMethod(N.post_token, args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

tv::Async<nb::object> fetch_private_key_jwt(nb::object self) {
  if (!configured(self, N.private_key_secret) || !configured(self, N.kid_secret)) {
    tv::raise(PyExc_ValueError,
              "OAuth2AuthProvider (private_key_jwt): both 'private_key_secret' and "
              "'kid_secret' must be configured.");
  }
  nb::object private_key = read_secret(self, N.private_key_secret);
  nb::object kid = read_secret(self, N.kid_secret);
  nb::object client_id = read_secret(self, N.client_id_secret);
  nb::object token_url = read_secret(self, N.token_url_secret);

  // A PEM kept on one line, with its line breaks written as backslash-n.
  {
    nb::str escaped("\\n");
    nb::str line_feed("\n");
    PyObject* args[] = {private_key.ptr(), escaped.ptr(), line_feed.ptr()};
    private_key = steal_or_throw(PyObject_VectorcallMethod(
        N.replace, args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  }

  nb::object wall = call_method(g(N.time_name), N.time_fn);
  nb::object now = steal_or_throw(PyNumber_Long(wall.ptr()));
  nb::object ttl = get_attr(self, N.jwt_ttl_secs);
  nb::dict claims;
  claims["iss"] = client_id;
  claims["sub"] = client_id;
  claims["aud"] = token_url;
  claims["jti"] = nb::str(g("uuid").attr("uuid4")());
  claims["iat"] = now;
  claims["nbf"] = now;
  claims["exp"] = steal_or_throw(PyNumber_Add(now.ptr(), ttl.ptr()));
  nb::object scope = call_method(self, N.resolve_scopes);
  const bool with_scope = truthy(scope);
  if (with_scope) claims["scope"] = scope;

  nb::object algorithm = get_attr(self, N.algorithm);
  nb::dict headers;
  headers["alg"] = algorithm;
  headers["typ"] = "JWT";
  headers["kid"] = kid;
  nb::object jwt = g("jwt");
  nb::object assertion;
  try {
    assertion = jwt.attr("encode")(claims, private_key, nb::arg("algorithm") = algorithm,
                                   nb::arg("headers") = headers);
  } catch (nb::python_error& e) {
    nb::object invalid_key = jwt.attr("exceptions").attr("InvalidKeyError");
    if (!tv::error_matches(e, invalid_key)) throw;
    nb::object handled = nb::borrow(e.value());
    nb::object message = tv::format(
        "OAuth2 private_key_jwt: could not sign the JWT assertion %s the private key is invalid "
        "or in an unexpected format (algorithm: %S). Check that the secret referenced by "
        "'private_key_secret' contains a valid PEM-encoded RSA or EC private key (not a public "
        "key or certificate). Detail: %S",
        "\xe2\x80\x94", algorithm.ptr(), handled.ptr());
    tv::raise_from(tv::new_error(PyExc_ValueError, message), handled, handled);
  }

  nb::dict data;
  data["grant_type"] = "client_credentials";
  data["client_assertion_type"] = "urn:ietf:params:oauth:client-assertion-type:jwt-bearer";
  data["client_assertion"] = assertion;
  if (with_scope) data["scope"] = scope;

  nb::dict extra;
  extra["token_url"] = token_url;
  extra["client_id"] = client_id;
  log(N.debug, "OAuth2AuthProvider: private_key_jwt token request", {}, extra);
  co_return co_await post_token_via(self, token_url, data);
}

tv::Async<nb::object> fetch_client_secret_post(nb::object self) {
  if (!configured(self, N.client_secret_secret)) {
    tv::raise(PyExc_ValueError,
              "OAuth2AuthProvider (client_secret_post): 'client_secret_secret' must be "
              "configured.");
  }
  nb::object client_id = read_secret(self, N.client_id_secret);
  nb::object client_secret = read_secret(self, N.client_secret_secret);
  nb::object token_url = read_secret(self, N.token_url_secret);

  nb::dict data;
  data["grant_type"] = "client_credentials";
  data["client_id"] = client_id;
  data["client_secret"] = client_secret;
  nb::object scope = call_method(self, N.resolve_scopes);
  if (truthy(scope)) data["scope"] = scope;

  nb::dict extra;
  extra["token_url"] = token_url;
  log(N.debug, "OAuth2AuthProvider: client_secret_post token request", {}, extra);
  co_return co_await post_token_via(self, token_url, data);
}

tv::Async<nb::object> fetch_refresh_token(nb::object self) {
  if (!configured(self, N.refresh_token_secret)) {
    tv::raise(PyExc_ValueError,
              "OAuth2AuthProvider (refresh_token): 'refresh_token_secret' must be configured.");
  }
  nb::object client_id = read_secret(self, N.client_id_secret);
  nb::object client_secret = nb::none();
  if (configured(self, N.client_secret_secret)) {
    client_secret = read_secret(self, N.client_secret_secret);
  }
  nb::object refresh_token = get_attr(self, N.refresh_token_override);
  if (refresh_token.is_none() || !truthy(refresh_token)) {
    refresh_token = read_secret(self, N.refresh_token_secret);
  }
  nb::object token_url = read_secret(self, N.token_url_secret);

  nb::dict data;
  data["grant_type"] = "refresh_token";
  data["client_id"] = client_id;
  data["refresh_token"] = refresh_token;
  if (truthy(client_secret)) data["client_secret"] = client_secret;
  nb::object scope = call_method(self, N.resolve_scopes);
  if (truthy(scope)) data["scope"] = scope;

  nb::dict extra;
  extra["token_url"] = token_url;
  log(N.debug, "OAuth2AuthProvider: refresh_token token request", {}, extra);
  nb::object answer = co_await post_token_via(self, token_url, data);

  nb::object rotated =
      steal_or_throw(PyObject_CallMethodOneArg(answer.ptr(), N.get, N.key_refresh_token));
  if (truthy(rotated)) {
    // It would be sent as a form field and handed to the host as text.
    if (!PyUnicode_Check(rotated.ptr())) {
      tv::raise(PyExc_TypeError,
                tv::format("OAuth2 token response has a 'refresh_token' that is not a string "
                           "(JSON %s)",
                           json_type_name(rotated)));
    }
    if (truthy(steal_or_throw(
            PyObject_RichCompare(rotated.ptr(), refresh_token.ptr(), Py_NE)))) {
      check_sendable(rotated, "a 'refresh_token'");
      // Kept before the host hears of it: the old token may already be
      // spent, and the host's hook may fail.
      set_attr(self, N.refresh_token_override, rotated);
      co_await call_method(self, N.notify_rotated, rotated);
    }
  }
  co_return answer;
}

tv::Async<void> notify_refresh_token_rotated(nb::object self, nb::object new_refresh_token) {
  nb::object callback = get_attr(self, N.on_refresh_token_rotated);
  if (callback.is_none()) {
    log(N.warning,
        "OAuth2AuthProvider: IdP returned a rotated refresh_token but no "
        "on_refresh_token_rotated callback is configured. This process will keep working (the "
        "new token is cached in memory for this instance's lifetime), but the new token is not "
        "persisted anywhere durable \xe2\x80\x94 a restart before it's saved will fail once the "
        "old one is invalidated. Configure on_refresh_token_rotated so the host app can "
        "persist it.");
    co_return;
  }
  nb::object failure;
  try {
    nb::object result = callback(new_refresh_token);
    if (truthy(g("inspect").attr("isawaitable")(result))) co_await std::move(result);
  } catch (nb::python_error& e) {
    if (!tv::error_matches(e, PyExc_Exception)) throw;
    failure = nb::borrow(e.value());
  }
  if (failure.is_valid()) {
    // The host's hook failing must not cost the token it was told about.
    tv::Handling handling(failure);
    log(N.exception, "OAuth2AuthProvider: on_refresh_token_rotated callback failed");
  }
}

// The credentials of one exchange that a failed answer's text may echo:
// what was sent, and the tokens of an answer that came with the wrong
// status, JSON or form-encoded. Each also trimmed of white space: a secret
// read from a file often ends with a line break that a server drops when
// it quotes the secret.
std::vector<nb::object> credentials_of(nb::handle data, nb::handle response) {
  std::vector<nb::object> found;
  if (PyDict_Check(data.ptr())) {
    for (const char* key : {"client_secret", "client_assertion", "refresh_token"}) {
      PyObject* value = PyDict_GetItemString(data.ptr(), key);
      if (value != nullptr) found.push_back(nb::borrow(value));
    }
  }
  tv::answer_credentials(response, {"access_token", "refresh_token", "id_token"}, found);
  const std::size_t given = found.size();
  for (std::size_t i = 0; i < given; ++i) {
    if (!PyUnicode_Check(found[i].ptr())) continue;
    // str's own strip, whatever a subclass makes of it.
    nb::object trimmed = steal_or_throw(PyObject_CallMethodOneArg(
        reinterpret_cast<PyObject*>(&PyUnicode_Type), N.strip, found[i].ptr()));
    if (PyUnicode_GET_LENGTH(trimmed.ptr()) != PyUnicode_GET_LENGTH(found[i].ptr())) {
      found.push_back(std::move(trimmed));
    }
  }
  return found;
}

// The value after a credential's own key is masked even where it matches
// no credential known here: a server may quote what it was sent cut short.
// The text is trimmed once masked, not before: a credential's own white
// space at either end of it would be cut off and the rest shown.
nb::object preview_of(nb::handle text, nb::handle data, nb::handle response) {
  nb::object whole = tv::str_of(text);
  // As many more characters as trimming may drop from the front.
  const Py_ssize_t length = PyUnicode_GET_LENGTH(whole.ptr());
  const int kind = PyUnicode_KIND(whole.ptr());
  const void* chars = PyUnicode_DATA(whole.ptr());
  Py_ssize_t leading = 0;
  while (leading < length && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, chars, leading))) ++leading;
  nb::object preview = tv::masked_preview(
      whole, credentials_of(data, response), leading + kPreviewChars,
      {"client_secret", "client_assertion", "refresh_token", "code_verifier", "access_token",
       "id_token"});
  if (!preview.is_valid()) return nb::str(tv::kWithheldPreview);
  return steal_or_throw(PySequence_GetSlice(tv::strip(preview).ptr(), 0, kPreviewChars));
}

// Every answer's body is read: a 200 answer's is used, any other's previewed.
tv::ExchangeBounds token_bounds(nb::handle timeout) {
  return tv::ExchangeBounds{nb::borrow(timeout), nb::borrow(PyExc_ValueError),
                            "OAuth2 token response"};
}

tv::Async<nb::object> post_token(nb::object token_url, nb::object data) {
  nb::object environ = g("os").attr("environ");
  nb::object raw_timeout = environ.attr("get")(nb::str("TV_TIMEOUT"), nb::str("30.0"));
  nb::object timeout = steal_or_throw(PyNumber_Float(raw_timeout.ptr()));

  nb::object client = g("httpx").attr("AsyncClient")(nb::arg("timeout") = timeout);
  nb::dict headers;
  headers["Content-Type"] = "application/x-www-form-urlencoded";
  nb::dict options;
  options["data"] = data;
  options["headers"] = headers;
  // The timeout bounds the whole exchange too, not only each read.
  nb::object response =
      co_await tv::async_with(std::move(client), [&](nb::object opened) -> tv::Async<> {
        co_return co_await tv::bounded_exchange(opened, nb::str("POST"), token_url, options,
                                                token_bounds(timeout));
      });

  // The client is closed by now; only the response is looked at.
  nb::object status = response.attr("status_code");
  nb::int_ ok(200);
  if (truthy(steal_or_throw(PyObject_RichCompare(status.ptr(), ok.ptr(), Py_NE)))) {
    nb::object text = response.attr("text");
    if (!truthy(text)) text = nb::str("");
    nb::object length = nb::int_(PyObject_Length(text.ptr()));
    if (PyErr_Occurred()) tv::throw_error_already_set();
    nb::object preview = preview_of(text, data, response);
    if (!truthy(preview)) preview = nb::str("(empty)");
    log(N.error, "OAuth2 token request failed | status=%s | body_length=%s", {status, length});
    tv::raise(PyExc_ValueError,
              tv::format("OAuth2 token request failed (HTTP %S) from %R. Verify the token URL, "
                         "client_id, and credential configuration. Server response: %S",
                         status.ptr(), token_url.ptr(), preview.ptr()));
  }
  nb::object answer = tv::json_of_answer(response);
  if (!PyDict_Check(answer.ptr())) {
    // Named by its JSON type only: the body may hold tokens.
    tv::raise(PyExc_TypeError,
              tv::format("OAuth2 token response must be a JSON object, got a JSON %s",
                         json_type_name(answer)));
  }
  co_return answer;
}

// ---------------------------------------------------------------------------
// The class

void define_class(nb::module_& m) {
  nb::object base = m.attr("AuthProvider");
  nb::dict ns;
  ns["__doc__"] =
      "OAuth 2.0 bearer tokens for connector requests, cached until shortly before expiry.\n\n"
      "Tokens come from the client-credentials grant (a JWT client assertion signed with a "
      "private key, 'private_key_jwt', or the client secret in the form, "
      "'client_secret_post') or from the refresh-token grant with rotation "
      "('refresh_token'). Every credential setting names a secret that is read through the "
      "secret provider's get_secret at each token request, and no value read there is kept: "
      "only the access token and a rotated refresh token are held, in memory. No credential "
      "is logged or put into an error message, but the token URL shows as configured (user "
      "information and query included), and a failing on_refresh_token_rotated callback is "
      "logged with its traceback and its own text.\n\n"
      "Host contract: the REST connector base awaits get_headers() on every request; the "
      "host awaits refresh() after the vendor answers 401 or 403. An instance belongs to one "
      "event loop. get_query_params() and get_client_credentials() are AuthProvider's.";

  ns["__init__"] = tv::method(
      "__init__", &init,
      "(self, *, secret_provider: SecretProvider, grant_method: str = 'private_key_jwt', "
      "token_url_secret: str, client_id_secret: str, algorithm: str = 'RS384', "
      "private_key_secret: str | None = None, kid_secret: str | None = None, "
      "client_secret_secret: str | None = None, refresh_token_secret: str | None = None, "
      "scopes: list[str] | None = None, scopes_secret: str | None = None, "
      "extra_content_type_headers: dict[str, str] | None = None, "
      "buffer_secs: int = _DEFAULT_BUFFER_SECS, jwt_ttl_secs: int = 300, "
      "on_refresh_token_rotated: Callable[[str], Awaitable[None] | None] | None = None) -> None",
      "A provider without a token; nothing is read until the first get_headers().\n\n"
      "Every *_secret argument is the name of a secret, not its value. scopes_secret, when "
      "its value is not blank, takes precedence over scopes. extra_content_type_headers are "
      "added to every get_headers() result (None means Content-Type and Accept "
      "'application/fhir+json'). The token counts as expired buffer_secs before its expiry. "
      "on_refresh_token_rotated receives each new refresh token of a rotating identity "
      "provider and may return an awaitable.\n\n"
      "Raises ValueError for a grant_method other than 'private_key_jwt', "
      "'client_secret_post' and 'refresh_token'. Whether the grant's secrets are configured "
      "is checked at the first token request.");

  nb::object get_headers_fn = tv::async_method(
      "get_headers", &get_headers, "(self) -> dict[str, str]",
      "A new dict: 'Authorization' with 'Bearer <token>', then the extra headers (which "
      "replace a same-named entry).\n\n"
      "A valid cached token is returned without locking, suspending or reading a secret; "
      "otherwise one token request is made under the instance's lock, however many callers "
      "wait. Raises ValueError for a misconfigured grant, a refused signing key, an answer "
      "other than HTTP 200, one without an access token, an answer larger than 1 MiB or "
      "with stacked content codings or one other than gzip and deflate, and an "
      "access token (or a rotated refresh token) that holds a control character, white space "
      "at either end or a character outside ASCII, naming the field but not the value; passes "
      "on the secret provider's errors, httpx's transport and timeout errors "
      "(httpx.ReadTimeout when the whole token request outlasts TV_TIMEOUT), the encoder's "
      "error for a credential that UTF-8 cannot encode (holding none of it), the JSON "
      "decoder's error, TypeError "
      "for an answer that is not a JSON object or whose access token is not text, and the "
      "int() conversion error of an 'expires_in' that is not an integer. A failure leaves "
      "the cache as it was.");
  ns["get_headers"] = get_headers_fn;
  ns["refresh"] = tv::async_method(
      "refresh", &refresh, "(self) -> None",
      "Forget the cached token, so that the next get_headers() requests a new one.\n\n"
      "Waits for a token request in progress. A rotated refresh token is kept.");

  nb::object is_valid_fn = tv::method(
      "_is_valid", &is_valid, "(self) -> bool",
      "True while a token is cached and time.monotonic() is below its expiry minus "
      "buffer_secs.");
  ns["_is_valid"] = is_valid_fn;
  nb::object get_or_refresh_fn = tv::async_method(
      "_get_or_refresh_token", &get_or_refresh_token, "(self) -> str",
      "The cached access token when valid, else a new one fetched under the lock.");
  ns["_get_or_refresh_token"] = get_or_refresh_fn;
  ns["_resolve_scopes"] = tv::method(
      "_resolve_scopes", &resolve_scopes, "(self) -> str | None",
      "The scope string of a token request: the trimmed scopes secret when set and not "
      "blank, else the static scopes joined by blanks, else None. A failed secret read "
      "falls back to the static scopes.");
  ns["_fetch_token"] = tv::async_method(
      "_fetch_token", &fetch_token, "(self) -> dict[str, Any]",
      "The token endpoint's answer for the configured grant.");
  ns["_fetch_private_key_jwt"] = tv::async_method(
      "_fetch_private_key_jwt", &fetch_private_key_jwt, "(self) -> dict[str, Any]",
      "Client-credentials grant with a signed JWT client assertion.");
  ns["_fetch_client_secret_post"] = tv::async_method(
      "_fetch_client_secret_post", &fetch_client_secret_post, "(self) -> dict[str, Any]",
      "Client-credentials grant with the client secret in the form.");
  ns["_fetch_refresh_token"] = tv::async_method(
      "_fetch_refresh_token", &fetch_refresh_token, "(self) -> dict[str, Any]",
      "Refresh-token grant; a new refresh token in the answer replaces the one sent and is "
      "handed to on_refresh_token_rotated.");
  ns["_notify_refresh_token_rotated"] = tv::async_method(
      "_notify_refresh_token_rotated", &notify_refresh_token_rotated,
      "(self, new_refresh_token: str) -> None",
      "Hand a rotated refresh token to the host's callback (awaiting its result when "
      "awaitable); a failing callback is logged, never raised.");
  nb::object post_fn = tv::async_function(
      "_post_token", &post_token, "(token_url: str, data: dict[str, str]) -> dict[str, Any]",
      "POST the form to the token endpoint with a new httpx.AsyncClient (timeout from "
      "TV_TIMEOUT, default 30 seconds) and return the JSON object of a 200 answer.\n\n"
      "TV_TIMEOUT bounds each read and also the whole request, from connecting to the "
      "answer's last byte: past it, httpx.ReadTimeout. The answer may hold up to 1 MiB "
      "(1,048,576 bytes, decoded); a larger one raises ValueError, as does one with stacked "
      "content codings or one other than gzip and deflate, the only ones offered. The "
      "preview of a failed answer masks every credential sent and every token of the answer "
      "(JSON or form-encoded), however the server spelled it, and the value after a "
      "credential's own key even where it was cut short; a text too costly to mask is "
      "withheld.\n\n"
      "Raises ValueError for a bad TV_TIMEOUT (before connecting) and for any other status, "
      "TypeError for a 200 answer that is not a JSON object.");
  ns["_post_token"] = steal_or_throw(PyStaticMethod_New(post_fn.ptr()));

  g_is_valid_fn = is_valid_fn.release().ptr();
  g_get_or_refresh_fn = get_or_refresh_fn.release().ptr();
  nb::object cls = tv::make_class("OAuth2AuthProvider", nb::make_tuple(base), ns);
  g_class = reinterpret_cast<PyTypeObject*>(Py_NewRef(cls.ptr()));
  m.attr("OAuth2AuthProvider") = cls;
}

void intern_names() {
  using tv::intern;
  N.sp = intern("_sp");
  N.grant_method = intern("_grant_method");
  N.token_url_secret = intern("_token_url_secret");
  N.client_id_secret = intern("_client_id_secret");
  N.algorithm = intern("_algorithm");
  N.private_key_secret = intern("_private_key_secret");
  N.kid_secret = intern("_kid_secret");
  N.client_secret_secret = intern("_client_secret_secret");
  N.refresh_token_secret = intern("_refresh_token_secret");
  N.on_refresh_token_rotated = intern("_on_refresh_token_rotated");
  N.refresh_token_override = intern("_refresh_token_override");
  N.static_scopes = intern("_static_scopes");
  N.scopes_secret = intern("_scopes_secret");
  N.extra_headers = intern("_extra_headers");
  N.buffer_secs = intern("_buffer_secs");
  N.jwt_ttl_secs = intern("_jwt_ttl_secs");
  N.access_token = intern("_access_token");
  N.expires_at = intern("_expires_at");
  N.lock = intern("_lock");

  N.is_valid = intern("_is_valid");
  N.get_or_refresh_token = intern("_get_or_refresh_token");
  N.fetch_token = intern("_fetch_token");
  N.fetch_private_key_jwt = intern("_fetch_private_key_jwt");
  N.fetch_client_secret_post = intern("_fetch_client_secret_post");
  N.fetch_refresh_token = intern("_fetch_refresh_token");
  N.resolve_scopes = intern("_resolve_scopes");
  N.post_token = intern("_post_token");
  N.notify_rotated = intern("_notify_refresh_token_rotated");

  N.get_secret = intern("get_secret");
  N.get = intern("get");
  N.keys = intern("keys");
  N.strip = intern("strip");
  N.replace = intern("replace");
  N.update = intern("update");
  N.monotonic = intern("monotonic");
  N.time_name = intern("time");
  N.time_fn = intern("time");
  N.debug = intern("debug");
  N.warning = intern("warning");
  N.error = intern("error");
  N.exception = intern("exception");
  N.logger = intern("logger");
  N.extra_kwnames = nb::make_tuple("extra").release().ptr();

  N.key_access_token = intern("access_token");
  N.key_refresh_token = intern("refresh_token");
  N.key_expires_in = intern("expires_in");
  N.bearer = intern("Bearer ");
  N.authorization = intern("Authorization");
}

}  // namespace

NB_MODULE(oauth2, m) {
  tv::init_module(m);
  m.doc() =
      "OAuth 2.0 token provider for connector requests: private-key JWT or client-secret "
      "client credentials, or rotating refresh tokens, with an in-memory token cache.";
  intern_names();

  for (const char* name : {"asyncio", "inspect", "json", "logging", "os", "time", "uuid",
                           "httpx", "jwt"}) {
    m.attr(name) = nb::module_::import_(name);
  }
  nb::module_::import_("urllib.parse");
  m.attr("urllib") = nb::module_::import_("urllib");
  m.attr("SecretProvider") = nb::module_::import_("tolvane_runtime.secrets").attr("SecretProvider");
  m.attr("AuthProvider") = nb::module_::import_("tolvane_runtime.auth.base").attr("AuthProvider");

  g_builtin_monotonic = Py_NewRef(m.attr("time").attr("monotonic").ptr());
  m.attr("logger") = m.attr("logging").attr("getLogger")("runtime.auth.oauth2");
  m.attr("_DEFAULT_BUFFER_SECS") = 60;
  m.attr("_DEFAULT_TOKEN_TTL_SECS") = 3600;

  define_class(m);
}
