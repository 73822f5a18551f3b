// Configuration documents: validation at the trust boundary, the stored
// record type, the error family and redaction for read surfaces.
#include "settlebook.hpp"

#include <unordered_map>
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
// the next start lose them all, so it is refused here. The file holds what
// its writer writes and its reader reads back: mappings (and subclasses of
// dict) whose keys are scalars, lists (and subclasses of list), tuples (read
// back as lists), sets of plain scalars, and the scalars that FileScalars
// holds. A subclass of dict, list, text, int or float is written as the plain
// value it holds.
//
// The file's reader (libyaml) reads no more than 999 block levels. A
// document lies at level 4 of the file: the file's mapping, the tenants, a
// tenant's connectors, then the document, written as an item of its
// connector's list, which stands at its key's indentation. Within a
// document a mapping or a set is one level deeper than what holds it, and so
// is a list or tuple, except as a mapping's value under a simple key, where it
// too stands at its key's indentation. Under a key that the writer puts in
// the "? key" form (see FileScalars::explicit_key) a list is indented like a
// mapping, and so is a connector's list under such a connector id, which
// moves its documents one level down; but a list the writer anchors there,
// one that it meets again later, stands at the key's indentation after all,
// its anchor having taken the place the indentation would. An empty
// container is written inline and adds none. A container met again is
// written as an alias and adds none either. The file's top copy of a
// document is a new mapping, so the document met inside itself is written
// in full there the first time; of what it holds, only what that copy has
// not reached yet, the rest being aliases (and anchored in that copy).
//
// Nested containers are bounded apart from levels, since a list under a key
// adds a container and no level: the save and the load count every container
// the file holds (four of them above a document) against the interpreter's
// limit on nested C calls, 1,500 in 3.12, and a document that reached it
// would stop every save. 1,200 leaves room for the caller's own nesting and
// is more than any document within the reader's levels needs unless it nests
// lists under keys.
constexpr int kReaderLevels = 999;
constexpr int kDocumentLevel = 4;
constexpr int kFileContainers = 1200;
constexpr int kContainersAboveDocuments = 4;

constexpr const char* kPlainDataHint =
    "pass plain data instead (for a pydantic model, model_dump(mode=\"json\"))";

enum class Fault { None, Surrogate, TooDeep, Type, LongInt, Offset };

// Where a refused scalar sits in what holds it.
enum class Place { Value, Key, Element };

// The first thing in a document that the file cannot hold, and where it is.
struct Finding {
  Fault fault = Fault::None;
  Place place = Place::Value;
  nb::object culprit;  // named by its type only: it may be a secret
  nb::object where;    // its place as a path of keys, from the document down
};

// A walk over a document in the order the file is written. It keeps its own
// stack (a document may be nested far deeper than the thread's stack allows)
// and runs no Python code, so nothing can change the document under it and
// the containers on its stack can be borrowed. The UTC offsets of aware
// datetimes ask their tzinfo, Python code, so those are only gathered here.
class FileCheck {
 public:
  FileCheck(PyObject* doc, int doc_level) : doc_(doc), doc_level_(doc_level) {
    stack_.reserve(8);
  }

  // The first fault. With `wanted`, an aware datetime whose offset the file
  // cannot write, that datetime is the fault where it is met first; without,
  // aware datetimes are gathered in `aware`.
  Finding walk(PyObject* wanted = nullptr) {
    stack_.clear();
    seen_.clear();
    // A tzinfo asked between two walks may have changed the document.
    meetings_.clear();
    counted_ = false;
    doc_met_inside_ = false;
    stack_.push_back({doc_, Shape::Mapping, doc_level_, kContainersAboveDocuments + 1});
    while (!stack_.empty()) {
      Frame& top = stack_.back();
      PyObject* item = nullptr;
      if (top.shape == Shape::Mapping) {
        PyObject* key;
        if (!PyDict_Next(top.container, &top.pos, &key, &item)) {
          stack_.pop_back();
          continue;
        }
        top.key = key;
        if (plainly_held(key)) {
          // the common key: nothing to look into
        } else if (Finding f = scalar(key, Place::Key, false, wanted); f.fault != Fault::None) {
          return f;
        }
      } else if (top.shape == Shape::Sequence) {
        const bool list = PyList_Check(top.container);
        const Py_ssize_t size =
            list ? PyList_GET_SIZE(top.container) : PyTuple_GET_SIZE(top.container);
        if (top.pos >= size) {
          stack_.pop_back();
          continue;
        }
        item = list ? PyList_GET_ITEM(top.container, top.pos)
                    : PyTuple_GET_ITEM(top.container, top.pos);
        ++top.pos;
      } else {
        Py_hash_t hash;
        if (!_PySet_NextEntry(top.container, &top.pos, &item, &hash)) {
          stack_.pop_back();
          continue;
        }
        if (Finding f = scalar(item, Place::Element, true, wanted); f.fault != Fault::None) {
          return f;
        }
        continue;
      }
      if (plainly_held(item)) continue;
      if (Finding f = value(item, wanted); f.fault != Fault::None) return f;
    }
    return {};
  }

  std::vector<nb::object> aware;

  // Whether the copy that the store keeps can differ from what was walked:
  // a subclass's copy comes from its own __deepcopy__ or __reduce_ex__.
  bool copied_by_its_type = false;

 private:
  enum class Shape { Mapping, Sequence, Set };

  struct Frame {
    PyObject* container;
    Shape shape;
    int level;       // its block level in the file
    int containers;  // the containers open from the file's root down to it
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;  // a mapping's key whose value is being walked
  };

  // Enters the value that the top frame holds, or checks it as a scalar.
  Finding value(PyObject* item, PyObject* wanted) {
    Shape shape;
    Py_ssize_t size;
    if (PyDict_Check(item)) {
      shape = Shape::Mapping;
      size = PyDict_GET_SIZE(item);
      if (!PyDict_CheckExact(item)) copied_by_its_type = true;
    } else if (PyList_Check(item)) {
      shape = Shape::Sequence;
      size = PyList_GET_SIZE(item);
      if (!PyList_CheckExact(item)) copied_by_its_type = true;
    } else if (PyTuple_CheckExact(item)) {
      shape = Shape::Sequence;
      size = PyTuple_GET_SIZE(item);
    } else if (PySet_CheckExact(item)) {
      shape = Shape::Set;
      size = PySet_GET_SIZE(item);
    } else {
      return scalar(item, Place::Value, false, wanted);
    }
    if (size == 0) return {};
    const Frame& holder = stack_.back();
    // One that nothing else refers to is met only here, so only the others
    // need remembering; and the document's own entries, once the document
    // is met inside itself (see met_inside).
    const bool held_by_doc = holder.container == doc_;
    const bool shared = Py_REFCNT(item) > 1 || (held_by_doc && doc_met_inside_);
    if (shared && !seen_.insert(item).second) return {};
    const bool indentless =
        shape == Shape::Sequence && holder.shape == Shape::Mapping &&
        (!FileScalars::explicit_key(holder.key) || (may_meet_twice(item, holder.container) &&
                                                    anchored(item)));
    const int level = indentless ? holder.level : holder.level + 1;
    const int containers = holder.containers + 1;
    if (level > kReaderLevels || containers > kFileContainers) return found(Fault::TooDeep, {});
    if (item == doc_) met_inside();
    stack_.push_back({item, shape, level, containers});
    return {};
  }

  // The document is met inside itself for the first time, and is written in
  // full there: the file's top copy of it is another mapping. Its entries
  // that the top copy has met already are aliases there; the rest are
  // written there and are aliases when the top copy meets them.
  void met_inside() {
    doc_met_inside_ = true;
    const Py_ssize_t reached = stack_.front().pos;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (pos < reached && PyDict_Next(doc_, &pos, &key, &value)) seen_.insert(value);
  }

  // Whether the writer can meet `item`, held by `holder`, more than once:
  // when something else refers to it too, or when the document holds it
  // itself, since the file's top copy of the document holds it as well.
  bool may_meet_twice(PyObject* item, PyObject* holder) const {
    return Py_REFCNT(item) > 1 || holder == doc_;
  }

  // Whether the writer anchors `item`, a list it meets here first: whether
  // it meets the list again. The containers the writer meets more than once
  // are counted in one pass over the whole document, made the first time it
  // is needed (a list under a "? key" that something else refers to).
  bool anchored(PyObject* item) {
    if (!counted_) count_meetings();
    const auto it = meetings_.find(item);
    return it != meetings_.end() && it->second > 1;
  }

  // Meets the containers as the writer does: each one's entries once, when
  // it is first met. The document is met first as the file's top copy of it
  // and entered again where it is first met inside itself. Only containers
  // that something else refers to can be met twice, so only those are
  // counted.
  void count_meetings() {
    counted_ = true;
    std::vector<std::pair<PyObject*, Py_ssize_t>> open;
    open.emplace_back(doc_, 0);
    while (!open.empty()) {
      PyObject* container = open.back().first;
      Py_ssize_t& pos = open.back().second;
      PyObject* item;
      if (PyDict_Check(container)) {
        PyObject* key;
        if (!PyDict_Next(container, &pos, &key, &item)) {
          open.pop_back();
          continue;
        }
      } else {
        const bool list = PyList_Check(container);
        if (pos >= (list ? PyList_GET_SIZE(container) : PyTuple_GET_SIZE(container))) {
          open.pop_back();
          continue;
        }
        item = list ? PyList_GET_ITEM(container, pos) : PyTuple_GET_ITEM(container, pos);
        ++pos;
      }
      if (!PyDict_Check(item) && !PyList_Check(item) && !PyTuple_CheckExact(item)) continue;
      if (!may_meet_twice(item, container) || ++meetings_[item] == 1) open.emplace_back(item, 0);
    }
  }

  // The values of nearly every document, settled without a call: one-byte
  // text (which holds no surrogate), small ints, floats, bools and None.
  static bool plainly_held(PyObject* item) {
    if (PyUnicode_CheckExact(item)) return PyUnicode_KIND(item) == PyUnicode_1BYTE_KIND;
    if (PyLong_CheckExact(item)) return _PyLong_IsCompact(reinterpret_cast<PyLongObject*>(item));
    return item == Py_None || PyBool_Check(item) || PyFloat_CheckExact(item);
  }

  Finding scalar(PyObject* item, Place place, bool exact, PyObject* wanted) {
    switch (scalars_.classify(item, exact)) {
      case FileScalar::Held:
        if (!exact && subclass_of_plain(item)) copied_by_its_type = true;
        return {};
      case FileScalar::Aware:
        if (wanted == nullptr) {
          aware.push_back(nb::borrow(item));
        } else if (item == wanted) {
          return found(Fault::Offset, place, item);
        }
        return {};
      case FileScalar::Surrogate:
        return found(Fault::Surrogate, place);
      case FileScalar::LongInt:
        return found(Fault::LongInt, place, item);
      case FileScalar::Unheld:
        return found(Fault::Type, place, item);
    }
    return {};
  }

  // A subclass of text, int or float, which the file holds as its plain value.
  static bool subclass_of_plain(PyObject* item) {
    if (PyUnicode_Check(item)) return !PyUnicode_CheckExact(item);
    if (PyLong_Check(item)) return !PyLong_CheckExact(item) && !PyBool_Check(item);
    return PyFloat_Check(item) && !PyFloat_CheckExact(item);
  }

  Finding found(Fault fault, Place place, PyObject* culprit = nullptr) {
    Finding f;
    f.fault = fault;
    f.place = place;
    if (culprit == nullptr) return f;
    f.culprit = nb::borrow(culprit);
    // A value's place includes its own key or index; a key's or an
    // element's is the container that holds it.
    const std::size_t depth = place == Place::Value ? stack_.size() : stack_.size() - 1;
    std::vector<nb::object> steps;
    for (std::size_t i = 0; i < depth; ++i) {
      const Frame& frame = stack_[i];
      steps.push_back(frame.shape == Shape::Mapping
                          ? nb::borrow(frame.key)
                          : steal_or_throw(PyLong_FromSsize_t(frame.pos - 1)));
    }
    // The walk is over: what follows may run Python code.
    f.where = path_text(steps);
    return f;
  }

  // ['config']['hosts'][0], keys as the plain values the file holds.
  static nb::object path_text(const std::vector<nb::object>& steps) {
    nb::list parts;
    for (const nb::object& step : steps) {
      PyObject* p = step.ptr();
      PyObject* text = PyUnicode_Check(p)                     ? PyUnicode_Type.tp_repr(p)
                       : PyLong_Check(p) && !PyBool_Check(p) ? PyLong_Type.tp_repr(p)
                       : PyFloat_Check(p)                    ? PyFloat_Type.tp_repr(p)
                                                             : PyObject_Repr(p);
      parts.append(format("[%U]", steal_or_throw(text).ptr()));
    }
    return join("", parts);
  }

  PyObject* doc_;
  int doc_level_;
  FileScalars scalars_;
  std::vector<Frame> stack_;
  std::unordered_set<PyObject*> seen_;
  std::unordered_map<PyObject*, int> meetings_;
  bool counted_ = false;
  bool doc_met_inside_ = false;
};

// The first fault of `doc`, a document stored under a connector whose id
// decides where its documents stand in the file; and whether its copy comes
// from some type's own code in part (see FileCheck::copied_by_its_type).
Finding unstorable_part(nb::handle doc, nb::handle connector_id, bool& copied_by_its_type) {
  const bool deeper = connector_id.is_valid() && FileScalars::explicit_key(connector_id.ptr());
  FileCheck check(doc.ptr(), deeper ? kDocumentLevel + 1 : kDocumentLevel);
  Finding f = check.walk();
  copied_by_its_type = check.copied_by_its_type || !PyDict_CheckExact(doc.ptr());
  if (f.fault != Fault::None) return f;
  for (const nb::object& datetime : check.aware) {
    if (whole_minute_offset(datetime)) continue;
    f = check.walk(datetime.ptr());
    if (f.fault == Fault::None) {
      // The tzinfo changed the document meanwhile; the datetime is refused
      // all the same.
      f = {Fault::Offset, Place::Value, datetime, nb::str("")};
    }
    return f;
  }
  return f;
}

nb::object place_text(const Finding& f) {
  switch (f.place) {
    case Place::Value:
      if (PyUnicode_GET_LENGTH(f.where.ptr()) == 0) {
        return format("a value of type %R in the document", type_qualname(f.culprit).ptr());
      }
      return format("a value of type %R at %U", type_qualname(f.culprit).ptr(), f.where.ptr());
    case Place::Key:
      if (PyUnicode_GET_LENGTH(f.where.ptr()) == 0) {
        return format("a key of type %R among the document's own keys",
                      type_qualname(f.culprit).ptr());
      }
      return format("a key of type %R in the mapping at %U", type_qualname(f.culprit).ptr(),
                    f.where.ptr());
    case Place::Element:
      return format("an element of type %R in the set at %U", type_qualname(f.culprit).ptr(),
                    f.where.ptr());
  }
  return nb::str();
}

}  // namespace

void require_storable_id(const char* what, nb::handle id) {
  require_file_key(state.error, what, id);
}

bool validate_doc(nb::handle doc, nb::handle connector_id) {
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
  const nb::object held = nb::borrow(name);
  bool copied_by_its_type = false;
  const Finding f = unstorable_part(doc, connector_id, copied_by_its_type);
  switch (f.fault) {
    case Fault::None:
      return copied_by_its_type;
    case Fault::Surrogate:
      raise(state.error,
            format("config %R holds a lone surrogate, which the tenants file cannot hold",
                   held.ptr()));
    case Fault::TooDeep:
      raise(state.error, format("config %R is nested too deeply for the tenants file", held.ptr()));
    case Fault::Type:
      raise(state.error, format("config %R holds %U, which the tenants file cannot hold; %s",
                                held.ptr(), place_text(f).ptr(), kPlainDataHint));
    case Fault::LongInt:
      raise(state.error, format("config %R holds %U with more digits than the tenants file can "
                                "read back",
                                held.ptr(), place_text(f).ptr()));
    case Fault::Offset:
      raise(state.error,
            format("config %R holds %U whose UTC offset is not a whole number of minutes, "
                   "which the tenants file cannot hold; %s",
                   held.ptr(), place_text(f).ptr(), kPlainDataHint));
  }
  return copied_by_its_type;
}

// The store keeps the copy, so the copy is what must fit the file. Copying
// plain data gives the same data, so the document's own check stands for
// it; a subclass's copy is whatever its type makes, so that copy is checked
// as well.
nb::object stored_copy(nb::handle doc, nb::handle connector_id, bool copied_by_its_type) {
  nb::object copy = deepcopy(doc);
  if (copied_by_its_type) validate_doc(copy, connector_id);
  return copy;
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
      "Check a configuration document's shape, and that the tenants file can write it "
      "and read it back, and return it unchanged.\n\n"
      "Raises SettlebookError naming the first rule the document breaks; for a value "
      "the file cannot hold, where it sits and its type, never the value.");
  def(m, "redact", &redact, "(doc: Any) -> Any",
      "A deep copy of a JSON value with inline secret values masked.\n\n"
      "Every non-container value under a key ending in '_value', '_secret_value', "
      "'password', 'token_value' or 'private_key_value' becomes eight bullets; "
      "containers are copied, other values kept. Raises RecursionError for a "
      "document nested too deeply.");
}

}  // namespace tv::settlebook
