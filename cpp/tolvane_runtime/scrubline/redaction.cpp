// Key-driven redaction of log records.
//
// A value is masked as a whole when the name it is stored under is
// sensitive; values themselves are never scanned, except the positional text
// arguments of a record. Names are judged by their text content (str.lower
// of the interpreter, never a subclass's override), so that no object in a
// record can talk its way out of the test.
//
// Every log statement of a connector run passes through here, so the common
// case (ASCII names, a handful of extras) is judged in C++ without making
// Python objects; anything else goes through the interpreter's own text
// operations.
#include "scrubline.hpp"

#include <array>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace tv::scrubline {

State state{};

namespace {

constexpr const char* kMask = "***REDACTED***";

constexpr std::array<std::string_view, 9> kSubstrings = {
    "patient", "ssn", "secret", "password", "email", "phone", "dob", "encounter", "resourceid"};

constexpr std::array<std::string_view, 10> kAlwaysRedact = {
    "search_params", "query_params", "body",       "params",      "payload",
    "raw_body",      "given_name",   "family_name", "birthdate", "name"};

constexpr std::array<const char*, 22> kStandardKeys = {
    "name",     "msg",        "args",       "levelname", "levelno",         "pathname",
    "filename", "module",     "exc_info",   "exc_text",  "stack_info",      "lineno",
    "funcName", "created",    "msecs",      "relativeCreated", "thread",    "threadName",
    "processName", "process", "message",    "taskName"};

constexpr std::string_view kMarker = "phi_marker";
constexpr Py_ssize_t kLongArgument = 100;

// The interned standard names. The interpreter keeps one interned object
// per text, and the attribute names that LogRecord sets are interned, so
// most look-ups end at a pointer comparison; the frozenset decides the rest.
std::array<PyObject*, kStandardKeys.size()> g_standard_interned{};
PyObject* g_marker = nullptr;
PyObject* g_items = nullptr;
PyObject* g_args = nullptr;
PyObject* g_dict = nullptr;
PyObject* g_separators[3] = {nullptr, nullptr, nullptr};
PyObject* g_empty = nullptr;

// ---------------------------------------------------------------------------
// The key test

char ascii_lower(unsigned char c) {
  return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
}

bool is_separator(char32_t c) { return c == U'_' || c == U'-' || c == U' '; }

// ASCII text: str.lower() is plain ASCII lower-casing there.
bool ascii_key_is_sensitive(const unsigned char* data, Py_ssize_t n) {
  char stack[128];
  std::string heap;
  char* low = stack;
  if (n > static_cast<Py_ssize_t>(sizeof(stack))) {
    heap.resize(static_cast<size_t>(n));
    low = heap.data();
  }
  for (Py_ssize_t i = 0; i < n; ++i) low[i] = ascii_lower(data[i]);
  const std::string_view lowered(low, static_cast<size_t>(n));
  for (std::string_view key : kAlwaysRedact) {
    if (lowered == key) return true;
  }
  Py_ssize_t kept = 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (!is_separator(static_cast<unsigned char>(low[i]))) low[kept++] = low[i];
  }
  const std::string_view normalized(low, static_cast<size_t>(kept));
  for (std::string_view part : kSubstrings) {
    if (normalized.find(part) != std::string_view::npos) return true;
  }
  return false;
}

nb::object str_lower(PyObject* text) {
  return steal_or_throw(PyObject_CallOneArg(state.str_lower, text));
}

// `text` is a str (a subclass included).
bool text_is_sensitive(PyObject* text) {
  if (PyUnicode_IS_ASCII(text)) {
    return ascii_key_is_sensitive(static_cast<const unsigned char*>(PyUnicode_DATA(text)),
                                  PyUnicode_GET_LENGTH(text));
  }
  // Full Unicode lower-casing can turn other characters into ASCII letters
  // (the Kelvin sign becomes "k"), so the test runs on the lowered text.
  nb::object lowered = str_lower(text);
  PyObject* low = lowered.ptr();
  if (PyUnicode_IS_ASCII(low)) {
    return ascii_key_is_sensitive(static_cast<const unsigned char*>(PyUnicode_DATA(low)),
                                  PyUnicode_GET_LENGTH(low));
  }
  // Every always-redact key is ASCII, so only the substrings can match.
  const int kind = PyUnicode_KIND(low);
  const void* data = PyUnicode_DATA(low);
  const Py_ssize_t n = PyUnicode_GET_LENGTH(low);
  std::u32string normalized;
  normalized.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    const char32_t c = PyUnicode_READ(kind, data, i);
    if (!is_separator(c)) normalized.push_back(c);
  }
  for (std::string_view part : kSubstrings) {
    auto hit = std::search(normalized.begin(), normalized.end(), part.begin(), part.end(),
                           [](char32_t a, char b) { return a == static_cast<unsigned char>(b); });
    if (hit != normalized.end()) return true;
  }
  return false;
}

// The text a key is judged by: the key itself when it is text, its str()
// otherwise. The key object itself is what a rebuilt mapping keeps.
nb::object key_text(nb::handle key) {
  if (PyUnicode_Check(key.ptr())) return nb::borrow(key);
  return steal_or_throw(PyObject_Str(key.ptr()));
}

// ---------------------------------------------------------------------------
// Values

// The walk keeps its own stack of the containers being rebuilt (see
// WalkStack): a container met again inside itself is masked instead of being
// walked for ever.
constexpr const char* kRedacting = " while redacting a log value";

nb::object mask() { return nb::borrow(state.redacted); }

// One container being rebuilt, and how far.
struct Rebuild {
  enum class Kind { kDict, kMapping, kTuple, kList, kIterable };

  Rebuild(nb::handle container, Kind k, nb::handle parent_key)
      : source(nb::borrow(container)), key(nb::borrow(parent_key)), kind(k) {}

  nb::object source;
  // A sequence's items are judged under the parent's key; a mapping keeps
  // here the key whose value is being rebuilt.
  nb::object key;
  nb::object out;
  nb::object items;  // the iterator of a mapping's items() or of a sequence
  Py_ssize_t pos = 0;
  Py_ssize_t size = 0;  // a plain dict's size, which must not change
  Kind kind;
  bool as_tuple = false;
};

using Walk = WalkStack<Rebuild>;

// Enters a container, which the walk is not inside already. Plain dicts,
// lists and tuples are read directly; other mappings through their own
// items(), other sequences by iteration.
void enter(Walk& walk, nb::handle key, nb::handle value, bool mapping) {
  PyObject* v = value.ptr();
  using Kind = Rebuild::Kind;
  Kind kind = mapping               ? (PyDict_CheckExact(v) ? Kind::kDict : Kind::kMapping)
              : PyTuple_CheckExact(v) ? Kind::kTuple
              : PyList_CheckExact(v)  ? Kind::kList
                                      : Kind::kIterable;
  Rebuild& r = walk.push(v, value, kind, key);
  switch (kind) {
    case Kind::kDict:
      r.size = PyDict_GET_SIZE(v);
      r.out = steal_or_throw(_PyDict_NewPresized(r.size));
      break;
    case Kind::kMapping: {
      nb::object items = steal_or_throw(PyObject_CallMethodNoArgs(v, g_items));
      r.items = steal_or_throw(PyObject_GetIter(items.ptr()));
      r.out = steal_or_throw(PyDict_New());
      break;
    }
    case Kind::kTuple:
      r.out = steal_or_throw(PyTuple_New(PyTuple_GET_SIZE(v)));
      break;
    case Kind::kList:
      r.out = steal_or_throw(PyList_New(0));
      break;
    case Kind::kIterable:
      r.out = steal_or_throw(PyList_New(0));
      r.items = steal_or_throw(PyObject_GetIter(v));
      r.as_tuple = PyTuple_Check(v);
      break;
  }
}

// The value as it is logged under the str `key` when it needs no walk: the
// mask for a sensitive key (with `key_cleared` the key is already known not
// to be: sequence items under their parent's key) or for a container met
// again inside itself, anything that is not a dict, list or tuple as it is.
// A container to rebuild is entered instead, and an invalid object returned.
nb::object judge(Walk& walk, nb::handle key, nb::handle value, bool key_cleared) {
  if (!key_cleared && text_is_sensitive(key.ptr())) return mask();
  PyObject* v = value.ptr();
  if (!PyDict_Check(v) && !PyList_Check(v) && !PyTuple_Check(v)) return nb::borrow(value);
  if (walk.on(v)) return mask();
  enter(walk, key, value, PyDict_Check(v));
  return {};
}

// Stores the rebuilt value of the item that `r` last handed out.
void put(Rebuild& r, nb::handle clean) {
  using Kind = Rebuild::Kind;
  switch (r.kind) {
    case Kind::kDict:
      if (PyDict_SetItem(r.out.ptr(), r.key.ptr(), clean.ptr()) < 0) throw_error_already_set();
      // A key's str() or a nested subclass may run code that changes it.
      if (PyDict_GET_SIZE(r.source.ptr()) != r.size) {
        raise(PyExc_RuntimeError, "dictionary changed size during iteration");
      }
      break;
    case Kind::kMapping:
      if (PyDict_SetItem(r.out.ptr(), r.key.ptr(), clean.ptr()) < 0) throw_error_already_set();
      break;
    case Kind::kTuple:
      PyTuple_SET_ITEM(r.out.ptr(), r.pos - 1, nb::borrow(clean).release().ptr());
      break;
    case Kind::kList:
    case Kind::kIterable:
      if (PyList_Append(r.out.ptr(), clean.ptr()) < 0) throw_error_already_set();
      break;
  }
}

// The next item of `r`: false when there is none. A mapping's item sets
// r.key to its key and `text` to the text it is judged by; a sequence's
// item is judged under the parent's key.
bool next_item(Rebuild& r, nb::object& text, nb::object& value) {
  using Kind = Rebuild::Kind;
  PyObject* source = r.source.ptr();
  switch (r.kind) {
    case Kind::kDict: {
      PyObject *k, *v;
      if (!PyDict_Next(source, &r.pos, &k, &v)) return false;
      // Owned: the key's str() may run code that changes the dict.
      r.key = nb::borrow(k);
      value = nb::borrow(v);
      text = key_text(r.key);
      return true;
    }
    case Kind::kMapping: {
      PyObject* raw = PyIter_Next(r.items.ptr());
      if (raw == nullptr) {
        if (PyErr_Occurred()) throw_error_already_set();
        return false;
      }
      nb::object pair = nb::steal(raw);
      std::vector<nb::object> kv = unpack(pair, 2);
      r.key = std::move(kv[0]);
      value = std::move(kv[1]);
      text = key_text(r.key);
      return true;
    }
    case Kind::kTuple:
      if (r.pos >= PyTuple_GET_SIZE(source)) return false;
      value = nb::borrow(PyTuple_GET_ITEM(source, r.pos++));
      break;
    case Kind::kList:
      // As a list iterator does: the length is read again at every step.
      if (r.pos >= PyList_GET_SIZE(source)) return false;
      value = nb::borrow(PyList_GET_ITEM(source, r.pos++));
      break;
    case Kind::kIterable: {
      PyObject* raw = PyIter_Next(r.items.ptr());
      if (raw == nullptr) {
        if (PyErr_Occurred()) throw_error_already_set();
        return false;
      }
      value = nb::steal(raw);
      break;
    }
  }
  text = r.key;
  return true;
}

bool is_mapping(const Rebuild& r) {
  return r.kind == Rebuild::Kind::kDict || r.kind == Rebuild::Kind::kMapping;
}

// Runs the walk until the container entered first is rebuilt; returns it.
nb::object finish(Walk& walk) {
  for (;;) {
    Rebuild& r = walk.top();
    nb::object text, value;
    if (!next_item(r, text, value)) {
      nb::object out = std::move(r.out);
      if (r.as_tuple) out = steal_or_throw(PyList_AsTuple(out.ptr()));
      walk.pop();
      if (walk.empty()) return out;
      put(walk.top(), out);
      continue;
    }
    nb::object clean = judge(walk, text, value, !is_mapping(r));
    if (clean.is_valid()) put(r, clean);
  }
}

// `key` is a str.
nb::object sanitize(nb::handle key, nb::handle value) {
  PyObject* v = value.ptr();
  // Most logged values are scalars: judged without setting up a walk.
  if (!PyDict_Check(v) && !PyList_Check(v) && !PyTuple_Check(v)) {
    return text_is_sensitive(key.ptr()) ? mask() : nb::borrow(value);
  }
  Walk walk(kRedacting);
  nb::object clean = judge(walk, key, value, false);
  return clean.is_valid() ? clean : finish(walk);
}

// ---------------------------------------------------------------------------
// Positional text arguments

bool argument_needs_mask(PyObject* text) {
  if (PyUnicode_GET_LENGTH(text) > kLongArgument) return true;
  if (PyUnicode_IS_ASCII(text)) {
    const char* data = static_cast<const char*>(PyUnicode_DATA(text));
    const std::string_view view(data, static_cast<size_t>(PyUnicode_GET_LENGTH(text)));
    auto hit = std::search(view.begin(), view.end(), kMarker.begin(), kMarker.end(),
                           [](char a, char b) { return ascii_lower(static_cast<unsigned char>(a)) == b; });
    return hit != view.end();
  }
  nb::object lowered = str_lower(text);
  const Py_ssize_t at =
      PyUnicode_Find(lowered.ptr(), g_marker, 0, PyUnicode_GET_LENGTH(lowered.ptr()), 1);
  if (at == -2) throw_error_already_set();
  return at >= 0;
}

nb::object redact_arguments(PyObject* args) {
  auto clean = [](PyObject* item) -> nb::object {
    if (PyUnicode_Check(item) && argument_needs_mask(item)) return mask();
    return nb::borrow(item);
  };
  if (PyTuple_CheckExact(args)) {
    const Py_ssize_t n = PyTuple_GET_SIZE(args);
    nb::object out = steal_or_throw(PyTuple_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyTuple_SET_ITEM(out.ptr(), i, clean(PyTuple_GET_ITEM(args, i)).release().ptr());
    }
    return out;
  }
  nb::object items = steal_or_throw(PyList_New(0));
  nb::object it = steal_or_throw(PyObject_GetIter(args));
  while (PyObject* raw = PyIter_Next(it.ptr())) {
    nb::object item = nb::steal(raw);
    if (PyList_Append(items.ptr(), clean(item.ptr()).ptr()) < 0) throw_error_already_set();
  }
  if (PyErr_Occurred()) throw_error_already_set();
  return steal_or_throw(PyList_AsTuple(items.ptr()));
}

// ---------------------------------------------------------------------------
// Records

bool is_standard_key(PyObject* name) {
  for (PyObject* s : g_standard_interned) {
    if (s == name) return true;
  }
  const int r = PySet_Contains(state.standard_keys, name);
  if (r < 0) throw_error_already_set();
  return r != 0;
}

// A new plain dict of the mapping's items.
nb::object sanitize_mapping_impl(PyObject* mapping) {
  Walk walk(kRedacting);
  enter(walk, nb::none(), mapping, true);
  return finish(walk);
}

// bool(obj) for a subclass, whose __len__ may differ from its storage.
bool non_empty(PyObject* obj, bool exact, Py_ssize_t stored) {
  return exact ? stored > 0 : truthy(obj);
}

void sanitize_record(nb::handle record) {
  nb::object args = steal_or_throw(PyObject_GetAttr(record.ptr(), g_args));
  PyObject* a = args.ptr();
  if (PyDict_Check(a)) {
    if (non_empty(a, PyDict_CheckExact(a), PyDict_GET_SIZE(a))) {
      set_attr(record, g_args, sanitize_mapping_impl(a));
    }
  } else if (PyTuple_Check(a)) {
    if (non_empty(a, PyTuple_CheckExact(a), PyTuple_GET_SIZE(a))) {
      set_attr(record, g_args, redact_arguments(a));
    }
  }
  args.reset();

  nb::object attrs = steal_or_throw(PyObject_GetAttr(record.ptr(), g_dict));
  if (!PyDict_Check(attrs.ptr())) return;
  PyObject* d = attrs.ptr();
  // The names as they stand now, before anything below can run code.
  std::vector<nb::object> names;
  names.reserve(static_cast<size_t>(PyDict_GET_SIZE(d)));
  Py_ssize_t pos = 0;
  PyObject* k = nullptr;
  PyObject* v = nullptr;
  while (PyDict_Next(d, &pos, &k, &v)) names.push_back(nb::borrow(k));

  for (const nb::object& name : names) {
    if (is_standard_key(name.ptr())) continue;
    PyObject* current = PyDict_GetItemWithError(d, name.ptr());
    if (current == nullptr) {
      if (PyErr_Occurred()) throw_error_already_set();
      continue;  // removed by code that ran for an earlier name
    }
    nb::object value = nb::borrow(current);
    // `extra` may use names that are not text; they are judged by their
    // str() and stay as they are.
    nb::object text = key_text(name);
    nb::object clean = sanitize(text, value);
    if (!clean.is(value) && PyDict_SetItem(d, name.ptr(), clean.ptr()) < 0) {
      throw_error_already_set();
    }
  }
}

// ---------------------------------------------------------------------------
// Python-visible functions

nb::object normalize_key(nb::handle key) {
  nb::object text = str_lower(key_text(key).ptr());
  for (PyObject* sep : g_separators) {
    text = steal_or_throw(PyUnicode_Replace(text.ptr(), sep, g_empty, -1));
  }
  return text;
}

bool is_sensitive_key(nb::handle key) { return text_is_sensitive(key_text(key).ptr()); }

nb::object sanitize_value(nb::handle key, nb::handle value) {
  return sanitize(key_text(key), value);
}

nb::object sanitize_mapping(nb::handle mapping) { return sanitize_mapping_impl(mapping.ptr()); }

nb::object redact_sensitive_string_arg(nb::handle value) {
  if (!PyUnicode_Check(value.ptr())) {
    raise(PyExc_TypeError, format("expected str, got %s", Py_TYPE(value.ptr())->tp_name));
  }
  return argument_needs_mask(value.ptr()) ? mask() : nb::borrow(value);
}

nb::object sanitizing_filter(nb::handle, nb::handle record) {
  sanitize_record(record);
  return nb::borrow(Py_True);
}

template <typename Container>
nb::object set_of(const Container& items, bool frozen) {
  nb::object s = steal_or_throw(frozen ? PyFrozenSet_New(nullptr) : PySet_New(nullptr));
  for (const auto& item : items) {
    nb::object text = steal_or_throw(
        PyUnicode_FromStringAndSize(std::string_view(item).data(),
                                    static_cast<Py_ssize_t>(std::string_view(item).size())));
    if (PySet_Add(s.ptr(), text.ptr()) < 0) throw_error_already_set();
  }
  return s;
}

}  // namespace

void define_redaction(nb::module_& m) {
  for (size_t i = 0; i < kStandardKeys.size(); ++i) g_standard_interned[i] = intern(kStandardKeys[i]);
  g_marker = intern("phi_marker");
  g_items = intern("items");
  g_args = intern("args");
  g_dict = intern("__dict__");
  g_separators[0] = intern("_");
  g_separators[1] = intern("-");
  g_separators[2] = intern(" ");
  g_empty = intern("");
  state.str_lower =
      steal_or_throw(PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyUnicode_Type), "lower"))
          .release()
          .ptr();

  nb::object redacted = nb::str(kMask);
  m.attr("REDACTED") = redacted;
  state.redacted = redacted.release().ptr();
  m.attr("_SENSITIVE_SUBSTRINGS") = set_of(kSubstrings, false);
  m.attr("_ALWAYS_REDACT_KEYS") = set_of(kAlwaysRedact, true);
  nb::object standard = set_of(kStandardKeys, true);
  m.attr("_LOG_RECORD_STANDARD_KEYS") = standard;
  state.standard_keys = standard.release().ptr();

  def(m, "_normalize_key", &normalize_key, "(key: str) -> str",
      "The key as the substring test sees it: str.lower() (full Unicode), then every '_', "
      "'-' and ' ' removed; other white space stays. A key that is not text is taken by its "
      "str().");
  def(m, "is_sensitive_key", &is_sensitive_key, "(key: str) -> bool",
      "True when values logged under `key` are masked: the lower-cased key equals one of "
      "_ALWAYS_REDACT_KEYS, or the normalised key (see _normalize_key) contains one of "
      "_SENSITIVE_SUBSTRINGS anywhere, so that 'class_name' (\"ssn\") and 'adobe_id' (\"dob\") "
      "are sensitive too. A key that is not text is judged by its str(). Raises nothing of "
      "its own.");
  def(m, "sanitize_value", &sanitize_value, "(key: str, value: Any) -> Any",
      "The value to log in place of `value` stored under `key`; the first rule that applies "
      "decides:\n\n"
      "1. a sensitive key: REDACTED, whatever the value (containers are not looked into);\n"
      "2. a dict (subclasses read through their items()): a new plain dict with the same key "
      "objects, each value sanitised under its key (a key that is not text is judged by its "
      "str());\n"
      "3. a list, or 4. a tuple (subclasses included): a new plain list or tuple, each item "
      "sanitised under the parent's key;\n"
      "5. anything else: the same object; text is never inspected.\n\n"
      "The caller's objects are never changed. A container met again inside itself is "
      "masked; a value nested beyond the interpreter's recursion limit raises "
      "RecursionError. Errors raised by the value's own operations propagate.");
  def(m, "sanitize_mapping", &sanitize_mapping, "(mapping: Mapping[Any, Any]) -> dict[Any, Any]",
      "A new plain dict of `mapping`'s items, each value replaced by sanitize_value of its "
      "key (its str() when it is not text) and the value; the key objects are kept.");
  def(m, "_redact_sensitive_string_arg", &redact_sensitive_string_arg, "(value: str) -> str",
      "REDACTED for a positional text argument longer than 100 characters or whose "
      "lower-cased text contains 'phi_marker'; otherwise `value` itself. Raises TypeError for "
      "a value that is not text.");
  def(m, "sanitize_log_record", &sanitize_record, "(record: logging.LogRecord) -> None",
      "Rewrite `record` in place for logging:\n\n"
      "1. non-empty `args`: a dict (a single mapping argument) becomes sanitize_mapping of "
      "it; a tuple becomes a new plain tuple in which each text item passes through "
      "_redact_sensitive_string_arg and every other item stays the same object (containers "
      "are not looked into); anything else stays;\n"
      "2. every attribute in the record's __dict__ outside _LOG_RECORD_STANDARD_KEYS is "
      "replaced by sanitize_value of its name and value (a name that is not text is judged "
      "by its str() and kept).\n\n"
      "`msg` and the standard attributes keep their very objects, so data already formatted "
      "into the message stays in it. Errors of the values' own operations propagate; the "
      "steps done before one stay done.");

  nb::dict ns;
  ns["__doc__"] =
      "A logging filter that masks sensitive values of every record it sees "
      "(sanitize_log_record) and lets the record through.\n\n"
      "A filter on a logger sees only the records created on that logger: installed on the "
      "root logger, it does not see the records that named loggers propagate to the root's "
      "handlers.";
  ns["filter"] = method("filter", &sanitizing_filter, "(self, record: logging.LogRecord) -> Literal[True]",
                        "Apply sanitize_log_record to `record` and return True: the filter "
                        "never drops a record and never returns another one.");
  nb::object base = module_global("logging").attr("Filter");
  nb::object cls = make_class("SanitizingLogFilter", nb::make_tuple(base), ns);
  m.attr("SanitizingLogFilter") = cls;
  state.sanitizing_filter = cls.release().ptr();
}

}  // namespace tv::scrubline
