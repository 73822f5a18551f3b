// UrlstampAuthProvider: an API key carried as a query parameter (OpenAPI's
// apiKey scheme placed "in: query"). The key is read through the secret
// provider on first use and held in memory until refresh().
//
// Every operation finishes without suspending, so two requests on one loop
// cannot both find the cache empty: the test and the store need no lock.
#include <tv/async.hpp>

namespace {

namespace nb = nanobind;

struct Names {
  PyObject* secret_provider = tv::intern("_secret_provider");
  PyObject* secret_key = tv::intern("_secret_key");
  PyObject* name = tv::intern("_name");
  PyObject* cached = tv::intern("_cached");
  PyObject* get_secret = tv::intern("get_secret");
};

const Names& names() {
  static const Names n;
  return n;
}

void init_provider(nb::handle self, nb::handle secret_provider, nb::handle secret_key,
                   nb::handle name) {
  const Names& n = names();
  tv::set_attr(self, n.secret_provider, secret_provider);
  tv::set_attr(self, n.secret_key, secret_key);
  tv::set_attr(self, n.name, name);
  tv::set_attr(self, n.cached, nb::none());
}

tv::Async<> get_headers(nb::object) { co_return nb::dict(); }

nb::object resolve(nb::handle self) {
  const Names& n = names();
  nb::object param = tv::get_attr(self, n.name);
  nb::dict extra;
  extra["param"] = param;
  // Logged before the read, so that a read that hangs or fails is still
  // preceded by a record naming the parameter (never the secret).
  tv::module_global("logger").attr("debug")("UrlstampAuthProvider: resolving secret",
                                            nb::arg("extra") = extra);
  nb::object provider = tv::get_attr(self, n.secret_provider);
  nb::object secret_key = tv::get_attr(self, n.secret_key);
  nb::object key = tv::steal_or_throw(PyObject_CallMethodOneArg(provider.ptr(), n.get_secret,
                                                                secret_key.ptr()));
  // Kept exactly as the provider returned it: stripping or encoding a key
  // would send a different credential from the one stored.
  nb::dict cached;
  cached[param] = key;
  tv::set_attr(self, n.cached, cached);
  return cached;
}

tv::Async<> get_query_params(nb::object self) {
  nb::object cached = tv::get_attr(self, names().cached);
  if (cached.is_none()) cached = resolve(self);
  // A copy for every caller: a caller that edits its map cannot change
  // what later requests send.
  if (PyDict_CheckExact(cached.ptr())) co_return tv::steal_or_throw(PyDict_Copy(cached.ptr()));
  co_return tv::steal_or_throw(
      PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), cached.ptr()));
}

tv::Async<void> refresh(nb::object self) {
  tv::set_attr(self, names().cached, nb::none());
  co_return;
}

}  // namespace

NB_MODULE(urlstamp, m) {
  tv::init_module(m);
  names();
  m.doc() = "Auth provider that sends an API key as a query parameter.";

  m.attr("AuthProvider") = nb::module_::import_("tolvane_runtime.auth.base").attr("AuthProvider");
  m.attr("SecretProvider") = nb::module_::import_("tolvane_runtime.secrets").attr("SecretProvider");
  m.attr("logger") = nb::module_::import_("logging").attr("getLogger")("runtime.auth.urlstamp");

  nb::dict ns;
  ns["__doc__"] =
      "Authenticates REST requests with an API key sent as a query parameter.\n\n"
      "The key is the secret named `secret_key`, read through the secret provider at the "
      "first get_query_params() and held in memory, unmodified, until refresh(). No header "
      "is added. get_client_credentials() is AuthProvider's.";
  ns["__init__"] = tv::method(
      "__init__", &init_provider,
      "(self, *, secret_provider: SecretProvider, secret_key: str, name: str) -> None",
      "Remember where the key lives and which query parameter carries it.\n\n"
      "`secret_key` names the secret that holds the API key; `name` is the query "
      "parameter, used exactly as given. No secret is read here.");
  ns["get_headers"] = tv::async_method(
      "get_headers", &get_headers, "(self) -> dict[str, str]",
      "A new empty map on every call; never reads the secret.");
  ns["get_query_params"] = tv::async_method(
      "get_query_params", &get_query_params, "(self) -> dict[str, str]",
      "A new one-entry map from the parameter name to the API key.\n\n"
      "The first call (and the first after refresh()) logs a debug record naming the "
      "parameter, then reads the key through the secret provider, without suspending. "
      "Whatever the read raises (SecretNotFoundError, SecretProviderError, ...) propagates "
      "unchanged and nothing is cached, so the next call reads again.");
  ns["refresh"] = tv::async_method(
      "refresh", &refresh, "(self) -> None",
      "Forget the cached key, so that the next get_query_params() reads the secret again "
      "and picks up a rotated key.");
  m.attr("UrlstampAuthProvider") =
      tv::make_class("UrlstampAuthProvider", nb::make_tuple(m.attr("AuthProvider")), ns);
}
