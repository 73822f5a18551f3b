// Tenant and configuration selection of one MCP server process.
//
// The overlay keeps no answer of its collaborators: the pin lock, the
// allowlist, the store look-ups and the per-request resolver are asked anew
// at every call, so a changed environment or store takes effect at once.
// It takes no lock; each write replaces one whole attribute.
#include <tv/core.hpp>

namespace tv::seatwatch {

namespace {

// Interned attribute names; they live as long as the process.
struct Names {
  // The first seven are instance attributes, the next four are methods called through the
  // instance. define_module fills the struct by position, so a field added or moved here has to
  // move in that initialiser too.
  PyObject* store_has_tenant;
  PyObject* config_coverage;
  PyObject* pin_locked;
  PyObject* allowed_tenants;
  PyObject* env_pin;
  PyObject* selected_tenant_id;
  PyObject* selected_config_name;
  PyObject* assert_switch_allowed;
  PyObject* assert_tenant_allowed;
  PyObject* clear_config_if_missing;
  PyObject* effective_tenant_id;
  PyObject* pinned_kwnames;  // ("request_tenant_id", "resolve_from_request")
};

// Filled by define_module before the class is built. The property getters and the setters copy
// their pointer from here when they are created, so a later change would not reach them.
Names names;

// Calls the collaborator stored in the instance attribute `name`.
template <typename... Args>
nb::object call_attr(nb::handle self, PyObject* name, Args... args) {
  // Holding a reference keeps the callable alive even if the call replaces the attribute. A
  // function stored on the instance is not bound, so it receives args without self.
  nb::object fn = get_attr(self, name);
  // Slot 0 is spare room: the offset flag lets the callee overwrite argv[-1] during the call, for
  // example to put a bound method's self there without copying the arguments. It also keeps the
  // array non-empty when there are no args, as for pin_locked.
  PyObject* argv[] = {nullptr, args.ptr()...};
  return steal_or_throw(PyObject_Vectorcall(fn.ptr(), argv + 1,
                                            sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                            nullptr));
}

// self.<name>(*args): dispatched through the instance like a Python method
// call, so that whatever the instance holds under that name is what runs.
template <typename... Args>
nb::object call_method(nb::handle self, PyObject* name, Args... args) {
  // The count passed below includes self, so a call with one tenant id passes 2. No spare slot is
  // needed here: for a method call the offset flag allows argv[0] itself to be changed for a
  // while.
  PyObject* argv[] = {self.ptr(), args.ptr()...};
  return steal_or_throw(PyObject_VectorcallMethod(
      name, argv, (1 + sizeof...(Args)) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// Refusals use ValueError because effective_tenant_id and pinned_tenant_id_or_none catch exactly
// that type and let others through.
[[noreturn]] void value_error(nb::handle message) { raise(PyExc_ValueError, message); }

// --- module functions ----------------------------------------------------------

bool pin_locked_from_env() {
  // The default for an unset variable is not among the accepted words, so the lock is off unless
  // it is asked for.
  return env_flag("TV_MCP_TENANT_PIN_LOCKED", "false", {"1", "true", "yes", "on"});
}

// None and an empty set mean different things to the callers. An unset or blank variable gives
// None, no restriction; "a, b,,a" gives {"a", "b"}; a lone "," is not blank but has no ids, so it
// gives an empty set, which admits no tenant.
nb::object allowed_tenants_from_env() {
  nb::object raw = getenv("TV_MCP_ALLOWED_TENANTS");
  if (raw.is_none()) return nb::none();
  nb::object value = strip(raw);
  if (PyUnicode_GET_LENGTH(value.ptr()) == 0) return nb::none();
  nb::object parts = steal_or_throw(PyUnicode_Split(value.ptr(), nb::str(",").ptr(), -1));
  nb::object ids = steal_or_throw(PySet_New(nullptr));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(parts.ptr()); ++i) {
    nb::object id = strip(PyList_GET_ITEM(parts.ptr(), i));
    // Doubled or trailing commas leave empty pieces; skipping them keeps the empty string from
    // becoming an admitted id.
    if (PyUnicode_GET_LENGTH(id.ptr()) == 0) continue;
    if (PySet_Add(ids.ptr(), id.ptr()) < 0) throw_error_already_set();
  }
  return steal_or_throw(PyFrozenSet_New(ids.ptr()));
}

// --- SeatwatchOverlay ----------------------------------------------------------

void init_overlay(nb::handle self, nb::handle store_has_tenant, nb::handle config_coverage,
                  nb::handle pin_locked, nb::handle allowed_tenants) {
  set_attr(self, names.store_has_tenant, store_has_tenant);
  set_attr(self, names.config_coverage, config_coverage);
  set_attr(self, names.pin_locked, pin_locked);
  set_attr(self, names.allowed_tenants, allowed_tenants);
  // The public names are read-only properties, so the state lives under underscored names. Setting
  // all three to None here lets later reads find an attribute instead of raising AttributeError.
  set_attr(self, names.env_pin, nb::none());
  set_attr(self, names.selected_tenant_id, nb::none());
  set_attr(self, names.selected_config_name, nb::none());
}

void assert_switch_allowed(nb::handle self) {
  // The collaborator may return any object; its truth value decides. The message is fetched from
  // the module at the moment of raising.
  if (truthy(call_attr(self, names.pin_locked))) {
    value_error(module_global("PIN_LOCKED_MESSAGE"));
  }
}

void assert_tenant_allowed(nb::handle self, nb::handle tenant_id) {
  // The store is asked first: a tenant it does not know is reported as
  // unknown whatever the allowlist says, and the allowlist is not read.
  if (!truthy(call_attr(self, names.store_has_tenant, tenant_id))) {
    value_error(format("Unknown tenant %R. Call tv_list_tenants, then tv_select_tenant.",
                       tenant_id.ptr()));
  }
  nb::object allowed = call_attr(self, names.allowed_tenants);
  // Tests for None and not for truth: an empty allowlist must go on to the membership test and
  // refuse.
  if (allowed.is_none()) return;
  if (!contains(allowed, tenant_id)) {
    value_error(format("Tenant %R is not allowed on this MCP server.", tenant_id.ptr()));
  }
}

nb::object filter_allowed_tenants(nb::handle self, nb::handle tenant_ids) {
  // Asked once for the whole pass, so that all ids are judged by the same answer.
  nb::object allowed = call_attr(self, names.allowed_tenants);
  // Unrestricted: the caller gets its own list back, not a copy.
  if (allowed.is_none()) return nb::borrow(tenant_ids);
  // Order and duplicates of the input survive: with the allowlist {"a", "c"}, the ids ["c", "b",
  // "a", "c"] give ["c", "a", "c"].
  nb::object out = steal_or_throw(PyList_New(0));
  nb::object iter = steal_or_throw(PyObject_GetIter(tenant_ids.ptr()));
  while (PyObject* raw = PyIter_Next(iter.ptr())) {
    nb::object id = nb::steal(raw);
    if (contains(allowed, id) && PyList_Append(out.ptr(), id.ptr()) < 0) {
      throw_error_already_set();
    }
  }
  // PyIter_Next returns null both at the end and on failure. Without this test an iterator that
  // raises midway would pass for a shorter list, with the error still pending.
  if (PyErr_Occurred()) throw_error_already_set();
  return out;
}

void clear_config_if_missing(nb::handle self, nb::handle tenant_id) {
  nb::object name = get_attr(self, names.selected_config_name);
  // With nothing selected there is nothing to drop, and config_coverage is not asked.
  if (!truthy(name)) return;
  std::vector<nb::object> coverage =
      unpack(call_attr(self, names.config_coverage, tenant_id, name), 2);
  // One connector holding the name is enough to keep it: (["x"], ["y"]) leaves the selection
  // alone, while ([], ["x", "y"]) clears it.
  if (!truthy(coverage[0])) set_attr(self, names.selected_config_name, nb::none());
}

void select_tenant(nb::handle self, nb::handle tenant_id) {
  // The lock is tested before the tenant, so a locked process never tells
  // which tenants exist.
  call_method(self, names.assert_switch_allowed);
  call_method(self, names.assert_tenant_allowed, tenant_id);
  // Reached after both checks have passed, so a refused switch leaves the previous tenant and
  // configuration as they were.
  set_attr(self, names.selected_tenant_id, tenant_id);
  // The configuration survives the switch if the new tenant has a connector holding it. The tenant
  // is already stored here, so an error raised by config_coverage propagates with the new tenant
  // selected.
  call_method(self, names.clear_config_if_missing, tenant_id);
}

// Changes the configuration alone: tenant_id serves to ask for the coverage and is not stored, so
// it need not be the selected tenant.
nb::object select_config(nb::handle self, nb::handle tenant_id, nb::handle config_name) {
  std::vector<nb::object> coverage =
      unpack(call_attr(self, names.config_coverage, tenant_id, config_name), 2);
  // An empty first list means that no connector holds the name. Raising before the write keeps the
  // earlier selection.
  if (!truthy(coverage[0])) {
    value_error(format("Unknown config %R for tenant %R.", config_name.ptr(), tenant_id.ptr()));
  }
  set_attr(self, names.selected_config_name, config_name);
  return nb::make_tuple(coverage[0], coverage[1]);
}

nb::object effective_tenant_id(nb::handle self, nb::handle tenant_arg,
                               nb::handle request_tenant_id, nb::handle resolve_from_request) {
  // An explicit tenant argument is a switch and is checked as one.
  if (truthy(tenant_arg)) {
    // Both checks go through the instance, so a subclass override applies here as it does in
    // select_tenant. The argument is returned without being stored, so it counts for this call and
    // leaves the shared selection untouched.
    call_method(self, names.assert_switch_allowed);
    call_method(self, names.assert_tenant_allowed, tenant_arg);
    return nb::borrow(tenant_arg);
  }
  // A live per-request tenant outranks the shared selection, so that one
  // HTTP client's selection cannot shadow another client's own tenant.
  if (truthy(request_tenant_id)) return nb::borrow(request_tenant_id);
  // An empty string counts as no selection, like None, and leads on to the resolver.
  nb::object selected = get_attr(self, names.selected_tenant_id);
  if (truthy(selected)) return selected;

  // Stays empty unless the resolver raises ValueError. The exception object is kept beyond its
  // catch block because the final error below needs it.
  nb::object resolver_error;
  try {
    return steal_or_throw(PyObject_CallNoArgs(resolve_from_request.ptr()));
  } catch (nb::python_error& e) {
    // ValueError is read as "the request names no tenant". Any other exception is a real failure
    // and must not be covered up by the default tenant.
    if (!error_matches(e, PyExc_ValueError)) throw;
    resolver_error = nb::borrow(e.value());
  }

  nb::object default_tenant = module_global("DEFAULT_TENANT");
  // assert_tenant_allowed asks the store again, but testing first lets a store without the default
  // tenant reach the final error without raising and catching one on the way.
  if (truthy(call_attr(self, names.store_has_tenant, default_tenant))) {
    try {
      call_method(self, names.assert_tenant_allowed, default_tenant);
      return default_tenant;
    } catch (nb::python_error& e) {
      // A default tenant refused by the allowlist is treated like a missing one: its own message
      // is dropped and the general one below is raised.
      if (!error_matches(e, PyExc_ValueError)) throw;
    }
  }
  // Every successful path has returned by now and the resolver has raised, so resolver_error is
  // set. It is handed over so that the reason for the failed resolution is not lost.
  raise_in_handler(new_error(PyExc_ValueError, module_global("MISSING_TENANT_SELECT_MESSAGE")),
                   resolver_error);
}

nb::object pinned_tenant_id_or_none(nb::handle self, nb::handle request_tenant_id,
                                    nb::handle resolve_from_request) {
  // No tenant argument: the pin lock is never consulted here.
  PyObject* argv[] = {self.ptr(), request_tenant_id.ptr(), resolve_from_request.ptr()};
  try {
    // Self is the one positional argument, hence the count of 1. The two values after it are
    // matched to pinned_kwnames by position, so the array and that tuple must keep the same order.
    return steal_or_throw(PyObject_VectorcallMethod(names.effective_tenant_id, argv,
                                                    1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                    names.pinned_kwnames));
  } catch (nb::python_error& e) {
    // Turns "no tenant applies" into None. Errors of other types, such as a store failure, still
    // reach the caller.
    if (!error_matches(e, PyExc_ValueError)) throw;
    return nb::none();
  }
}

nb::object effective_config_name(nb::handle self, nb::handle config_arg) {
  // The tool argument is the only per-request channel for a configuration,
  // so it outranks the process-wide selection outright.
  nb::object resolve_config_name = module_global("resolve_config_name");
  // An empty argument counts as not given. With no selection either, the name is None and is still
  // passed on, so resolve_config_name decides what an absent name means.
  nb::object name = truthy(config_arg) ? nb::borrow(config_arg)
                                       : get_attr(self, names.selected_config_name);
  return steal_or_throw(PyObject_CallOneArg(resolve_config_name.ptr(), name.ptr()));
}

nb::object read_only(const char* name, PyObject* attr, const char* doc) {
  // The lambda copies the pointer and not the field of `names`, so the names must be interned
  // before this runs.
  nb::object getter = method(
      name, [attr](nb::handle self) { return get_attr(self, attr); }, "(self) -> str | None", doc);
  // With None as the property's setter, plain assignment raises AttributeError; changes go through
  // the set_ methods or the select_ methods.
  return nb::module_::import_("builtins").attr("property")(getter, nb::none(), nb::none(), doc);
}

nb::object setter(const char* name, PyObject* attr, const char* signature, const char* doc) {
  // Stores the value as given. Setting a tenant this way does not run clear_config_if_missing, so
  // a selected configuration stays even if the new tenant lacks it.
  return method(
      name, [attr](nb::handle self, nb::handle value) { set_attr(self, attr, value); },
      signature, doc);
}

void define_overlay(nb::module_& m) {
  nb::dict ns;
  ns["__doc__"] =
      "The tenant and configuration selection of one MCP server process.\n\n"
      "Resolves the tenant and configuration name of each tool call from the call's "
      "arguments, the per-request tenant, the process's selection and the default "
      "tenant, and guards switches with the pin lock and the tenant allowlist.";
  // The signature names two module functions as defaults; define_module registers both before it
  // builds this class.
  ns["__init__"] = method(
      "__init__", &init_overlay,
      "(self, *, store_has_tenant: StoreHasTenant, config_coverage: ConfigCoverage, "
      "pin_locked: Callable[[], bool] = pin_locked_from_env, "
      "allowed_tenants: Callable[[], frozenset[str] | None] = allowed_tenants_from_env) -> None",
      "An overlay with nothing selected.\n\n"
      "The callables are asked anew at each use, never at construction: "
      "`store_has_tenant(tenant_id)`, `config_coverage(tenant_id, config_name)` returning "
      "(connectors holding the name, connectors not holding it), `pin_locked()` and "
      "`allowed_tenants()`.");
  ns["env_pin"] = read_only("env_pin", names.env_pin, "The process's stdio tenant pin, or None.");
  ns["selected_tenant_id"] = read_only("selected_tenant_id", names.selected_tenant_id,
                                       "The selected tenant id, or None.");
  ns["selected_config_name"] = read_only("selected_config_name", names.selected_config_name,
                                         "The selected configuration name, or None.");
  // Unchecked setters for trusted in-process embedders; None clears.
  ns["set_env_pin"] = setter("set_env_pin", names.env_pin, "(self, tenant_id: str | None) -> None",
                             "Set the stdio tenant pin, unchecked; None clears it.");
  ns["set_selected_tenant"] =
      setter("set_selected_tenant", names.selected_tenant_id,
             "(self, tenant_id: str | None) -> None",
             "Set the selected tenant, unchecked (for trusted embedders); None clears it.");
  ns["set_selected_config"] =
      setter("set_selected_config", names.selected_config_name,
             "(self, config_name: str | None) -> None",
             "Set the selected configuration, unchecked (for trusted embedders); None clears it.");
  // This key and those of the other methods called through the instance must equal the strings
  // interned in define_module. If just one side is renamed, the call fails with AttributeError at
  // run time.
  ns["assert_switch_allowed"] = method(
      "assert_switch_allowed", &assert_switch_allowed, "(self) -> None",
      "Raise ValueError (PIN_LOCKED_MESSAGE) while the pin lock forbids tenant switches.");
  ns["assert_tenant_allowed"] = method(
      "assert_tenant_allowed", &assert_tenant_allowed, "(self, tenant_id: str) -> None",
      "Raise ValueError unless the store knows the tenant and the allowlist admits it.");
  ns["filter_allowed_tenants"] = method(
      "filter_allowed_tenants", &filter_allowed_tenants,
      "(self, tenant_ids: Iterable[str]) -> list[str]",
      "The ids the allowlist admits, in their order (all of them when unrestricted).");
  ns["select_tenant"] = method(
      "select_tenant", &select_tenant, "(self, tenant_id: str) -> None",
      "Select a tenant for the process after the switch and tenant checks; clears the "
      "selected configuration. Raises ValueError when refused.");
  ns["select_config"] = method(
      "select_config", &select_config,
      "(self, tenant_id: str, config_name: str) -> tuple[list[str], list[str]]",
      "Select a configuration name for the process and return the coverage answer: the "
      "tenant's connectors that hold it, then those that do not. Raises ValueError when no "
      "connector of the tenant holds it.");
  ns["clear_config_if_missing"] = method(
      "clear_config_if_missing", &clear_config_if_missing, "(self, tenant_id: str) -> None",
      "Drop the selected configuration when the tenant no longer holds it.");
  ns["effective_tenant_id"] = method(
      "effective_tenant_id", &effective_tenant_id,
      "(self, *, tenant_arg: str | None = None, request_tenant_id: str | None = None, "
      "resolve_from_request: Callable[[], str]) -> str",
      "The tenant of a tool call: the tool's argument (checked as a switch), the "
      "per-request tenant, the process's selection, the resolver, then the default "
      "tenant.\n\n"
      "The tool's argument meets the pin lock and the allowlist, and the default tenant "
      "the allowlist; the per-request tenant and the resolver's answer (an empty one "
      "included) are returned as given. The resolver is asked only when no argument, "
      "per-request tenant or selection applies; its ValueError leads on to the default "
      "tenant. Raises ValueError (MISSING_TENANT_SELECT_MESSAGE) when none applies.");
  ns["pinned_tenant_id_or_none"] = method(
      "pinned_tenant_id_or_none", &pinned_tenant_id_or_none,
      "(self, *, request_tenant_id: str | None = None, "
      "resolve_from_request: Callable[[], str]) -> str | None",
      "effective_tenant_id without a tool argument, or None where it raises ValueError.");
  ns["effective_config_name"] = method(
      "effective_config_name", &effective_config_name,
      "(self, *, config_arg: str | None = None) -> str | None",
      "The configuration name of a tool call: the tool's argument, else the selection, "
      "passed through the host's resolve_config_name.");
  // Built from the finished namespace, so every entry has to be in `ns` by this point.
  m.attr("SeatwatchOverlay") = make_class("SeatwatchOverlay", nb::make_tuple(), ns);
}

// Builds the aliases Callable[[str], bool] and Callable[[str, str], tuple[list[str], list[str]]]
// as Python objects, which the constructor's signature refers to by name.
void define_types(nb::module_& m) {
  nb::object callable = nb::module_::import_("collections.abc").attr("Callable");
  nb::handle str_type = reinterpret_cast<PyObject*>(&PyUnicode_Type);
  nb::handle bool_type = reinterpret_cast<PyObject*>(&PyBool_Type);
  nb::object list_of_str = nb::borrow(reinterpret_cast<PyObject*>(&PyList_Type))[str_type];
  // Subscripting with a tuple of two gives tuple[list[str], list[str]], the pair that the coverage
  // callers unpack.
  nb::object pair = nb::borrow(reinterpret_cast<PyObject*>(&PyTuple_Type))[nb::make_tuple(
      list_of_str, list_of_str)];
  // Callable takes its parameter types as a list, so even a single parameter needs one.
  nb::list one_id;
  one_id.append(str_type);
  nb::list two_ids;
  two_ids.append(str_type);
  two_ids.append(str_type);
  m.attr("StoreHasTenant") = callable[nb::make_tuple(one_id, bool_type)];
  m.attr("ConfigCoverage") = callable[nb::make_tuple(two_ids, pair)];
}

}  // namespace

void define_module(nb::module_& m) {
  // Positional, in the order of the struct's fields. The last slot starts as null because it holds
  // a tuple, made in the next statement, and not an interned string.
  names = Names{intern("_store_has_tenant"),
                intern("_config_coverage"),
                intern("_pin_locked"),
                intern("_allowed_tenants"),
                intern("_env_pin"),
                intern("_selected_tenant_id"),
                intern("_selected_config_name"),
                intern("assert_switch_allowed"),
                intern("assert_tenant_allowed"),
                intern("clear_config_if_missing"),
                intern("effective_tenant_id"),
                nullptr};
  // release() gives up the reference without dropping it. Otherwise the temporary tuple would be
  // freed at the end of the statement and the stored pointer would dangle.
  names.pinned_kwnames =
      nb::make_tuple("request_tenant_id", "resolve_from_request").release().ptr();

  // Bound once here and looked up in the module's dict at call time, so
  // that patching the module attribute takes effect.
  m.attr("DEFAULT_TENANT") =
      nb::module_::import_("tolvane_runtime.settlebook").attr("DEFAULT_TENANT");
  m.attr("resolve_config_name") =
      nb::module_::import_("tolvane_runtime.identity").attr("resolve_config_name");

  // Both messages are read from the module when an error is raised, so replacing the attribute
  // changes the text of later errors.
  m.attr("MISSING_TENANT_SELECT_MESSAGE") =
      "No tenant is pinned. Call tv_list_tenants, then tv_select_tenant with a tenant_id "
      "from that list.";
  m.attr("PIN_LOCKED_MESSAGE") =
      "Tenant switch is disabled (TV_MCP_TENANT_PIN_LOCKED). Use TV_TENANT_ID (stdio) or "
      "X-Tenant-ID (HTTP) to pin the tenant.";
  define_types(m);

  def(m, "pin_locked_from_env", &pin_locked_from_env, "() -> bool",
      "True when TV_MCP_TENANT_PIN_LOCKED forbids tenant switches; read at every call.");
  def(m, "allowed_tenants_from_env", &allowed_tenants_from_env, "() -> frozenset[str] | None",
      "The tenant allowlist from TV_MCP_ALLOWED_TENANTS as a frozenset, or None when "
      "unrestricted; read at every call.");
  // Comes last because the class relies on the interned names, the type aliases and the two
  // default functions set up above.
  define_overlay(m);
}

}  // namespace tv::seatwatch

NB_MODULE(seatwatch, m) {
  tv::init_module(m);
  m.doc() = "Tenant and configuration selection overlay of one MCP server process.";
  tv::seatwatch::define_module(m);
}
