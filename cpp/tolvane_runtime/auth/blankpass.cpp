// BlankpassProvider: the auth provider that supplies no credentials. The host
// hands it to every connector whose configuration has no auth block, so that
// connectors always receive a provider and never have to test for None.
#include <tv/async.hpp>

namespace {

namespace nb = nanobind;

// Stateless on purpose: one instance may be shared by any number of tasks.
tv::Async<> get_headers(nb::object) { co_return nb::dict(); }

tv::Async<> get_client_credentials(nb::object) { co_return nb::none(); }

}  // namespace

NB_MODULE(blankpass, m) {
  tv::init_module(m);
  m.doc() = "The no-op auth provider: no headers, no query parameters, no credentials.";

  nb::object base = nb::module_::import_("tolvane_runtime.auth.base").attr("AuthProvider");
  m.attr("AuthProvider") = base;

  nb::dict ns;
  ns["__doc__"] =
      "An auth provider that supplies no credentials (the null object of AuthProvider).\n\n"
      "Given to connectors whose configuration has no auth block, to connectors that "
      "authenticate inside their own SDK client, and to endpoints that need no "
      "credentials. It holds no state, reads no secret, file or environment variable, "
      "and never fails. get_query_params() and refresh() are AuthProvider's: an empty map "
      "and nothing to drop.";
  ns["get_headers"] = tv::async_method(
      "get_headers", &get_headers, "(self) -> dict[str, str]",
      "A new empty map on every call: this provider adds no header.");
  ns["get_client_credentials"] = tv::async_method(
      "get_client_credentials", &get_client_credentials, "(self) -> None",
      "None: there are no credentials to hand to an SDK client.");
  m.attr("BlankpassProvider") = tv::make_class("BlankpassProvider", nb::make_tuple(base), ns);
}
