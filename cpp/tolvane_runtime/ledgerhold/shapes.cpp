// Secret shapes: what each connector's tenant secrets must hold, the policy
// for connectors that declared nothing, and the gate that applies it.
//
// The gate and the format checks read the tables without the module lock.
// That is safe because a declaration never edits a row: it builds the new
// row first and then stores it with one dict assignment, which the GIL makes
// atomic, so a reader sees the old row or the new one and never a mix.
#include "ledgerhold.hpp"

namespace tv::ledgerhold {

namespace {

constexpr const char* kBlankId = "connector_id is required to declare a secret shape";
// The message is built from Python objects: %U takes a pointer to a str, so the caller joins the
// kinds into text first and passes .ptr().
constexpr const char* kUnknownKinds = "unknown secret format kind(s) for %U: %U. Known kinds: %U";
constexpr const char* kNotAPair =
    "shared_env entries must be (environment variable, logical key) pairs";
constexpr const char* kReplacing = "Replacing an existing secret-shape declaration";
// The warnings go through log_warning with Python objects as arguments, so they use Python's own %
// conversions such as %r, unlike the %U and %R of the exception texts.
constexpr const char* kInvalidPolicy = "Invalid %s=%r; falling back to %r";
constexpr const char* kUndeclared =
    "Tenant secrets submitted for a connector with no declared secret shape; "
    "declare_secret_shape() is required before these secrets can be validated "
    "(policy=%s, declared_count=%d)";
constexpr const char* kNotAccepted =
    "connector %R is unknown or not configured to accept tenant secrets";

// The built-in shapes, one line per logical key in row order. A null format
// means the key has none.
struct BuiltinKey {
  const char* connector;
  const char* key;
  // False keeps the key out of the connector's required list; a format given beside it is still
  // recorded.
  bool required;
  const char* format;
};
// Row order within a connector becomes the order of its required list, and a later declaration is
// compared with that list in order. For fhir_cerner this gives three required keys but four
// formats, because CERNER_SCOPES is optional.
constexpr BuiltinKey kBuiltinKeys[] = {
    {"google_drive", "GOOGLE_DRIVE_SA_JSON", true, "google_sa_json"},
    {"fhir_epic", "EPIC_CLIENT_ID", true, "opaque_secret"},
    {"fhir_epic", "EPIC_PRIVATE_KEY", true, "pem_private_key"},
    {"fhir_epic", "EPIC_KID", true, "jwt_kid"},
    {"fhir_cerner", "CERNER_CLIENT_ID", true, "opaque_secret"},
    {"fhir_cerner", "CERNER_PRIVATE_KEY", true, "pem_private_key"},
    {"fhir_cerner", "CERNER_KID", true, "jwt_kid"},
    {"fhir_cerner", "CERNER_SCOPES", false, "scopes_space_separated"},
    {"slack", "SLACK_BOT_TOKEN", true, "slack_bot_token"},
    {"stripe", "stripe_api_key", true, "stripe_secret_key"},
    {"salesforce", "SALESFORCE_CLIENT_ID", true, "opaque_secret"},
    {"salesforce", "SALESFORCE_CLIENT_SECRET", true, "opaque_secret"},
    {"salesforce", "SALESFORCE_REFRESH_TOKEN", true, "opaque_secret"},
    {"smtp", "SMTP_USERNAME", false, "opaque_secret"},
    {"smtp", "SMTP_PASSWORD", false, "opaque_secret"},
};

// Host variables copied into tenant secrets; one variable may feed several
// logical keys.
struct BuiltinEnv {
  const char* connector;
  const char* variable;
  const char* key;
};
// Row order is kept here too, as the order of the connector's pair list. CERNER_TOKEN_URL has two
// rows, so its value goes to two keys that differ only in letter case.
constexpr BuiltinEnv kBuiltinEnv[] = {
    {"fhir_epic", "EPIC_FHIR_BASE_URL", "epic_fhir_base_url"},
    {"fhir_epic", "EPIC_TOKEN_URL", "EPIC_TOKEN_URL"},
    {"fhir_cerner", "CERNER_FHIR_BASE_URL", "cerner_fhir_base_url"},
    {"fhir_cerner", "CERNER_TOKEN_URL", "CERNER_TOKEN_URL"},
    {"fhir_cerner", "CERNER_TOKEN_URL", "cerner_token_url"},
    {"salesforce", "SALESFORCE_TOKEN_URL", "SALESFORCE_TOKEN_URL"},
    {"salesforce", "SALESFORCE_INSTANCE_URL", "salesforce_instance_url"},
};

// Connectors the library declares to hold no tenant secrets at all.
constexpr const char* kNoTenantSecrets[] = {"http_generic"};

// Sorts a new list, so the set or dict passed in is left as it was; for a dict the result is its
// sorted keys.
nb::object sorted_list(nb::handle iterable) {
  nb::object list = steal_or_throw(PySequence_List(iterable.ptr()));
  if (PyList_Sort(list.ptr()) < 0) throw_error_already_set();
  return list;
}

// The row of `table` for `key`, or None.
nb::object row_of(nb::handle table, nb::handle key) { return mapping_get(table, key); }

// A part of a shape: the row itself, or None where it is empty.
nb::object part_or_none(nb::handle row) {
  return is_empty(row) ? nb::none() : nb::borrow(row);
}

// Builds a new dict of texts, so a caller who later changes its own mapping does not change the
// stored row. None and an empty mapping both give an empty map, which later means "no row".
nb::object format_map_from(nb::handle formats) {
  nb::dict map;
  if (formats.is_none() || !truthy(formats)) return map;
  // The items are taken as a list before the loop, so the mapping is not being iterated while its
  // keys and kinds are converted.
  nb::object items = steal_or_throw(PyMapping_Items(formats.ptr()));
  for (nb::handle item : items) {
    nb::object pair = steal_or_throw(PySequence_Tuple(item.ptr()));
    if (PyTuple_GET_SIZE(pair.ptr()) != 2) {
      raise(PyExc_ValueError, "formats.items() must yield (key, kind) pairs");
    }
    // If two keys convert to the same text, the later pair wins.
    map[text_of(PyTuple_GET_ITEM(pair.ptr(), 0))] = text_of(PyTuple_GET_ITEM(pair.ptr(), 1));
  }
  return map;
}

// Collects the unknown kinds before raising, so one error names them together, sorted and without
// repeats. The format map must be a real dict, since the borrow below does not check its type;
// format_map_from guarantees that.
void refuse_unknown_kinds(nb::handle connector_id, nb::handle format_map) {
  nb::object known = module_global("_FORMAT_VALIDATORS");
  nb::object unknown = steal_or_throw(PySet_New(nullptr));
  for (nb::handle kind : nb::borrow<nb::dict>(format_map).values()) {
    if (!contains(known, kind) && PySet_Add(unknown.ptr(), kind.ptr()) < 0) {
      throw_error_already_set();
    }
  }
  // An empty format map also ends here, as it has no kinds to refuse.
  if (PySet_GET_SIZE(unknown.ptr()) == 0) return;
  nb::object unknown_text = join(", ", sorted_list(unknown));
  nb::object known_text = join(", ", sorted_list(known));
  raise(PyExc_ValueError,
        format(kUnknownKinds, connector_id.ptr(), unknown_text.ptr(), known_text.ptr()));
}

// Keeps the order and any repeats of the input, both of which count when a later declaration is
// compared with this one. None counts as an empty list.
nb::object required_from(nb::handle required) {
  nb::object list = steal_or_throw(PyList_New(0));
  if (required.is_none()) return list;
  for (nb::handle key : required) append(list, text_of(key));
  return list;
}

// Turns each element into a two-text tuple, the same form define_shapes stores for the built-in
// rows, so the two can be compared for equality.
nb::object pairs_from(nb::handle shared_env) {
  nb::object list = steal_or_throw(PyList_New(0));
  if (shared_env.is_none()) return list;
  for (nb::handle element : shared_env) {
    PyObject* parts = PySequence_Tuple(element.ptr());
    if (parts == nullptr) {
      // Only a TypeError, such as from the element 5 that cannot be iterated, becomes the
      // ValueError about pairs. Any other error raised while the element is read passes through
      // unchanged.
      if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw_error_already_set();
      PyErr_Clear();
      raise(PyExc_ValueError, kNotAPair);
    }
    // Takes over the new reference at once, so the tuple is released even when the size check
    // below throws.
    nb::object owned = nb::steal(parts);
    if (PyTuple_GET_SIZE(parts) != 2) raise(PyExc_ValueError, kNotAPair);
    append(list, nb::make_tuple(text_of(PyTuple_GET_ITEM(parts, 0)),
                                text_of(PyTuple_GET_ITEM(parts, 1))));
  }
  return list;
}

void declare_secret_shape(nb::handle connector_id, nb::handle required, nb::handle formats,
                          nb::handle shared_env) {
  // Every argument is checked and copied before the lock: a refused
  // declaration changes nothing.
  nb::object id = connector_id.is_none() ? nb::str("") : strip(text_of(connector_id));
  // None was turned into an empty text and an id of spaces was stripped to one, so both are
  // refused here. The stripped id is what all the tables store.
  if (is_empty(id)) raise(PyExc_ValueError, kBlankId);
  nb::object format_map = format_map_from(formats);
  // Comes after the copy, so the kinds checked are exactly the ones that will be stored.
  refuse_unknown_kinds(id, format_map);
  nb::object required_list = required_from(required);
  nb::object pairs = pairs_from(shared_env);

  // Held across the comparison and the writes, so two declarations of one id cannot interleave and
  // leave rows from both, and the comparison sees the shape that is really being replaced.
  LockGuard guard(module_global("_lock"));
  nb::object tables[] = {module_global("REQUIRED_SECRETS_BY_CONNECTOR"),
                         module_global("SECRET_FORMAT_BY_CONNECTOR"),
                         module_global("SHARED_ENV_BY_CONNECTOR")};
  // Same order as `tables`; the comparison and the store loop match the two arrays by index.
  nb::object parts[] = {required_list, format_map, pairs};
  nb::object declared = module_global("_DECLARED_SECRET_SHAPES");

  // The built-in ids were put in this set at module set-up, so redeclaring one counts as a
  // replacement. Declaring slack with the same required key but no formats compares a format map
  // with None, finds a difference and logs.
  if (contains(declared, id)) {
    nb::object previous = nb::make_tuple(row_of(tables[0], id), row_of(tables[1], id),
                                         row_of(tables[2], id));
    // Empty parts become None because an empty part is stored as no row, and row_of gives None for
    // that. Without this, repeating an identical declaration that has an empty part would look
    // like a change.
    nb::object next = nb::make_tuple(part_or_none(parts[0]), part_or_none(parts[1]),
                                     part_or_none(parts[2]));
    // Lists compare in order, format maps regardless of it.
    if (!previous.equal(next)) {
      // Usually two packages claiming the same connector id.
      nb::dict extra;
      extra["connector_id"] = log_safe(id);
      // The warning does not stop the declaration; the new shape is stored below.
      log_warning(kReplacing, {}, extra);
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (is_empty(parts[i])) {
      // Dropping the row keeps a part of the old shape from outliving its replacement. The None
      // default makes this harmless when there was no row.
      tables[i].attr("pop")(id, nb::none());
    } else {
      tables[i][id] = parts[i];
    }
  }
  // Added after the rows are in place, so a lock-free reader that finds a new id in the set also
  // finds its rows. An id whose three parts are all empty is added as well: it has no rows but
  // counts as declared.
  declared.attr("add")(id);
}

// Walks the mirror, which maps tenants to dicts keyed by connector id, and gathers the ids in a
// set so that one used by several tenants is listed once. With {slack, foo} under one tenant and
// {foo, bar} under another, and foo and bar undeclared, the result is bar, foo.
nb::object undeclared_in_mirror() {
  nb::object mirror = module_global("_nested_secrets_mirror");
  nb::object ids = steal_or_throw(PySet_New(nullptr));
  nb::object tenants = steal_or_throw(PyMapping_Values(mirror.ptr()));
  for (nb::handle connectors : tenants) {
    // An entry that is not a dict holds no connector ids to read and is skipped.
    if (!PyDict_Check(connectors.ptr())) continue;
    nb::object keys = steal_or_throw(PyDict_Keys(connectors.ptr()));
    for (nb::handle key : keys) {
      if (PySet_Add(ids.ptr(), text_of(key).ptr()) < 0) throw_error_already_set();
    }
  }
  nb::object declared = module_global("_DECLARED_SECRET_SHAPES");
  nb::object undeclared = steal_or_throw(PyList_New(0));
  // Sorting before the filter is enough to return the result in order.
  for (nb::handle id : sorted_list(ids)) {
    if (!contains(declared, id)) append(undeclared, id);
  }
  return undeclared;
}

// Takes the lock and then does the same work as undeclared_in_mirror, for callers that do not hold
// it yet.
nb::object undeclared_persisted_connectors() {
  LockGuard guard(module_global("_lock"));
  return undeclared_in_mirror();
}

}  // namespace

// Returns one of the two module values, whatever the variable holds, so callers need to handle
// just those. " Enforce " gives "enforce" silently; "enforced" gives "enforce" with a warning.
nb::object secret_shape_policy() {
  nb::object variable = module_global("SECRET_SHAPE_POLICY_ENV");
  nb::object warn = module_global("SECRET_SHAPE_POLICY_WARN");
  nb::object enforce = module_global("SECRET_SHAPE_POLICY_ENFORCE");
  nb::object raw = getenv(variable);
  if (raw.is_none()) return warn;
  nb::object value = lower(strip(raw));
  if (is_empty(value) || value.equal(warn)) return warn;
  if (value.equal(enforce)) return enforce;
  // A typing error must not switch the gate off, so it counts as the
  // stricter policy, and is reported at every read.
  log_warning(kInvalidPolicy, {variable, log_safe(value), enforce});
  return enforce;
}

// The id is looked up exactly as given, while declared ids are stored stripped, so callers must
// pass the stripped form.
void require_declared_secret_shape(nb::handle connector_id) {
  // One set look-up, without the module lock: secret writes never wait for
  // a declaration or a file save here.
  if (contains(module_global("_DECLARED_SECRET_SHAPES"), connector_id)) return;
  nb::object policy = secret_shape_policy();
  // The count is just for the log line; a negative length means a Python error is already set.
  Py_ssize_t declared = PyObject_Length(module_global("_DECLARED_SECRET_SHAPES").ptr());
  if (declared < 0) throw_error_already_set();
  nb::object count = steal_or_throw(PyLong_FromSsize_t(declared));
  nb::dict extra;
  extra["connector_id"] = log_safe(connector_id);
  extra["secret_shape_policy"] = policy;
  // Logged before the policy is applied, so a refused connector leaves the same warning as a
  // tolerated one.
  log_warning(kUndeclared, {policy, count}, extra);
  if (policy.equal(module_global("SECRET_SHAPE_POLICY_WARN"))) return;
  raise(state.shape_error, format(kNotAccepted, connector_id.ptr()));
}

// Fills the module with the policy names, the error type, the built-in tables and the Python
// functions. The built-in rows are written directly, not through declare_secret_shape, so they
// skip its checks and must already be in its form.
void define_shapes(nb::module_& m) {
  m.attr("SECRET_SHAPE_POLICY_ENV") = "TV_SECRET_SHAPE_POLICY";
  m.attr("SECRET_SHAPE_POLICY_WARN") = "warn";
  m.attr("SECRET_SHAPE_POLICY_ENFORCE") = "enforce";

  nb::object error = make_exception(
      "SecretShapeNotDeclaredError", PyExc_ValueError,
      "Tenant secrets were submitted for a connector that declared no secret shape.");
  m.attr("SecretShapeNotDeclaredError") = error;
  // Hands this reference to `state`, which keeps the type alive for the gate to raise; the module
  // attribute holds its own.
  state.shape_error = error.release().ptr();

  nb::dict required, formats, shared_env;
  for (const BuiltinKey& k : kBuiltinKeys) {
    nb::str connector(k.connector), key(k.key);
    // The row is created on the first required key, so a connector whose keys are all optional
    // gets none. smtp ends with a format row but no required row, just as an empty part is stored
    // by a declaration.
    if (k.required) {
      if (!required.contains(connector)) required[connector] = nb::list();
      // The borrow refers to the list already in the dict, so the append changes the stored row in
      // place.
      nb::borrow<nb::list>(required[connector]).append(key);
    }
    if (k.format != nullptr) {
      if (!formats.contains(connector)) formats[connector] = nb::dict();
      nb::borrow<nb::dict>(formats[connector])[key] = k.format;
    }
  }
  for (const BuiltinEnv& e : kBuiltinEnv) {
    nb::str connector(e.connector);
    if (!shared_env.contains(connector)) shared_env[connector] = nb::list();
    nb::borrow<nb::list>(shared_env[connector]).append(nb::make_tuple(e.variable, e.key));
  }
  m.attr("REQUIRED_SECRETS_BY_CONNECTOR") = required;
  m.attr("SECRET_FORMAT_BY_CONNECTOR") = formats;
  m.attr("SHARED_ENV_BY_CONNECTOR") = shared_env;

  nb::object no_secrets = steal_or_throw(PyFrozenSet_New(nullptr));
  for (const char* id : kNoTenantSecrets) {
    // A frozenset may be filled this way only while it is new and no other code has seen it, so
    // this must stay ahead of the module assignment.
    if (PySet_Add(no_secrets.ptr(), nb::str(id).ptr()) < 0) throw_error_already_set();
  }
  m.attr("_NO_TENANT_SECRETS") = no_secrets;
  nb::object declared = steal_or_throw(PySet_New(nullptr));
  for (nb::handle source : {nb::handle(required), nb::handle(formats), nb::handle(shared_env),
                            nb::handle(no_secrets)}) {
    // Updating from a dict adds its keys, so the set becomes the union of connector ids across the
    // four sources. It starts with 8: seven from the tables plus http_generic, which has no row in
    // any of them.
    declared.attr("update")(source);
  }
  m.attr("_DECLARED_SECRET_SHAPES") = declared;

  def(m, "declare_secret_shape", &declare_secret_shape,
      "(connector_id: str, *, required: Iterable[str] = (), "
      "formats: Mapping[str, str] | None = None, "
      "shared_env: Iterable[tuple[str, str]] = ()) -> None",
      "Declare, or replace whole, the secret shape of a connector.\n\n"
      "`required` lists the logical keys a configuration must hold, `formats` maps "
      "keys to a format kind (see _FORMAT_VALIDATORS), and `shared_env` lists "
      "(host variable, logical key) pairs whose variable is copied into the key. "
      "Readers see the old shape or the new one, never a mix. Connector modules call "
      "this on import. Raises ValueError for a blank connector id, an unknown format "
      "kind or a shared_env element that is not a pair.");
  def(m, "secret_shape_policy", &secret_shape_policy, "() -> str",
      "The policy for undeclared connectors, 'warn' or 'enforce', read from "
      "TV_SECRET_SHAPE_POLICY at every call.\n\n"
      "The value is trimmed and compared in any letter case. Unset, empty or blank counts "
      "as 'warn', without a warning; an unrecognised value counts as 'enforce' and logs a "
      "warning at each read.");
  def(m, "require_declared_secret_shape", &require_declared_secret_shape,
      "(connector_id: str) -> None",
      "Log a warning for a connector with no declared secret shape, and refuse it "
      "under the 'enforce' policy.\n\n"
      "Raises SecretShapeNotDeclaredError (a ValueError) when refused.");
  // Exported beside the locking variant for Python code that already holds the lock.
  def(m, "_undeclared_in_mirror", &undeclared_in_mirror, "() -> list[str]",
      "Sorted ids of the undeclared connectors holding stored secrets; the caller holds "
      "the module lock.");
  def(m, "undeclared_persisted_connectors", &undeclared_persisted_connectors, "() -> list[str]",
      "Sorted ids of the connectors whose stored secrets have no declared shape.");
}

}  // namespace tv::ledgerhold
