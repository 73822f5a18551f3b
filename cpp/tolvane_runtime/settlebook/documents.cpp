// Configuration documents: validation at the trust boundary, the stored
// record type, the error family and redaction for read surfaces.
#include "settlebook.hpp"

#include <unordered_set>
#include <vector>

namespace tv::settlebook {

Names names;
State state;

namespace {

[[noreturn]] void invalid(const char* message) { raise(state.error, message); }

bool is_object(PyObject* v) { return PyDict_Check(v); }

// Every document is saved in the tenants file, which is rewritten whole: one
// that the file cannot hold would stop the saves of every tenant, or make
// the next start lose them all, so it is refused here.
//
// The file's reader (libyaml) reads no more than 999 block levels. A
// document lies at level 4 of the file: the file's mapping, the tenants, a
// tenant's connectors, then the document, written as an item of its
// connector's list, which stands at its key's indentation. Within a
// document a mapping is one level deeper than what holds it, and so is a
// list, except as a mapping's value, where it too stands at its key's
// indentation; an empty one is written inline and adds none. A container met
// again is written as an alias and adds none either.
//
// Nested containers are bounded apart from levels, since a list under a key
// adds a container and no level: the save and the load count every container
// the file holds (four of them above a document) against the interpreter's
// limit on nested C calls, 1,500 in 3.12, and a document that reached it
// would stop every save. 1,200 leaves room for the caller's own nesting and
// is more than any document within the reader's levels needs unless it nests
// lists under keys.
constexpr int kReaderLevels = 999;
constexpr int kLevelsAboveDocuments = 3;
constexpr int kFileContainers = 1200;
constexpr int kContainersAboveDocuments = 4;

enum class Unstorable { None, Surrogate, TooDeep };

bool surrogate(PyObject* v) {
  return PyUnicode_Check(v) && !PyUnicode_IS_ASCII(v) && has_lone_surrogate(v);
}

// The first thing the file cannot hold in `doc`, in the order the file is
// written. The walk keeps its own stack (a document may be nested far deeper
// than the thread's stack allows) and runs no Python code, so nothing can
// change the document under it.
Unstorable unstorable_part(PyObject* doc) {
  struct Frame {
    PyObject* container;
    Py_ssize_t pos;
    int level;
    int containers;
  };
  // At most two frames per level: the walk is bounded by the reader's levels.
  std::vector<Frame> stack;
  stack.reserve(8);
  std::unordered_set<PyObject*> seen;
  Unstorable found = Unstorable::None;
  auto enter = [&](PyObject* value, int level, int containers, bool mapping_value) {
    if (surrogate(value)) {
      found = Unstorable::Surrogate;
      return;
    }
    const bool mapping = PyDict_Check(value);
    if (mapping ? PyDict_GET_SIZE(value) == 0
                : !PyList_Check(value) || PyList_GET_SIZE(value) == 0) {
      return;
    }
    // A container met again is written as an alias. One that nothing else
    // refers to is met only here, so only the others need remembering.
    if (value == doc || (Py_REFCNT(value) > 1 && !seen.insert(value).second)) return;
    const int inner = mapping || !mapping_value ? level + 1 : level;
    if (inner > kReaderLevels || containers + 1 > kFileContainers) {
      found = Unstorable::TooDeep;
      return;
    }
    stack.push_back({value, 0, inner, containers + 1});
  };
  stack.push_back({doc, 0, kLevelsAboveDocuments + 1, kContainersAboveDocuments + 1});
  while (!stack.empty() && found == Unstorable::None) {
    Frame& top = stack.back();
    const int level = top.level;
    const int containers = top.containers;
    if (PyDict_Check(top.container)) {
      PyObject *key, *value;
      if (!PyDict_Next(top.container, &top.pos, &key, &value)) {
        stack.pop_back();
        continue;
      }
      if (surrogate(key)) return Unstorable::Surrogate;
      enter(value, level, containers, true);
    } else {
      if (top.pos >= PyList_GET_SIZE(top.container)) {
        stack.pop_back();
        continue;
      }
      enter(PyList_GET_ITEM(top.container, top.pos++), level, containers, false);
    }
  }
  return found;
}

}  // namespace

void require_storable_id(const char* what, nb::handle id) {
  if (!has_lone_surrogate(id)) return;
  raise(state.error, format("%s %R holds a lone surrogate, which the tenants file cannot hold",
                            what, id.ptr()));
}

void validate_doc(nb::handle doc) {
  if (!is_object(doc.ptr())) invalid("config document must be a JSON object");

  nb::handle name = dict_get(doc, names.name);
  if (!name.is_valid() || !PyUnicode_Check(name.ptr()) || is_blank(name)) {
    invalid("config document requires a non-empty string 'name'");
  }
  if (PyObject* v = dict_get(doc, names.default_); v != nullptr && !PyBool_Check(v)) {
    invalid("config 'default' must be a boolean");
  }
  if (PyObject* v = dict_get(doc, names.config); v != nullptr && !is_object(v)) {
    invalid("config 'config' block must be a JSON object");
  }
  if (PyObject* v = dict_get(doc, names.auth); v != nullptr && !is_object(v)) {
    invalid("config 'auth' block must be a JSON object");
  }
  if (PyObject* v = dict_get(doc, names.auth_schemes); v != nullptr) {
    if (!is_object(v)) invalid("config 'auth_schemes' block must be a JSON object");
    nb::object schemes = nb::borrow(v);
    Py_ssize_t pos = 0;
    PyObject *k, *val;
    while (PyDict_Next(schemes.ptr(), &pos, &k, &val)) {
      nb::object key = nb::borrow(k), value = nb::borrow(val);
      if (!PyUnicode_Check(key.ptr()) || is_blank(key)) {
        invalid("config 'auth_schemes' keys must be non-empty strings");
      }
      if (!is_object(value.ptr())) {
        raise(state.error, format("config 'auth_schemes[%R]' must be a JSON object", key.ptr()));
      }
    }
  }
  switch (unstorable_part(doc.ptr())) {
    case Unstorable::Surrogate:
      raise(state.error,
            format("config %R holds a lone surrogate, which the tenants file cannot hold",
                   name.ptr()));
    case Unstorable::TooDeep:
      raise(state.error, format("config %R is nested too deeply for the tenants file", name.ptr()));
    case Unstorable::None:
      break;
  }
}

namespace {

bool is_secret_key(PyObject* key) {
  if (!PyUnicode_Check(key)) return false;
  const Py_ssize_t n = PyTuple_GET_SIZE(state.markers);
  for (Py_ssize_t i = 0; i < n; ++i) {
    Py_ssize_t hit =
        PyUnicode_Tailmatch(key, PyTuple_GET_ITEM(state.markers, i), 0, PY_SSIZE_T_MAX, 1);
    if (hit < 0) throw_error_already_set();
    if (hit) return true;
  }
  return false;
}

bool is_container(PyObject* v) { return PyDict_Check(v) || PyList_Check(v); }

// One mapping or list being copied, and how far.
struct Redacting {
  explicit Redacting(nb::handle container)
      : source(nb::borrow(container)), dict(PyDict_Check(container.ptr())) {}
  nb::object source;
  nb::object out;
  nb::object key;  // a mapping's key whose value is being copied
  Py_ssize_t pos = 0;
  bool dict;
};

// Every container is counted against the interpreter's limit, as a
// recursive walk's calls would be: one that holds itself ends in
// RecursionError.
void enter(WalkStack<Redacting>& walk, nb::handle container) {
  Redacting& r = walk.push(container.ptr(), container);
  r.out = steal_or_throw(r.dict ? PyDict_New() : PyList_New(0));
}

}  // namespace

// A read of a stored document meets it as deep as the store accepts it, and
// a caller's own value may be deeper still: the walk keeps its own stack (see
// WalkStack).
nb::object redact(nb::handle value) {
  if (!is_container(value.ptr())) return nb::borrow(value);
  WalkStack<Redacting> walk(" while redacting");
  enter(walk, value);
  for (;;) {
    Redacting& r = walk.top();
    PyObject* source = r.source.ptr();
    nb::object item;
    if (r.dict) {
      PyObject *k, *v;
      if (PyDict_Next(source, &r.pos, &k, &v)) {
        r.key = nb::borrow(k);
        item = nb::borrow(v);
        // A mapping's scalar under a secret key is masked; a list's never is.
        if (!is_container(item.ptr()) && is_secret_key(r.key.ptr())) {
          item = nb::borrow(state.mask);
        }
      }
    } else if (r.pos < PyList_GET_SIZE(source)) {
      item = nb::borrow(PyList_GET_ITEM(source, r.pos++));
    }
    if (!item.is_valid()) {
      nb::object done = std::move(r.out);
      walk.pop();
      if (walk.empty()) return done;
      Redacting& parent = walk.top();
      add_entry(parent.out, parent.key, done);
      continue;
    }
    if (is_container(item.ptr())) {
      enter(walk, item);
    } else {
      add_entry(r.out, r.key, item);
    }
  }
}

void define_documents(nb::module_& m) {
  names = Names{intern("name"),      intern("default"),      intern("config"),
                intern("auth"),      intern("auth_schemes"), intern("exposed_via"),
                intern("tenant_id"), intern("connector_id"), intern("raw"),
                intern("_data"),     intern("_lock"),        intern("_factory"),
                intern("invalidate_configs")};

  m.attr("DEFAULT_TENANT") = "__default__";
  nb::object markers =
      nb::make_tuple("_value", "_secret_value", "password", "token_value", "private_key_value");
  m.attr("SECRET_FIELD_MARKERS") = markers;
  nb::object mask = nb::str("\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022");
  m.attr("_REDACTION_MASK") = mask;
  state.markers = markers.release().ptr();
  state.mask = mask.release().ptr();

  nb::object base = nb::borrow(PyExc_Exception);
  nb::object error = make_exception("SettlebookError", base,
                                    "Base of the configuration store's errors.");
  nb::object not_found = make_exception(
      "ConfigNotFoundError", error, "The scope, or the named configuration, does not exist.");
  nb::object conflict = make_exception(
      "ConfigNameConflictError", error, "A configuration of that name already exists in the scope.");
  nb::object default_deletion = make_exception(
      "DefaultDeletionError", error,
      "The scope's default cannot be deleted while others remain without a successor.");
  m.attr("SettlebookError") = error;
  m.attr("ConfigNotFoundError") = not_found;
  m.attr("ConfigNameConflictError") = conflict;
  m.attr("DefaultDeletionError") = default_deletion;
  state.error = error.release().ptr();
  state.not_found = not_found.release().ptr();
  state.conflict = conflict.release().ptr();
  state.default_deletion = default_deletion.release().ptr();

  // raw stays out of the repr: it holds inline secret values.
  nb::module_ dataclasses = nb::module_::import_("dataclasses");
  nb::object field = dataclasses.attr("field");
  nb::object builtins = nb::module_::import_("builtins");
  nb::handle str_t = builtins.attr("str"), bool_t = builtins.attr("bool"),
             dict_t = builtins.attr("dict"), list_t = builtins.attr("list");
  nb::list fields;
  fields.append(nb::make_tuple("tenant_id", str_t));
  fields.append(nb::make_tuple("connector_id", str_t));
  fields.append(nb::make_tuple("name", str_t));
  fields.append(nb::make_tuple("default", bool_t));
  fields.append(nb::make_tuple("raw", dict_t, field(nb::arg("repr") = false)));
  fields.append(nb::make_tuple("exposed_via", list_t, field(nb::arg("default_factory") = list_t)));
  nb::dict options;
  nb::object record = make_dataclass("ConfigRecord", fields, options);
  record.attr("__doc__") = "One stored configuration of one (tenant, connector) scope.";
  m.attr("ConfigRecord") = record;
  state.record = record.release().ptr();
  state.record_kwnames =
      nb::make_tuple("tenant_id", "connector_id", "name", "default", "raw", "exposed_via")
          .release()
          .ptr();

  def(m, "_validate_doc",
      [](nb::handle doc) {
        validate_doc(doc);
        return nb::borrow(doc);
      },
      "(doc: dict[str, Any]) -> dict[str, Any]",
      "Check a configuration document's shape and return it unchanged.\n\n"
      "Raises SettlebookError naming the first rule the document breaks.");
  def(m, "redact", &redact, "(doc: Any) -> Any",
      "A deep copy of a JSON value with inline secret values masked.\n\n"
      "Every non-container value under a key ending in '_value', '_secret_value', "
      "'password', 'token_value' or 'private_key_value' becomes eight bullets; "
      "containers are copied, other values kept. Raises RecursionError for a "
      "document nested too deeply.");
}

}  // namespace tv::settlebook
