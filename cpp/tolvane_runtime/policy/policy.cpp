// Pre-execution policy hooks: the context of an action about to run, the
// hook interface, its refusal error, and the hook that treats "configured"
// as "entitled".
#include <tv/core.hpp>

namespace {

namespace nb = nanobind;

// The literal rather than settlebook's constant: this module imports no
// other part of the library.
constexpr const char* kDefaultTenant = "__default__";

// Owned reference to the PolicyDenied class, null until module initialisation fills it;
// tenant_config_check raises through it without a module look-up, so rebinding the module's
// attribute does not change what is raised.
PyObject* g_denied = nullptr;

// Evaluates `type | None` with the interpreter's own operator, so the annotation is a real union
// object rather than a string; an error from the operator is thrown.
nb::object union_with_none(nb::handle type) {
  return tv::steal_or_throw(PyNumber_Or(type.ptr(), Py_None));
}

nb::object make_policy_context() {
  nb::module_ builtins = nb::module_::import_("builtins");
  nb::object str_t = builtins.attr("str");
  nb::object mapping_t = nb::module_::import_("collections.abc").attr("Mapping");
  nb::object field = nb::module_::import_("dataclasses").attr("field");
  nb::list fields;
  fields.append(nb::make_tuple("connector_id", str_t));
  fields.append(nb::make_tuple("action", str_t));
  fields.append(nb::make_tuple("input_payload", mapping_t));
  // Fields with a default have to come after those without one, as dataclasses reject the opposite
  // order. The None default lets a caller leave out the principal, and likewise the two fields
  // below.
  fields.append(nb::make_tuple("principal", union_with_none(str_t), field(tv::arg("default") = nb::none())));
  fields.append(nb::make_tuple("tenant_id", union_with_none(str_t), field(tv::arg("default") = nb::none())));
  fields.append(nb::make_tuple("scopes", union_with_none(builtins.attr("tuple")),
                               field(tv::arg("default") = nb::none())));
  nb::object cls = tv::make_dataclass("PolicyContext", fields, nb::dict());
  cls.attr("__doc__") = "What a policy hook is told about one action before it runs.";
  return cls;
}

nb::object make_policy_hook() {
  nb::module_ abc = nb::module_::import_("abc");
  nb::dict ns;
  ns["__doc__"] =
      "A check that runs before a connector action and may refuse it by raising PolicyDenied.";
  // The abstract mark works together with the ABC base below: a subclass that does not override
  // `check` cannot be instantiated. This body therefore runs only when called explicitly, for
  // instance through super(), and then raises NotImplementedError.
  ns["check"] = abc.attr("abstractmethod")(tv::method(
      "check",
      [](nb::handle, nb::handle) -> nb::object {
        PyErr_SetNone(PyExc_NotImplementedError);
        tv::throw_error_already_set();
      },
      "(self, context: PolicyContext) -> None",
      "Raise PolicyDenied to refuse the action; return to allow it."));
  return tv::make_class("PolicyHook", nb::make_tuple(abc.attr("ABC")), ns);
}

void tenant_config_init(nb::handle self, nb::handle store) { self.attr("_store") = store; }

void tenant_config_check(nb::handle self, nb::handle context) {
  nb::object tenant = context.attr("tenant_id");
  // Truthiness decides, not a comparison with None, so an empty tenant id also falls back to the
  // default. A negative result means the truth test itself raised, and that error is passed on.
  const int named = PyObject_IsTrue(tenant.ptr());
  if (named < 0) tv::throw_error_already_set();
  // With tenant_id None and connector "slack", the store is asked has_config("__default__",
  // "slack"), and a refusal names `__default__` too.
  if (!named) tenant = nb::str(kDefaultTenant);
  nb::object connector = context.attr("connector_id");
  // The store is asked afresh at every check, with no result kept here. An exception it raises
  // leaves as it is, not as PolicyDenied.
  nb::object allowed = self.attr("_store").attr("has_config")(tenant, connector);
  int ok = PyObject_IsTrue(allowed.ptr());
  if (ok < 0) tv::throw_error_already_set();
  if (ok) return;
  // The ids go in as they are, between plain quotes.
  tv::raise(g_denied, tv::format("no config for tenant '%S' / connector '%S'", tenant.ptr(),
                                 connector.ptr()));
}

nb::object make_tenant_config_hook(nb::handle policy_hook) {
  nb::dict ns;
  ns["__doc__"] =
      "Refuses an action unless the store holds a configuration of the connector for the "
      "tenant (the default tenant when the context names none).";
  ns["__init__"] = tv::method("__init__", &tenant_config_init, "(self, store: Any) -> None",
                              "A hook that asks `store.has_config(tenant_id, connector_id)`.");
  ns["check"] = tv::method(
      "check", &tenant_config_check, "(self, context: PolicyContext) -> None",
      "Raise PolicyDenied unless the store holds a configuration of the context's "
      "connector for its tenant (the default tenant when it names none).");
  return tv::make_class("TenantConfigHook", nb::make_tuple(policy_hook), ns);
}

}  // namespace

NB_MODULE(policy, m) {
  tv::init_module(m);
  m.doc() = "Pre-execution policy hooks of connector actions.";
  m.attr("PolicyContext") = make_policy_context();
  nb::object denied = tv::make_exception("PolicyDenied", nb::handle(PyExc_Exception),
                                         "Raised when a policy hook denies execution.");
  m.attr("PolicyDenied") = denied;
  // The module attribute holds its own reference; this one passes to the global, which keeps the
  // class alive for later raises.
  g_denied = denied.release().ptr();
  // Built before the tenant hook, which takes this class as its base.
  nb::object hook = make_policy_hook();
  m.attr("PolicyHook") = hook;
  m.attr("TenantConfigHook") = make_tenant_config_hook(hook);
}
