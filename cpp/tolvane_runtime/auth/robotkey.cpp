// RobotkeyAuthProvider: Google service account credentials for connectors
// whose vendor SDK takes a google-auth credentials object (Google Drive
// first of all). The provider injects no headers; the credentials object
// fetches and renews its own access tokens.
//
// The service-account key is a tenant secret: either the key JSON itself or,
// for local development, the path of a key file. A secret that turns out to
// be neither is often something else pasted into the wrong place (a bare PEM
// key, a base64 blob, an API key), so no error of this module quotes a value
// that names nothing on disk.
//
// google-auth is imported at the first build, never at load: the module
// loads and providers construct where the Google libraries are absent.
#include <tv/async.hpp>

#include <cerrno>
#include <vector>

namespace {

namespace nb = nanobind;
using namespace nb::literals;

const char kImportMessage[] =
    "RobotkeyAuthProvider requires 'google-auth'. Install the google-auth package, for "
    "example with: pip install 'tolvane-runtime[google]'.";

struct Names {
  PyObject* sp = tv::intern("_sp");
  PyObject* sa_json_secret = tv::intern("_sa_json_secret");
  PyObject* scopes = tv::intern("_scopes");
  PyObject* credentials = tv::intern("_credentials");
  PyObject* build = tv::intern("_build_credentials");
  PyObject* get_secret = tv::intern("get_secret");
};

const Names& names() {
  static const Names n;
  return n;
}

nb::object g(const char* name) { return tv::module_global(name); }

void init_provider(nb::handle self, nb::handle secret_provider, nb::handle sa_json_secret,
                   nb::handle scopes) {
  const Names& n = names();
  tv::set_attr(self, n.sp, secret_provider);
  tv::set_attr(self, n.sa_json_secret, sa_json_secret);
  // The caller's own list when it has scopes: no copy is taken.
  nb::object chosen = nb::borrow(scopes);
  if (!tv::truthy(scopes)) {
    nb::list fallback;
    fallback.append(g("_DEFAULT_SCOPE"));
    chosen = fallback;
  }
  tv::set_attr(self, n.scopes, chosen);
  tv::set_attr(self, n.credentials, nb::none());
}

tv::Async<> get_headers(nb::object) { co_return nb::dict(); }

// `import google.oauth2.service_account`, through builtins.__import__ like
// the statement, so that import hooks and sys.modules behave as usual.
nb::object import_service_account() {
  nb::str dotted("google.oauth2.service_account");
  PyObject* module = PyImport_Import(dotted.ptr());
  if (module != nullptr) return nb::steal(module);
  if (!PyErr_ExceptionMatches(PyExc_ImportError)) tv::throw_error_already_set();
  nb::object handled = nb::steal(PyErr_GetRaisedException());
  tv::raise_from(tv::new_error(PyExc_ImportError, nb::str(kImportMessage)), handled, handled);
}

// The value, once trimmed, names nothing on disk: it is missing, runs
// through a file as if it were a directory, is longer than the file system
// allows, or cannot be a file name at all (NUL, a lone surrogate).
bool names_nothing(nb::handle path) {
  try {
    g("os").attr("lstat")(path);
    return false;
  } catch (nb::python_error& e) {
    if (tv::error_matches(e, PyExc_ValueError)) return true;
    if (!tv::error_matches(e, PyExc_OSError)) return false;
    nb::object code = e.value().attr("errno");
    if (!PyLong_Check(code.ptr())) return false;
    int overflow = 0;
    const long err = PyLong_AsLongAndOverflow(code.ptr(), &overflow);
    return overflow == 0 && (err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG);
  }
}

[[noreturn]] void invalid_json(nb::handle secret_name, nb::handle error) {
  nb::object message = tv::format(
      "Google service account JSON (secret '%S') is invalid or missing required fields: %S",
      secret_name.ptr(), error.ptr());
  tv::raise_from(tv::new_error(PyExc_ValueError, message), error, error);
}

// ---------------------------------------------------------------------------
// google-auth's refusals of key JSON
//
// google-auth may quote a value of the key JSON in its error: a private key
// that is a list or an object comes back whole, by its repr(), in "... could
// not be converted to bytes". Those values are masked out of what we show,
// and the error itself, which holds them, goes no further.

// Lines of a value this long or longer must not survive in a detail.
constexpr Py_ssize_t kTellingLine = 8;

// Every text of the key JSON, and the repr() of every text and container:
// the forms in which an error message quotes them. Numbers, booleans and
// null carry no key material and stay. The walk keeps its own stack, so a
// deeply nested value cannot exhaust the thread's.
struct KeyTexts {
  std::vector<nb::object> texts;
  std::vector<nb::object> forms;
};

KeyTexts key_texts(nb::handle info) {
  KeyTexts found;
  std::vector<nb::object> pending{nb::borrow(info)};
  while (!pending.empty()) {
    nb::object value = std::move(pending.back());
    pending.pop_back();
    PyObject* v = value.ptr();
    if (PyUnicode_Check(v)) {
      found.texts.push_back(value);
      found.forms.push_back(value);
    } else if (PyDict_Check(v)) {
      Py_ssize_t pos = 0;
      PyObject *key, *item;
      while (PyDict_Next(v, &pos, &key, &item)) pending.push_back(nb::borrow(item));
    } else if (PyList_Check(v)) {
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(v); ++i) {
        pending.push_back(nb::borrow(PyList_GET_ITEM(v, i)));
      }
    } else {
      continue;
    }
    found.forms.push_back(tv::repr(value));
  }
  return found;
}

// True when a telling piece of a text survives in `shown`: one of its lines,
// as it stands or as repr() escapes it.
bool still_quotes(nb::handle shown, nb::handle text) {
  nb::object lines = tv::steal_or_throw(PyUnicode_Splitlines(text.ptr(), 0));
  for (nb::handle line : lines) {
    nb::object piece = tv::strip(line);
    if (PyUnicode_GET_LENGTH(piece.ptr()) < kTellingLine) continue;
    if (tv::contains(shown, piece)) return true;
    nb::object quoted = tv::repr(piece);
    nb::object escaped = tv::steal_or_throw(
        PyUnicode_Substring(quoted.ptr(), 1, PyUnicode_GET_LENGTH(quoted.ptr()) - 1));
    if (tv::contains(shown, escaped)) return true;
  }
  return false;
}

// The error's text with every value of `info` that it quotes masked, or an
// invalid object when that cannot be made sure of: the text is not the
// error's one message, a piece of a value survives the masking, or the
// masking itself fails or withholds the text.
nb::object masked_detail(nb::handle error, nb::handle info) {
  try {
    nb::object args = tv::get_attr(error, tv::intern("args"));
    if (!PyTuple_Check(args.ptr()) || PyTuple_GET_SIZE(args.ptr()) != 1 ||
        !PyUnicode_CheckExact(PyTuple_GET_ITEM(args.ptr(), 0))) {
      return {};
    }
    nb::object detail = tv::steal_or_throw(PyObject_Str(error.ptr()));
    if (!PyUnicode_CheckExact(detail.ptr())) return {};
    KeyTexts key = key_texts(info);
    // The longest form at each place is masked, so a container goes whole
    // before its items.
    detail = tv::masked_preview(detail, key.forms, PY_SSIZE_T_MAX);
    if (!detail.is_valid()) return {};
    for (const nb::object& text : key.texts) {
      if (still_quotes(detail, text)) return {};
    }
    return detail;
  } catch (nb::python_error& e) {
    if (!tv::error_matches(e, PyExc_Exception)) throw;
    return {};
  }
}

// In place of google-auth's error: one of the same class that holds only the
// masked detail (or, where masking is unsure or `info` unknown, the class's
// name alone), with no chain. The cause is None when the class cannot be
// built so.
struct Refusal {
  nb::object detail;
  nb::object cause;
};

Refusal refusal_of(nb::handle error, nb::object info) {
  Refusal r;
  if (info.is_valid()) r.detail = masked_detail(error, info);
  nb::handle type(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())));
  if (!r.detail.is_valid()) {
    r.detail = tv::steal_or_throw(PyType_GetName(Py_TYPE(error.ptr())));
  }
  PyObject* cause = PyObject_CallOneArg(type.ptr(), r.detail.ptr());
  if (cause != nullptr && PyExceptionInstance_Check(cause)) {
    r.cause = nb::steal(cause);
  } else {
    Py_XDECREF(cause);
    PyErr_Clear();
    r.cause = nb::none();
  }
  return r;
}

[[noreturn]] void refused_json(nb::handle secret_name, nb::handle error, nb::object info) {
  Refusal r = refusal_of(error, info);
  nb::object message = tv::format(
      "Google service account JSON (secret '%S') is invalid or missing required fields: %S",
      secret_name.ptr(), r.detail.ptr());
  tv::raise_from(tv::new_error(PyExc_ValueError, message), r.cause, nb::none());
}

nb::object from_info(nb::handle credentials_type, nb::handle info, nb::handle scopes,
                     nb::handle secret_name) {
  nb::object failure;
  try {
    return credentials_type.attr("from_service_account_info")(info, "scopes"_a = scopes);
  } catch (nb::python_error& e) {
    if (!tv::error_matches(e, PyExc_Exception)) throw;
    failure = nb::borrow(e.value());
  }
  refused_json(secret_name, failure, nb::borrow(info));
}

// The key JSON of a file, for masking google-auth's refusal of it; None
// when it cannot be read or parsed again (its error is dropped: it may hold
// the content).
nb::object key_json_of_file(nb::handle path) {
  nb::object file;
  try {
    file = nb::module_::import_("io").attr("open")(path, "r", "encoding"_a = "utf-8");
    nb::object text = file.attr("read")();
    file.attr("close")();
    return g("json").attr("loads")(text);
  } catch (nb::python_error& e) {
    if (!tv::error_matches(e, PyExc_Exception)) throw;
    if (file.is_valid()) tv::call_quietly(file, "close");
    return {};
  }
}

nb::object from_file(nb::handle credentials_type, nb::handle path, nb::handle scopes,
                     nb::handle secret_name) {
  nb::object failure;
  try {
    return credentials_type.attr("from_service_account_file")(path, "scopes"_a = scopes);
  } catch (nb::python_error& e) {
    if (!tv::error_matches(e, PyExc_Exception)) throw;
    failure = nb::borrow(e.value());
  }
  if (PyErr_GivenExceptionMatches(failure.ptr(), PyExc_FileNotFoundError) ||
      names_nothing(path)) {
    // The value named no file, so it may well be key material itself: it
    // stays out of the text, and the missing-file error, which carries it,
    // is neither shown in a traceback nor kept as the context at all.
    nb::object message = tv::format(
        "Google service account file not found. The secret '%S' must be either a valid "
        "service account JSON string or a path to an existing key file.",
        secret_name.ptr());
    tv::raise_from(tv::new_error(PyExc_ValueError, message), nb::none(), nb::none());
  }
  // A path that exists is no secret: it is shown, with the reason. The
  // file may well be a key, so a parser's error about its content goes on
  // without the content, and google-auth's refusal of its key JSON without
  // the values it quotes.
  nb::object blanked = tv::blanked_parse_error(failure);
  nb::object detail = blanked, cause = blanked, context = blanked;
  if (blanked.is(failure) && !PyErr_GivenExceptionMatches(failure.ptr(), PyExc_OSError)) {
    Refusal r = refusal_of(failure, key_json_of_file(path));
    detail = r.detail;
    cause = r.cause;
    context = nb::none();
  }
  nb::object message = tv::format(
      "Failed to load Google service account credentials from file %R: %S. Ensure the file "
      "contains a valid service account key in JSON format.",
      path.ptr(), detail.ptr());
  tv::raise_from(tv::new_error(PyExc_ValueError, message), cause, context);
}

nb::object build_credentials(nb::handle self) {
  const Names& n = names();
  nb::object service_account = import_service_account();
  nb::object secret_name = tv::get_attr(self, n.sa_json_secret);
  nb::object provider = tv::get_attr(self, n.sp);
  nb::object raw = tv::steal_or_throw(
      PyObject_CallMethodOneArg(provider.ptr(), n.get_secret, secret_name.ptr()));

  nb::object json = g("json");
  nb::object info;
  nb::object decode_error;
  try {
    info = json.attr("loads")(raw);
  } catch (nb::python_error& e) {
    // Any other failure of the parser (None is a type error) is the
    // caller's to see as it is; such a value is never taken as a path.
    if (!tv::error_matches(e, json.attr("JSONDecodeError"))) throw;
    // The parser's error holds the whole value, which may be key JSON.
    decode_error = tv::blanked_parse_error(e.value());
  }

  nb::object credentials_type = service_account.attr("Credentials");
  nb::object scopes = tv::get_attr(self, n.scopes);
  nb::object credentials;
  if (!decode_error.is_valid()) {
    // Whatever JSON value it is goes to google-auth, which judges it.
    credentials = from_info(credentials_type, info, scopes, secret_name);
  } else {
    nb::object trimmed = tv::strip(raw);
    // Broken key JSON is never a path; the parser's text names a position,
    // never the value.
    if (tv::truthy(trimmed.attr("startswith")("{"))) invalid_json(secret_name, decode_error);
    credentials = from_file(credentials_type, trimmed, scopes, secret_name);
  }

  nb::dict extra;
  extra["scopes"] = tv::get_attr(self, n.scopes);
  g("logger").attr("debug")("RobotkeyAuthProvider: credentials built", "extra"_a = extra);
  return credentials;
}

tv::Async<> get_client_credentials(nb::object self) {
  const Names& n = names();
  nb::object credentials = tv::get_attr(self, n.credentials);
  if (credentials.is_none()) {
    // Built without suspending: concurrent first calls on one loop cannot
    // both find the cache empty.
    credentials = tv::steal_or_throw(PyObject_CallMethodNoArgs(self.ptr(), n.build));
    tv::set_attr(self, n.credentials, credentials);
  }
  co_return credentials;
}

tv::Async<void> refresh(nb::object self) {
  g("logger").attr("debug")("RobotkeyAuthProvider: credentials cache invalidated");
  tv::set_attr(self, names().credentials, nb::none());
  co_return;
}

}  // namespace

NB_MODULE(robotkey, m) {
  tv::init_module(m);
  names();
  m.doc() = "Google service account credentials for connectors that use Google SDKs.";

  m.attr("AuthProvider") = nb::module_::import_("tolvane_runtime.auth.base").attr("AuthProvider");
  m.attr("SecretProvider") = nb::module_::import_("tolvane_runtime.secrets").attr("SecretProvider");
  m.attr("json") = nb::module_::import_("json");
  m.attr("os") = nb::module_::import_("os");
  m.attr("logger") = nb::module_::import_("logging").attr("getLogger")("runtime.auth.robotkey");
  // Full access to Google Drive.
  m.attr("_DEFAULT_SCOPE") = "https://www.googleapis.com/auth/drive";

  nb::dict ns;
  ns["__doc__"] =
      "Hands vendor SDK clients google-auth service account credentials.\n\n"
      "The secret named `sa_json_secret` holds the service account key JSON or, for local "
      "development, the path of a key file. It is read at the first "
      "get_client_credentials() and again at the first one after refresh(); the "
      "credentials object renews its own access tokens. No header is added. "
      "get_query_params() is AuthProvider's. google-auth is imported at the first build, "
      "so the provider constructs where it is not installed.";
  ns["__init__"] = tv::method(
      "__init__", &init_provider,
      "(self, *, secret_provider: SecretProvider, sa_json_secret: str,"
      " scopes: list[str] | None = None) -> None",
      "Remember where the key lives and which scopes to request.\n\n"
      "`scopes` is kept as given (not copied) when non-empty; omitted, None or empty means "
      "the Google Drive full-access scope alone. No secret is read and no file is touched "
      "here.");
  ns["get_headers"] = tv::async_method(
      "get_headers", &get_headers, "(self) -> dict[str, str]",
      "A new empty map on every call; never reads the secret.");
  ns["get_client_credentials"] = tv::async_method(
      "get_client_credentials", &get_client_credentials,
      "(self) -> google.oauth2.service_account.Credentials",
      "The cached credentials, built on first use; the same object until refresh().\n\n"
      "Raises what _build_credentials() raises (ImportError, the secret provider's error, "
      "ValueError, TypeError) and then caches nothing, so the next call starts again.");
  ns["refresh"] = tv::async_method(
      "refresh", &refresh, "(self) -> None",
      "Forget the cached credentials, so that the next get_client_credentials() reads the "
      "secret again and picks up a rotated key. Objects already handed out keep working.");
  ns["_build_credentials"] = tv::method(
      "_build_credentials", &build_credentials,
      "(self) -> google.oauth2.service_account.Credentials",
      "Read the secret and build new credentials, synchronously.\n\n"
      "Raises ImportError (cause attached) when google-auth cannot be imported; the secret "
      "provider's error unchanged; ValueError for key JSON that does not parse or that "
      "google-auth refuses, for a value that names no existing file (no cause, and the "
      "value is not quoted), and for a key file that cannot be used (cause attached); "
      "TypeError when the secret provider returned None. No error quotes a value of the key "
      "JSON: google-auth's refusal is shown, and attached as a new error of its class "
      "chained to nothing, with every value it quotes masked as '[redacted]', or as its "
      "class name alone where the masking cannot be sure or would be too costly.");
  m.attr("RobotkeyAuthProvider") =
      tv::make_class("RobotkeyAuthProvider", nb::make_tuple(m.attr("AuthProvider")), ns);
}
