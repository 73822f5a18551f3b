// The tenant secrets mirror: every named configuration's secrets, kept per
// tenant and connector, and pushed into the host's secrets overlay.
//
// The mirror is looked up in the module's dict at every use, since a load of
// the tenants file replaces it whole. Every read and write of it happens
// under the module lock, which is always taken before the overlay's own.
#include "ledgerhold.hpp"

namespace tv::ledgerhold {

namespace {

nb::object mirror() { return module_global("_nested_secrets_mirror"); }

struct ModuleLock {
  ModuleLock() : guard(module_global("_lock")) {}
  LockGuard guard;
};

// The level under `key`, or a new empty dict (not stored) when it is
// missing or empty.
nb::object level_or_empty(nb::handle map, nb::handle key) {
  nb::object level = mapping_get(map, key);
  if (level.is_none() || !truthy(level)) return nb::dict();
  return level;
}

// map.setdefault(key, {}) for the mirror's nested levels.
nb::object level_for_write(nb::handle map, nb::handle key) {
  nb::object level = mapping_get(map, key);
  if (level.is_none()) {
    level = nb::dict();
    if (PyObject_SetItem(map.ptr(), key.ptr(), level.ptr()) < 0) throw_error_already_set();
  }
  return level;
}

// Removes `key` from `map` when it is there and its value is empty.
void drop_if_empty(nb::handle map, nb::handle key) {
  nb::object value = mapping_get(map, key);
  if (!value.is_none() && !truthy(value)) {
    if (PyObject_DelItem(map.ptr(), key.ptr()) < 0) throw_error_already_set();
  }
}

nb::object sorted_keys(nb::handle map) {
  nb::object keys = steal_or_throw(PySequence_List(map.ptr()));
  if (PyList_Sort(keys.ptr()) < 0) throw_error_already_set();
  return keys;
}

// None counts as the empty text; the name is trimmed as the interpreter trims.
nb::object trimmed_name(nb::handle config_name) {
  if (config_name.is_none()) return nb::str("");
  return strip(config_name);
}

bool is_empty_text(nb::handle s) {
  return PyUnicode_Check(s.ptr()) && PyUnicode_GET_LENGTH(s.ptr()) == 0;
}

nb::object scoped_key(nb::handle tenant_id, nb::handle connector_id, nb::handle logical_key,
                      nb::handle config_name) {
  static PyObject* kwnames = nb::make_tuple("config_name").release().ptr();
  nb::object fn = module_global("tenant_scoped_secret_key");
  PyObject* argv[] = {tenant_id.ptr(), connector_id.ptr(), logical_key.ptr(), config_name.ptr()};
  return steal_or_throw(PyObject_Vectorcall(fn.ptr(), argv, 3, kwnames));
}

nb::object overlay() { return module_global("OverlaySecretProvider").attr("instance")(); }

nb::object logical_keys_for(nb::handle overlay, nb::handle tenant_id, nb::handle connector_id,
                            nb::handle config_name) {
  return overlay.attr("logical_keys_for")(tenant_id, connector_id,
                                          nb::arg("config_name") = config_name);
}

// Removes from `copy` the overlay entries of the given logical keys of one
// configuration; keys the copy lacks are skipped.
void drop_overlay_keys(nb::handle copy, nb::handle logical_keys, nb::handle tenant_id,
                       nb::handle connector_id, nb::handle config_name) {
  for (nb::handle logical_key : logical_keys) {
    nb::object key = scoped_key(tenant_id, connector_id, logical_key, config_name);
    copy.attr("pop")(key, nb::none());
  }
}

nb::object key_union(nb::handle stored, nb::handle reported) {
  nb::object keys = steal_or_throw(PySet_New(stored.ptr()));
  nb::object more = steal_or_throw(PyObject_GetIter(reported.ptr()));
  while (PyObject* raw = PyIter_Next(more.ptr())) {
    nb::object k = nb::steal(raw);
    if (PySet_Add(keys.ptr(), k.ptr()) < 0) throw_error_already_set();
  }
  if (PyErr_Occurred()) throw_error_already_set();
  return keys;
}

// --- operations ------------------------------------------------------------------

nb::object existing_logical_secrets(nb::handle tenant_id, nb::handle connector_id,
                                    nb::handle config_name) {
  ModuleLock lock;
  nb::object tenant = level_or_empty(mirror(), tenant_id);
  nb::object connector = level_or_empty(tenant, connector_id);
  nb::object config = level_or_empty(connector, config_name);
  return steal_or_throw(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type),
                                            config.ptr()));
}

// The submitted entries that count: keys and values present and not blank,
// keys trimmed, values as submitted. A later duplicate of a trimmed key keeps
// the place of the first.
nb::object incoming_from(nb::handle logical_secrets) {
  nb::dict incoming;
  for_each_item(logical_secrets, [&](nb::handle key, nb::handle value) {
    if (key.is_none() || value.is_none()) return;
    nb::object key_text = strip(text_of(key));
    if (is_empty_text(key_text)) return;
    nb::object value_text = text_of(value);
    if (is_blank(value_text)) return;
    incoming[key_text] = value_text;
  });
  return incoming;
}

// Fills shared values from the host's environment; submitted and stored
// values always win.
void fill_from_environment(nb::handle connector_id, nb::handle incoming, nb::handle stored) {
  nb::object pairs = mapping_get(module_global("SHARED_ENV_BY_CONNECTOR"), connector_id);
  if (pairs.is_none()) return;
  for (nb::handle pair : pairs) {
    std::vector<nb::object> parts = unpack(pair, 2);
    nb::handle variable = parts[0], logical_key = parts[1];
    if (contains(incoming, logical_key) || contains(stored, logical_key)) continue;
    nb::object value = getenv(variable);
    if (value.is_none()) value = getenv(lower(variable));
    if (value.is_none() || is_blank(value)) continue;
    set_item(incoming, logical_key, strip(value));
  }
}

// Text that UTF-8 cannot encode would stop every later save of the tenants
// file, for every tenant, so it is refused before it is stored. The message
// names what holds it, never a secret value.
void require_storable(const char* what, nb::handle name, nb::handle text) {
  if (!has_lone_surrogate(text)) return;
  raise(PyExc_ValueError,
        format("%s %R holds a lone surrogate, which the tenants file cannot hold", what,
               name.ptr()));
}

void require_storable_entries(nb::handle incoming) {
  for (auto [logical_key, value] : nb::borrow<nb::dict>(incoming)) {
    require_storable("secret", logical_key, logical_key);
    require_storable("secret", logical_key, value);
  }
}

nb::object upsert_tenant_secrets(nb::handle tenant_id, nb::handle connector_id,
                                 nb::handle logical_secrets, nb::handle config_name,
                                 nb::handle auto_shared_env, nb::handle require_varying) {
  nb::object name = trimmed_name(config_name);
  if (is_empty_text(name)) raise(PyExc_ValueError, "config_name is required for tenant secrets");
  module_global("require_declared_secret_shape")(connector_id);
  require_file_key(nb::handle(PyExc_ValueError), "tenant_id", tenant_id);
  require_file_key(nb::handle(PyExc_ValueError), "connector_id", connector_id);
  require_storable("config_name", name, name);
  nb::object overlay_provider = overlay();
  nb::object incoming = incoming_from(logical_secrets);

  ModuleLock lock;
  nb::object stored = module_global("existing_logical_secrets")(tenant_id, connector_id, name);
  if (truthy(auto_shared_env)) fill_from_environment(connector_id, incoming, stored);
  if (truthy(require_varying)) {
    nb::object merged = steal_or_throw(PyDict_Copy(stored.ptr()));
    if (PyDict_Update(merged.ptr(), incoming.ptr()) < 0) throw_error_already_set();
    module_global("validate_required_secrets")(connector_id, merged);
  }
  if (truthy(incoming)) module_global("validate_secret_formats")(connector_id, incoming);
  // After the fill: a variable of the host's environment can hold one too.
  require_storable_entries(incoming);

  nb::dict entries;
  nb::object book = mirror();
  for (auto [logical_key, value] : nb::borrow<nb::dict>(incoming)) {
    entries[scoped_key(tenant_id, connector_id, logical_key, name)] = value;
    nb::object config =
        level_for_write(level_for_write(level_for_write(book, tenant_id), connector_id), name);
    set_item(config, logical_key, value);
  }
  if (PyDict_GET_SIZE(entries.ptr()) > 0) overlay_provider.attr("set_many")(entries);

  nb::object tenant = level_or_empty(book, tenant_id);
  return sorted_keys(level_or_empty(level_or_empty(tenant, connector_id), name));
}

nb::object list_secret_logical_keys(nb::handle tenant_id, nb::handle connector_id,
                                    nb::handle config_name) {
  nb::object name = trimmed_name(config_name);
  if (is_empty_text(name)) return nb::list();
  ModuleLock lock;
  nb::object tenant = level_or_empty(mirror(), tenant_id);
  return sorted_keys(level_or_empty(level_or_empty(tenant, connector_id), name));
}

void clear_config_secrets(nb::handle tenant_id, nb::handle connector_id, nb::handle config_name) {
  nb::object name = trimmed_name(config_name);
  if (is_empty_text(name)) return;
  ModuleLock lock;
  nb::object book = mirror();
  nb::object tenant = level_or_empty(book, tenant_id);
  nb::object connector = level_or_empty(tenant, connector_id);
  nb::object removed = connector.attr("pop")(name, nb::none());
  if (removed.is_none()) removed = nb::dict();
  drop_if_empty(tenant, connector_id);
  drop_if_empty(book, tenant_id);

  // The mirror is already pruned: if the overlay fails now, the secrets are
  // gone from the mirror and the overlay keeps what it had.
  nb::object provider = overlay();
  nb::object copy = provider.attr("export")();
  nb::object keys =
      key_union(removed, logical_keys_for(provider, tenant_id, connector_id, name));
  drop_overlay_keys(copy, keys, tenant_id, connector_id, name);
  provider.attr("replace_all")(copy);
}

void clear_tenant_connector_secrets(nb::handle tenant_id, nb::handle connector_id) {
  ModuleLock lock;
  nb::object book = mirror();
  nb::object tenant = level_or_empty(book, tenant_id);
  nb::object removed = tenant.attr("pop")(connector_id, nb::none());
  if (removed.is_none()) removed = nb::dict();
  drop_if_empty(book, tenant_id);

  nb::object provider = overlay();
  nb::object copy = provider.attr("export")();
  for_each_item(removed, [&](nb::handle name, nb::handle keys_held) {
    nb::object keys =
        key_union(keys_held, logical_keys_for(provider, tenant_id, connector_id, name));
    drop_overlay_keys(copy, keys, tenant_id, connector_id, name);
  });
  provider.attr("replace_all")(copy);
}

}  // namespace

void define_mirror(nb::module_& m) {
  def(m, "existing_logical_secrets", &existing_logical_secrets,
      "(tenant_id: str, connector_id: str, config_name: str) -> dict[str, str]",
      "A copy of one configuration's stored secrets (logical key to value).");
  def(m, "upsert_tenant_secrets", &upsert_tenant_secrets,
      "(tenant_id: str, connector_id: str, logical_secrets: Mapping[str, str | None], *, "
      "config_name: str, auto_shared_env: bool = True, require_varying: bool = True) "
      "-> list[str]",
      "Merge secrets into one named configuration, fill shared values from the "
      "environment, validate them, and push them into the secrets overlay.\n\n"
      "A value that is None, empty or white space only is ignored, and the stored value of "
      "its key stays; no call removes a single key (clear_config_secrets removes them all). "
      "Keys and the configuration name are stored trimmed. With `auto_shared_env`, the "
      "connector's shared host variables fill keys that are neither given nor stored. With "
      "`require_varying`, every required key of the connector's secret shape must hold a "
      "value once the stored ones are merged in; False skips that check, while the format "
      "checks still run on the values given.\n\n"
      "Returns the configuration's logical keys, sorted. Keys and values are stored as "
      "plain str (a str subclass as its characters). Raises "
      "SecretShapeNotDeclaredError for an undeclared connector under the 'enforce' "
      "policy and ValueError for missing or malformed secrets (all format errors "
      "joined with '; ') and for ids, names, keys or values holding a lone surrogate, "
      "which the tenants file cannot hold, or ids it cannot hold as keys (a tuple, say); "
      "nothing is stored then. `config_name` need not "
      "name a configuration of the store, and the connector factory is not told: a "
      "provider holding an old secret keeps it until refreshed. Call save_tenants "
      "afterwards to persist.");
  def(m, "list_secret_logical_keys", &list_secret_logical_keys,
      "(tenant_id: str, connector_id: str, config_name: str) -> list[str]",
      "The sorted logical keys of one configuration's secrets; never their values.");
  def(m, "clear_config_secrets", &clear_config_secrets,
      "(tenant_id: str, connector_id: str, config_name: str) -> None",
      "Remove one configuration's secrets from the mirror and the overlay.");
  def(m, "clear_tenant_connector_secrets", &clear_tenant_connector_secrets,
      "(tenant_id: str, connector_id: str) -> None",
      "Remove the secrets of every configuration of a tenant and connector.");
}

}  // namespace tv::ledgerhold
