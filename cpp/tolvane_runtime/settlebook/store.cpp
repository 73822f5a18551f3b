// ConnectorSettlebook: every tenant's named connector configurations, one
// default per (tenant, connector) scope, under one re-entrant lock.
#include "settlebook.hpp"

#include <tuple>
#include <vector>

namespace tv::settlebook {

namespace {

// PyDict_SetItem takes its own references to the key and the value, so callers may pass
// temporaries, as public_view does. A failure, such as an unhashable key, becomes a C++ exception.
void set_item(nb::handle dict, nb::handle key, nb::handle value) {
  if (PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()) < 0) throw_error_already_set();
}

// A missing key is an error here and throws, so delete_config looks the record up before it calls
// this.
void del_item(nb::handle dict, nb::handle key) {
  if (PyDict_DelItem(dict.ptr(), key.ptr()) < 0) throw_error_already_set();
}

// Borrowed value of `key` in the dict `d`, or an invalid handle when `d` is
// not a dict or lacks the key.
nb::handle lookup(nb::handle d, nb::handle key) {
  // Accepting an invalid `d` lets lookups be chained: with an unknown tenant, lookup(lookup(data,
  // tenant), connector) gives an invalid handle without a check between the levels. The result is
  // borrowed, so callers that go on to change the dict wrap it in nb::borrow first.
  if (!d.is_valid() || !PyDict_Check(d.ptr())) return {};
  return dict_get(d, key.ptr());
}

// The test is identity with Python's True, so a document with 1 or "yes" does not ask for the
// default, and neither does one without the key.
bool requests_default(nb::handle doc) { return dict_get(doc, names.default_) == Py_True; }

nb::object list_of(nb::handle name) {
  nb::object list = steal_or_throw(PyList_New(1));
  // PyList_SET_ITEM steals a reference, hence the new one taken for it; without that the list
  // would release a reference that belongs to the caller.
  PyList_SET_ITEM(list.ptr(), 0, Py_NewRef(name.ptr()));
  return list;
}

// The record's protocol list: the elements of the document's exposed_via
// value, or a new empty list when that value is missing or empty. One text
// names one protocol, as a hand-written `exposed_via: mcp` in the tenants
// file means, not one a character.
nb::object exposed_list(nb::handle doc) {
  PyObject* v = dict_get(doc, names.exposed_via);
  if (v == nullptr || !truthy(v)) return steal_or_throw(PyList_New(0));
  if (PyUnicode_Check(v)) return list_of(v);
  // PySequence_List makes a new list even from a list, so the record never shares this one with
  // the caller's document. A tuple ("mcp", "rest") becomes ["mcp", "rest"], while the text "mcp"
  // has already returned as ["mcp"]. A value that cannot be iterated throws.
  return steal_or_throw(PySequence_List(v));
}

// `raw` is the document's checked copy (see stored_copy).
nb::object make_record(nb::handle tenant_id, nb::handle connector_id, nb::handle name,
                       bool is_default, nb::handle raw, nb::handle doc) {
  // Held in a local because `args` contains bare pointers, and the new list must stay alive until
  // the call returns.
  nb::object exposed = exposed_list(doc);
  // The zero below means that no argument is positional: the values are matched to
  // state.record_kwnames by position, so this order and that tuple must change together.
  PyObject* args[] = {tenant_id.ptr(), connector_id.ptr(), name.ptr(),
                      is_default ? Py_True : Py_False, raw.ptr(), exposed.ptr()};
  return steal_or_throw(PyObject_Vectorcall(state.record, args, 0, state.record_kwnames));
}

nb::object data_of(nb::handle self) { return get_attr(self, names.data); }

// The scope's own map of name to record, or an invalid handle.
nb::object scope_of(nb::handle self, nb::handle tenant_id, nb::handle connector_id) {
  // `data` keeps the outer map alive during the two lookups, and the result is returned with its
  // own reference, so it stays valid if a bulk load then replaces the store's data.
  nb::object data = data_of(self);
  nb::handle connectors = lookup(data, tenant_id);
  if (!connectors.is_valid()) return {};
  return nb::borrow(lookup(connectors, connector_id));
}

// Ties the store's lock to a C++ scope, so that it is released on return and on exception alike.
// It must be a named local: a temporary would be gone at the end of its own statement.
struct Locked {
  explicit Locked(nb::handle self) : guard(get_attr(self, names.lock)) {}
  LockGuard guard;
};

[[noreturn]] void raise_missing(nb::handle tenant_id, nb::handle connector_id, nb::handle name) {
  raise(state.not_found,
        format("no config %R for %R/%R", name.ptr(), tenant_id.ptr(), connector_id.ptr()));
}

// Takes no lock itself; update calls it with the lock already held. An unknown tenant, connector
// or name ends in the same error, because the invalid handle passes through each lookup.
nb::object require(nb::handle self, nb::handle tenant_id, nb::handle connector_id,
                   nb::handle name) {
  nb::object scope = scope_of(self, tenant_id, connector_id);
  nb::handle record = lookup(scope, name);
  if (!record.is_valid()) raise_missing(tenant_id, connector_id, name);
  return nb::borrow(record);
}

// Callers run this after their change is in place, so a factory that reads the store from the
// callback sees the new state. An exception from the factory reaches the writer's caller and does
// not undo the change.
void invalidate(nb::handle self, nb::handle tenant_id, nb::handle connector_id,
                nb::handle names_list) {
  nb::object factory = get_attr(self, names.factory);
  if (factory.is_none()) return;
  // The method's receiver goes first and counts among the 4. The offset flag allows the call to
  // overwrite args[0] for its duration, which is fine for a local array.
  PyObject* args[] = {factory.ptr(), tenant_id.ptr(), connector_id.ptr(), names_list.ptr()};
  steal_or_throw(PyObject_VectorcallMethod(names.invalidate_configs, args,
                                           4 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// The record's own attributes are written over the redacted document, so the view reports the
// default actually in force: after an update whose document says 'default': True on a record that
// is not the default, the view still says False. The writes rely on redact returning a dict
// separate from raw.
nb::object public_view(nb::handle record) {
  nb::object view = redact(get_attr(record, names.raw));
  set_item(view, nb::handle(names.name), get_attr(record, names.name));
  set_item(view, nb::handle(names.default_), get_attr(record, names.default_));
  set_item(view, nb::handle(names.connector_id), get_attr(record, names.connector_id));
  return view;
}

// Builds one scope of a bulk load; reads and changes nothing of the store.
nb::object build_scope(nb::handle tenant_id, nb::handle connector_id, nb::handle docs) {
  nb::object scope = steal_or_throw(PyDict_New());
  nb::object default_name;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(docs.ptr()); ++i) {
    // Validating and copying can run code of the values' own types, which could change `docs`. The
    // loop therefore holds its own reference to the document and reads the list's size again at
    // each turn.
    nb::object doc = nb::borrow(PyList_GET_ITEM(docs.ptr(), i));
    // The inner call finishes first, so an invalid document throws before it is copied, and its
    // answer tells stored_copy whether the copy needs a check of its own.
    nb::object raw = stored_copy(doc, connector_id, validate_doc(doc, connector_id));
    nb::object name = nb::borrow(dict_get(doc, names.name));
    // Without this test the later document would silently replace the earlier one under the same
    // key.
    if (lookup(scope, name).is_valid()) {
      raise(state.conflict, format("duplicate config name %R for %R/%R", name.ptr(),
                                   tenant_id.ptr(), connector_id.ptr()));
    }
    const bool wants_default = requests_default(doc);
    if (wants_default) {
      // Two documents that both ask for the default are refused rather than ranked: with a and b
      // both True, the error names a, then b.
      if (default_name.is_valid()) {
        raise(state.error,
              format("more than one default config for %R/%R (%R and %R)", tenant_id.ptr(),
                     connector_id.ptr(), default_name.ptr(), name.ptr()));
      }
      default_name = name;
    }
    set_item(scope, name, make_record(tenant_id, connector_id, name, wants_default, raw, doc));
  }
  // When no document asked for the default, the first one gets it, since dicts keep insertion
  // order: [a, b] makes a the default. An empty list gives an empty scope without a default, a
  // state that resolve and has_config allow for.
  if (!default_name.is_valid() && PyDict_GET_SIZE(scope.ptr()) > 0) {
    Py_ssize_t pos = 0;
    PyObject *k, *first;
    PyDict_Next(scope.ptr(), &pos, &k, &first);
    set_attr(first, names.default_, nb::handle(Py_True));
  }
  return scope;
}

// --- operations --------------------------------------------------------------

void init_store(nb::handle self) {
  set_attr(self, names.data, steal_or_throw(PyDict_New()));
  // The lock has to be re-entrant because the factory's callback runs while a write holds it, and
  // a read of the store from there locks again on the same thread.
  set_attr(self, names.lock, nb::module_::import_("threading").attr("RLock")());
  set_attr(self, names.factory, nb::none());
}

void attach_factory(nb::handle self, nb::handle factory) {
  // Replaces the factory attached before. None is accepted and turns notifications off, because
  // invalidate returns early on it.
  set_attr(self, names.factory, factory);
}

nb::object resolve(nb::handle self, nb::handle tenant_id, nb::handle connector_id,
                   nb::handle name) {
  Locked locked(self);
  nb::object scope = scope_of(self, tenant_id, connector_id);
  // Shared by the unknown scope, the empty scope and the unknown name, so the message gives the
  // tenant and connector but not the name asked for.
  auto no_config = [&]() {
    raise(state.not_found, format("no config for tenant %R / connector %R", tenant_id.ptr(),
                                  connector_id.ptr()));
  };
  // A scope can exist and be empty, because a bulk load may list a connector with no documents.
  if (!scope.is_valid() || PyDict_GET_SIZE(scope.ptr()) == 0) no_config();
  // None alone selects the default. An empty string is looked up like any other name.
  if (name.is_none()) {
    Py_ssize_t pos = 0;
    PyObject *k, *record, *first = nullptr;
    while (PyDict_Next(scope.ptr(), &pos, &k, &record)) {
      nb::object rec = nb::borrow(record);
      if (first == nullptr) first = record;
      if (truthy(get_attr(rec, names.default_))) return rec;
    }
    // Reached when no record is marked as the default; the oldest entry of the scope then stands
    // in, so a scope with records always resolves.
    return nb::borrow(first);
  }
  nb::handle record = lookup(scope, name);
  if (!record.is_valid()) no_config();
  return nb::borrow(record);
}

nb::object create(nb::handle self, nb::handle tenant_id, nb::handle connector_id,
                  nb::handle doc) {
  // The document and the ids are checked before the lock is taken, since none of these checks
  // needs the store's contents and a refused document then holds up no other thread.
  const bool copied_by_its_type = validate_doc(doc, connector_id);
  require_storable_id("tenant_id", tenant_id);
  require_storable_id("connector_id", connector_id);
  nb::object name = nb::borrow(dict_get(doc, names.name));
  Locked locked(self);
  nb::object data = data_of(self);
  // For a new tenant or connector these stay invalid, and the conflict test below simply finds
  // nothing. The missing maps are added further down, after the name and the copy have been
  // accepted.
  nb::object connectors = nb::borrow(lookup(data, tenant_id));
  nb::object scope = nb::borrow(lookup(connectors, connector_id));
  if (lookup(scope, name).is_valid()) {
    raise(state.conflict, format("config %R already exists for %R/%R", name.ptr(),
                                 tenant_id.ptr(), connector_id.ptr()));
  }
  // Copied before the scope is added: a copy the file cannot hold is refused
  // with the store as it was.
  nb::object raw = stored_copy(doc, connector_id, copied_by_its_type);
  if (!connectors.is_valid()) {
    connectors = steal_or_throw(PyDict_New());
    set_item(data, tenant_id, connectors);
  }
  if (!scope.is_valid()) {
    scope = steal_or_throw(PyDict_New());
    set_item(connectors, connector_id, scope);
  }
  // The size is read before the new record goes in, so 0 means that this is the scope's first
  // configuration, which becomes the default even if its document says False.
  const bool is_default = PyDict_GET_SIZE(scope.ptr()) == 0 || requests_default(doc);
  // Built before the other records lose their flag, so a failure here, such as an exposed_via that
  // cannot be iterated, does not leave the scope without its default.
  nb::object record = make_record(tenant_id, connector_id, name, is_default, raw, doc);
  if (is_default) {
    // With a as the default beside b, creating c with 'default': True sets a and b to False and
    // adds c as True. The values are listed first, so that setting attributes does not happen
    // inside a live walk of the dict.
    nb::object others = steal_or_throw(PyDict_Values(scope.ptr()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(others.ptr()); ++i) {
      set_attr(PyList_GET_ITEM(others.ptr(), i), names.default_, nb::handle(Py_False));
    }
  }
  set_item(scope, name, record);
  invalidate(self, tenant_id, connector_id, list_of(name));
  return record;
}

nb::object update(nb::handle self, nb::handle tenant_id, nb::handle connector_id,
                  nb::handle name, nb::handle doc) {
  const bool copied_by_its_type = validate_doc(doc, connector_id);
  nb::handle doc_name = dict_get(doc, names.name);
  // The name is also the record's key in its scope, so accepting another one here would leave the
  // key and the document in disagreement.
  if (!doc_name.equal(name)) {
    raise(state.error,
          format("config name is immutable: cannot rename %R to %R (delete + create instead)",
                 name.ptr(), doc_name.ptr()));
  }
  Locked locked(self);
  nb::object record = require(self, tenant_id, connector_id, name);
  // Both values are built before either is assigned, so a failure leaves
  // the record exactly as it was.
  nb::object raw = stored_copy(doc, connector_id, copied_by_its_type);
  nb::object exposed = exposed_list(doc);
  // The record is changed in place and keeps its position in the scope, so anyone who already
  // holds it from create or resolve sees the new document. Its default flag is left alone,
  // whatever the document says.
  set_attr(record, names.raw, raw);
  set_attr(record, names.exposed_via, exposed);
  invalidate(self, tenant_id, connector_id, list_of(name));
  return record;
}

void set_default(nb::handle self, nb::handle tenant_id, nb::handle connector_id,
                 nb::handle name) {
  Locked locked(self);
  nb::object scope = scope_of(self, tenant_id, connector_id);
  // Checked before the loop, which would otherwise clear the current default and find no record to
  // set in its place.
  if (!lookup(scope, name).is_valid()) raise_missing(tenant_id, connector_id, name);
  nb::object changed = steal_or_throw(PyList_New(0));
  nb::object items = steal_or_throw(PyDict_Items(scope.ptr()));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
    nb::handle item = PyList_GET_ITEM(items.ptr(), i);
    nb::handle key = PyTuple_GET_ITEM(item.ptr(), 0);
    nb::handle record = PyTuple_GET_ITEM(item.ptr(), 1);
    const bool wanted = key.equal(name);
    // Only a flag that differs is written and reported. Moving the default from a to b in a scope
    // a, b, c gives changed = [a, b]; naming the current default again changes nothing, and the
    // factory is not called.
    if (truthy(get_attr(record, names.default_)) != wanted) {
      set_attr(record, names.default_, nb::handle(wanted ? Py_True : Py_False));
      if (PyList_Append(changed.ptr(), key.ptr()) < 0) throw_error_already_set();
    }
  }
  if (PyList_GET_SIZE(changed.ptr()) > 0) invalidate(self, tenant_id, connector_id, changed);
}

void delete_config(nb::handle self, nb::handle tenant_id, nb::handle connector_id,
                   nb::handle name, nb::handle new_default) {
  Locked locked(self);
  nb::object data = data_of(self);
  nb::object connectors = nb::borrow(lookup(data, tenant_id));
  nb::object scope = nb::borrow(lookup(connectors, connector_id));
  nb::object record = nb::borrow(lookup(scope, name));
  if (!record.is_valid()) raise_missing(tenant_id, connector_id, name);
  // Both facts are read before the deletion alters them. The last configuration of a scope may go
  // without a replacement even though it is the default.
  const bool only = PyDict_GET_SIZE(scope.ptr()) == 1;
  const bool was_default = truthy(get_attr(record, names.default_));
  // These refusals come before the first change, so a failed call leaves the scope intact. In the
  // other cases new_default is not looked at, even if it names nothing.
  if (was_default && !only) {
    if (new_default.is_none()) {
      raise(state.default_deletion,
            format("config %R is the default for %R/%R; provide new_default to nominate a "
                   "replacement",
                   name.ptr(), tenant_id.ptr(), connector_id.ptr()));
    }
    // The record being deleted is still in the scope at this point, so naming it as its own
    // replacement needs a separate test; the lookup alone would accept it.
    if (new_default.equal(name) || !lookup(scope, new_default).is_valid()) {
      raise(state.not_found, format("new_default %R is not a config for %R/%R",
                                    new_default.ptr(), tenant_id.ptr(), connector_id.ptr()));
    }
  }
  del_item(scope, name);
  nb::object notified = list_of(name);
  // Emptied maps are removed upwards: deleting a tenant's last configuration drops the scope, then
  // the tenant if no other connector is left, and list_tenants no longer reports it.
  if (PyDict_GET_SIZE(scope.ptr()) == 0) {
    del_item(connectors, connector_id);
    if (PyDict_GET_SIZE(connectors.ptr()) == 0) del_item(data, tenant_id);
  } else if (was_default) {
    // This branch means that the deleted default had company, so new_default has passed the checks
    // above and is still present. The factory is told both names, the deleted one and the one
    // promoted.
    set_attr(lookup(scope, new_default), names.default_, nb::handle(Py_True));
    if (PyList_Append(notified.ptr(), new_default.ptr()) < 0) throw_error_already_set();
  }
  invalidate(self, tenant_id, connector_id, notified);
}

// The new contents of a bulk load, validated and built in full.
nb::object build_contents(nb::handle payload) {
  // Every record, copy and map is new, so the collector would walk the
  // growing contents again at each generation it promotes them through.
  CollectorPause pause;
  nb::object fresh = steal_or_throw(PyDict_New());
  // The items are copied to a list because validating the documents can run Python code, which
  // must not happen during a direct walk of the payload.
  nb::object tenants = steal_or_throw(PyDict_Items(payload.ptr()));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(tenants.ptr()); ++i) {
    nb::handle entry = PyList_GET_ITEM(tenants.ptr(), i);
    nb::handle tenant_id = PyTuple_GET_ITEM(entry.ptr(), 0);
    nb::handle value = PyTuple_GET_ITEM(entry.ptr(), 1);
    if (!PyDict_Check(value.ptr())) {
      raise(state.error,
            format("init payload for tenant %R must be a JSON object", tenant_id.ptr()));
    }
    require_storable_id("tenant_id", tenant_id);
    nb::object connectors = steal_or_throw(PyDict_New());
    nb::object scopes = steal_or_throw(PyDict_Items(value.ptr()));
    for (Py_ssize_t j = 0; j < PyList_GET_SIZE(scopes.ptr()); ++j) {
      nb::handle scope_entry = PyList_GET_ITEM(scopes.ptr(), j);
      nb::handle connector_id = PyTuple_GET_ITEM(scope_entry.ptr(), 0);
      nb::handle docs = PyTuple_GET_ITEM(scope_entry.ptr(), 1);
      if (!PyList_Check(docs.ptr())) {
        raise(state.error, format("init payload for %R/%R must be a list", tenant_id.ptr(),
                                  connector_id.ptr()));
      }
      require_storable_id("connector_id", connector_id);
      // An empty document list is stored as an empty scope, and a tenant with no connectors as an
      // empty map, so both remain visible in list_tenants and export_all.
      set_item(connectors, connector_id, build_scope(tenant_id, connector_id, docs));
    }
    set_item(fresh, tenant_id, connectors);
  }
  return fresh;
}

void init_payload(nb::handle self, nb::handle payload) {
  if (!PyDict_Check(payload.ptr())) raise(state.error, "init payload must be a JSON object");
  // Everything is validated and built before the lock is taken: a bad
  // payload leaves the store as it was and notifies nobody.
  nb::object fresh = build_contents(payload);

  Locked locked(self);
  // The old names are gathered before the swap and notified after it, because callbacks may run
  // arbitrary code and must not do so inside PyDict_Next. The tuples own their ids, so these
  // outlive the old maps.
  std::vector<std::tuple<nb::object, nb::object, nb::object>> previous;
  nb::object data = data_of(self);
  if (PyDict_Check(data.ptr())) {
    Py_ssize_t tp = 0;
    PyObject *t, *cmap;
    while (PyDict_Next(data.ptr(), &tp, &t, &cmap)) {
      if (!PyDict_Check(cmap)) continue;
      Py_ssize_t cp = 0;
      PyObject *c, *scope;
      while (PyDict_Next(cmap, &cp, &c, &scope)) {
        if (!PyDict_Check(scope)) continue;
        Py_ssize_t np = 0;
        PyObject *n, *rec;
        while (PyDict_Next(scope, &np, &n, &rec)) {
          previous.emplace_back(nb::borrow(t), nb::borrow(c), nb::borrow(n));
        }
      }
    }
  }
  // One assignment replaces the whole store; the old maps are not edited, so a scope fetched
  // earlier keeps its former contents.
  set_attr(self, names.data, fresh);
  // Names that the new payload still contains are notified too, as their records are new objects.
  // Going from a, b to b, c notifies a and b; c was not held before, so it is not mentioned.
  for (const auto& [t, c, n] : previous) invalidate(self, t, c, list_of(n));
}

nb::object get_view(nb::handle self, nb::handle tenant_id, nb::handle connector_id,
                    nb::handle name) {
  Locked locked(self);
  nb::object scope = scope_of(self, tenant_id, connector_id);
  nb::handle record = lookup(scope, name);
  // A miss at any level is an ordinary answer here, None, where resolve raises.
  if (!record.is_valid()) return nb::none();
  return public_view(record);
}

nb::object list_views(nb::handle self, nb::handle tenant_id, nb::handle connector_id) {
  Locked locked(self);
  nb::object out = steal_or_throw(PyList_New(0));
  nb::object connectors = nb::borrow(lookup(data_of(self), tenant_id));
  if (!connectors.is_valid()) return out;
  nb::object ids;
  if (connector_id.is_none()) {
    ids = steal_or_throw(PyDict_Keys(connectors.ptr()));
  } else {
    // A single connector goes through the same loop as a full listing. An unknown one is skipped
    // there, so the result is an empty list rather than an error.
    ids = list_of(connector_id);
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(ids.ptr()); ++i) {
    nb::object scope = nb::borrow(lookup(connectors, PyList_GET_ITEM(ids.ptr(), i)));
    if (!scope.is_valid()) continue;
    nb::object records = steal_or_throw(PyDict_Values(scope.ptr()));
    for (Py_ssize_t j = 0; j < PyList_GET_SIZE(records.ptr()); ++j) {
      nb::object view = public_view(PyList_GET_ITEM(records.ptr(), j));
      if (PyList_Append(out.ptr(), view.ptr()) < 0) throw_error_already_set();
    }
  }
  return out;
}

bool has_config(nb::handle self, nb::handle tenant_id, nb::handle connector_id) {
  Locked locked(self);
  nb::object scope = scope_of(self, tenant_id, connector_id);
  // An empty scope left by a bulk load counts as no configuration. The type test comes before
  // PyDict_GET_SIZE, which does not check what it is given.
  return scope.is_valid() && PyDict_Check(scope.ptr()) && PyDict_GET_SIZE(scope.ptr()) > 0;
}

nb::object list_tenants(nb::handle self) {
  Locked locked(self);
  // Iterating a dict yields its keys, so this is a new list of tenant ids, and sorting it does not
  // touch the store.
  nb::object ids = steal_or_throw(PySequence_List(data_of(self).ptr()));
  if (PyList_Sort(ids.ptr()) < 0) throw_error_already_set();
  return ids;
}

nb::object export_all(nb::handle self) {
  Locked locked(self);
  nb::object snapshot = steal_or_throw(PyDict_New());
  nb::object data = data_of(self);
  Py_ssize_t tp = 0;
  PyObject *t, *cmap;
  while (PyDict_Next(data.ptr(), &tp, &t, &cmap)) {
    nb::object tenant = steal_or_throw(PyDict_New());
    Py_ssize_t cp = 0;
    PyObject *c, *scope;
    while (PyDict_Next(cmap, &cp, &c, &scope)) {
      nb::object docs = steal_or_throw(PyList_New(0));
      Py_ssize_t np = 0;
      PyObject *n, *rec;
      while (PyDict_Next(scope, &np, &n, &rec)) {
        nb::object raw = get_attr(rec, names.raw);
        nb::object doc = steal_or_throw(PyDict_New());
        // Copies the top-level keys alone: adding or replacing a key in the exported document
        // leaves raw unchanged, but a nested dict such as one under 'auth' is the same object in
        // both.
        if (PyDict_Update(doc.ptr(), raw.ptr()) < 0) throw_error_already_set();
        if (PyList_Append(docs.ptr(), doc.ptr()) < 0) throw_error_already_set();
      }
      set_item(tenant, c, docs);
    }
    set_item(snapshot, t, tenant);
  }
  return snapshot;
}

}  // namespace

void define_store(nb::module_& m) {
  nb::dict ns;
  ns["__doc__"] =
      "In-memory store of every tenant's named connector configurations.\n\n"
      "Each (tenant, connector) scope holds uniquely named configurations, exactly one of "
      "them the default. Every write tells the attached factory which configurations it "
      "made stale, under the store's re-entrant lock.";
  ns["__init__"] = method("__init__", &init_store, "(self) -> None", "An empty store.");
  ns["attach_factory"] = method(
      "attach_factory", &attach_factory, "(self, factory: Any) -> None",
      "Attach the connector factory that every write notifies.\n\n"
      "After each write, still under the store's lock, the store calls "
      "factory.invalidate_configs(tenant_id, connector_id, names) with the names the write "
      "made stale. The callback runs under the store's lock: it may read the store, but it "
      "must not call ledgerhold (whose save takes ledgerhold's lock first, then the "
      "store's), or two threads can deadlock.");
  ns["init"] = method(
      "init", &init_payload, "(self, payload: Mapping[str, Mapping[str, list[dict[str, Any]]]]) -> None",
      "Load a bulk payload (tenant id -> connector id -> documents), replacing the whole "
      "store: tenants and scopes that the payload does not name are dropped, and an empty "
      "payload empties the store.\n\n"
      "Everything is validated and built before anything changes: on SettlebookError the "
      "store is untouched and nobody is notified. Afterwards every name held before the "
      "load is notified once.");
  ns["_build_scope"] = method(
      "_build_scope",
      [](nb::handle, nb::handle t, nb::handle c, nb::handle docs) {
        // build_scope reads the list with unchecked macros, and build_contents makes this test
        // before calling it. A direct call from Python needs the test here.
        if (!PyList_Check(docs.ptr())) {
          raise(state.error, format("init payload for %R/%R must be a list", t.ptr(), c.ptr()));
        }
        return build_scope(t, c, docs);
      },
      "(self, tenant_id: str, connector_id: str, docs: list[dict[str, Any]]) -> dict[str, ConfigRecord]",
      "Validate and build the records of one scope of a bulk payload.");
// What create, update and resolve hand out, said once for their docstrings.
#define TV_OWN_RECORD                                                                 \
  "The record is the store's own, not a copy: changing its raw changes the stored "   \
  "configuration at once, unchecked, and the factory is not told. Change a copy and " \
  "write it back with update."
  ns["create"] = method(
      "create", &create, "(self, tenant_id: str, connector_id: str, doc: dict[str, Any]) -> ConfigRecord",
      "Add a named configuration and return the stored record (unredacted).\n\n"
      "The document is deep-copied. The first configuration of a scope becomes its "
      "default, and a document whose 'default' is True takes the default over from the "
      "others. " TV_OWN_RECORD " Raises SettlebookError for an invalid document, or a "
      "document or id that the tenants file cannot write and read back, and "
      "ConfigNameConflictError for a name already taken.");
  ns["update"] = method(
      "update", &update,
      "(self, tenant_id: str, connector_id: str, name: str, doc: dict[str, Any]) -> ConfigRecord",
      "Replace a configuration's document and return the stored record (unredacted).\n\n"
      "The document's 'default' is kept in raw but never moves the default (set_default "
      "does). " TV_OWN_RECORD " Raises ConfigNotFoundError for an unknown name, and "
      "SettlebookError (\"config name is immutable\") when the document's name differs "
      "from `name`.");
  ns["set_default"] = method(
      "set_default", &set_default, "(self, tenant_id: str, connector_id: str, name: str) -> None",
      "Make `name` the scope's default. Raises ConfigNotFoundError for an unknown name.");
  // The C++ function is called delete_config because `delete` is a keyword; Python callers see the
  // short name.
  ns["delete"] = method(
      "delete", &delete_config,
      "(self, tenant_id: str, connector_id: str, name: str, new_default: str | None = None) -> None",
      "Delete a configuration.\n\n"
      "Deleting the default of a scope that keeps other configurations needs "
      "`new_default`; otherwise DefaultDeletionError. Raises ConfigNotFoundError for an "
      "unknown name.");
  ns["get"] = method(
      "get", &get_view,
      "(self, tenant_id: str, connector_id: str, name: str) -> dict[str, Any] | None",
      "A redacted view of one configuration, or None when the tenant, the connector or the "
      "name is unknown.");
  ns["list"] = method(
      "list", &list_views,
      "(self, tenant_id: str, connector_id: str | None = None) -> list[dict[str, Any]]",
      "Redacted views of a tenant's configurations, of one connector or of all.");
  ns["has_config"] = method(
      "has_config", &has_config, "(self, tenant_id: str, connector_id: str) -> bool",
      "True when the tenant holds at least one configuration of the connector.");
  ns["list_tenants"] = method("list_tenants", &list_tenants, "(self) -> list[str]",
                              "The ids of every tenant in the store, sorted, including tenants "
                              "that a bulk load gave no configuration.");
  ns["export_all"] = method(
      "export_all", &export_all, "(self) -> dict[str, dict[str, list[dict[str, Any]]]]",
      "Every stored document, unredacted, as a bulk payload.\n\n"
      "The documents are shallow copies: nested blocks are the store's own and must not be "
      "changed.");
  ns["resolve"] = method(
      "resolve", &resolve,
      "(self, tenant_id: str, connector_id: str, name: str | None) -> ConfigRecord",
      "The stored record (unredacted) that a connector runs with: `name`, or the scope's "
      "default when it is None.\n\n" TV_OWN_RECORD " Raises ConfigNotFoundError for an "
      "unknown name, an empty one included, and for a scope without configurations.");
#undef TV_OWN_RECORD
  ns["_scope"] = method(
      "_scope",
      [](nb::handle self, nb::handle t, nb::handle c) -> nb::object {
        nb::object scope = scope_of(self, t, c);
        // The scope returned is the store's own map, not a copy. An invalid object would not be a
        // Python value, so a missing scope is turned into None.
        return scope.is_valid() ? scope : nb::none();
      },
      "(self, tenant_id: str, connector_id: str) -> dict[str, ConfigRecord] | None",
      "One scope's records by name, or None.");
  ns["_require"] = method(
      "_require", &require, "(self, tenant_id: str, connector_id: str, name: str) -> ConfigRecord",
      "One stored record. Raises ConfigNotFoundError.");
  // Static because the view is made from the record alone and needs neither the store nor its
  // lock.
  ns["_public_view"] = static_method("_public_view", &public_view,
                                     "(record: ConfigRecord) -> dict[str, Any]",
                                     "The redacted view of a record.");
  ns["_invalidate"] = method(
      "_invalidate", &invalidate,
      "(self, tenant_id: str, connector_id: str, names: list[str]) -> None",
      "Tell the attached factory which configurations are stale.");
  m.attr("ConnectorSettlebook") = make_class("ConnectorSettlebook", nb::make_tuple(), ns);
}

}  // namespace tv::settlebook
