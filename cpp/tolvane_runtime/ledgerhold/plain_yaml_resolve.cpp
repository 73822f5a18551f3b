// YAML 1.1 implicit types of plain scalars, decided as the YAML library's
// resolver decides them, and the check that its tables are still the shipped
// ones.
#include "plain_yaml.hpp"

namespace tv::ledgerhold {

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }
bool digit_(char c) { return digit(c) || c == '_'; }
bool sign(char c) { return c == '-' || c == '+'; }

// The library's patterns all end in `$`, which also matches before one final
// line break; none of them can match a line break itself. So `text` matches
// when the pattern matches it without that final break.
struct Text {
  // Not owned and not assumed to end in a NUL, so each scan is bounded by `n`.
  const char* s;
  std::size_t n;
  // Past the end this reads as NUL, which no character class here accepts, so scans stop without a
  // bounds check. A NUL inside the text reads the same, which is why the callers compare the index
  // with `n` to know that they reached the end.
  char at(std::size_t i) const { return i < n ? s[i] : '\0'; }
  bool is(const char* word) const {
    std::size_t i = 0;
    for (; word[i] != '\0'; ++i) {
      if (i >= n || s[i] != word[i]) return false;
    }
    return i == n;
  }
};

// [eE][-+][0-9]+ at i, to the end.
bool exponent_to_end(const Text& t, std::size_t i) {
  // The exponent is optional: a number that stops here matches as well.
  if (i == t.n) return true;
  if (t.at(i) != 'e' && t.at(i) != 'E') return false;
  ++i;
  // The sign is mandatory, so "1.5e+3" is a float while "1.5e3" matches no pattern and stays a
  // string.
  if (!sign(t.at(i))) return false;
  ++i;
  if (!digit(t.at(i))) return false;
  while (digit(t.at(i))) ++i;
  return i == t.n;
}

// (?::[0-5]?[0-9])+ from i; returns the index after the groups or npos.
std::size_t sexagesimal_groups(const Text& t, std::size_t i) {
  bool any = false;
  while (t.at(i) == ':') {
    std::size_t k = 0;
    while (digit(t.at(i + 1 + k))) ++k;
    // One digit may be anything, two must not exceed 59: "1:59" passes, "1:60" does not.
    if (k == 1 || (k == 2 && t.at(i + 1) <= '5')) {
      i += 1 + k;
      any = true;
    } else {
      // One bad group fails the whole match. Stopping at the last good group would not help, since
      // the callers need the end of the text or a "." there and would find a ":".
      return std::string::npos;
    }
  }
  return any ? i : std::string::npos;
}

bool is_bool(const Text& t) {
  // Only these spellings count: "yEs" is a string, and so are "y" and "n" on their own.
  static const char* const words[] = {"yes", "Yes",   "YES",   "no",    "No",  "NO",
                                      "true", "True", "TRUE",  "false", "False", "FALSE",
                                      "on",  "On",    "ON",    "off",   "Off", "OFF"};
  for (const char* w : words) {
    if (t.is(w)) return true;
  }
  return false;
}

bool is_float(const Text& t) {
  // `i` stays just past the optional sign. The alternatives that allow a sign start from it; those
  // that do not, start from index 0.
  std::size_t i = 0;
  // [-+]?(?:[0-9][0-9_]*)\.[0-9_]*(?:[eE][-+][0-9]+)?
  if (sign(t.at(i))) ++i;
  if (digit(t.at(i))) {
    // `j` ends the leading digits and serves both alternatives below: a "." there makes a decimal,
    // a ":" starts base-60 groups.
    std::size_t j = i + 1;
    while (digit_(t.at(j))) ++j;
    if (t.at(j) == '.') {
      // The fraction may be empty, so "1." is a float.
      std::size_t k = j + 1;
      while (digit_(t.at(k))) ++k;
      if (exponent_to_end(t, k)) return true;
    }
    // [-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+\.[0-9_]*
    std::size_t g = sexagesimal_groups(t, j);
    if (g != std::string::npos && t.at(g) == '.') {
      ++g;
      while (digit_(t.at(g))) ++g;
      if (g == t.n) return true;
    }
  }
  // [-+]?\.(?:inf|Inf|INF)
  if (t.at(i) == '.') {
    // `t.at(i)` is '.', so `i` is below `n` and the length cannot wrap around.
    Text rest{t.s + i + 1, t.n - i - 1};
    if (rest.is("inf") || rest.is("Inf") || rest.is("INF")) return true;
  }
  // These forms take no sign: ".5" is a float, but "-.5" and "-.nan" are strings.
  if (t.at(0) == '.') {
    Text rest{t.s + 1, t.n - 1};
    // \.(?:nan|NaN|NAN)
    if (rest.is("nan") || rest.is("NaN") || rest.is("NAN")) return true;
    // \.[0-9][0-9_]*(?:[eE][-+][0-9]+)?
    if (digit(t.at(1))) {
      std::size_t k = 2;
      while (digit_(t.at(k))) ++k;
      if (exponent_to_end(t, k)) return true;
    }
  }
  return false;
}

bool is_int(const Text& t) {
  std::size_t i = sign(t.at(0)) ? 1 : 0;
  auto run_to_end = [&](std::size_t from, auto accepts) {
    // An empty run is refused, which leaves a bare "0b" or "0x" a string.
    if (from >= t.n) return false;
    for (std::size_t k = from; k < t.n; ++k) {
      if (!accepts(t.s[k])) return false;
    }
    return true;
  };
  if (t.at(i) == '0') {
    if (i + 1 == t.n) return true;  // 0
    char next = t.at(i + 1);
    if (next == 'b') return run_to_end(i + 2, [](char c) { return c == '0' || c == '1' || c == '_'; });
    if (next == 'x') {
      return run_to_end(i + 2, [](char c) {
        return digit_(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      });
    }
    // A leading zero means octal: "017" is an int, while "08" fails on the 8. "0:30" fails here
    // too, although "0:30.5" is a float.
    return run_to_end(i + 1, [](char c) { return (c >= '0' && c <= '7') || c == '_'; });
  }
  if (t.at(i) >= '1' && t.at(i) <= '9') {
    std::size_t j = i + 1;
    while (digit_(t.at(j))) ++j;
    if (j == t.n) return true;
    // In "190:20:30" the digits end at index 3 and the groups at 9, the text's length, so it is an
    // int. A failed match gives npos, which is no text's length.
    std::size_t g = sexagesimal_groups(t, j);
    return g == t.n;
  }
  return false;
}

bool is_null(const Text& t) {
  return t.n == 0 || t.is("~") || t.is("null") || t.is("Null") || t.is("NULL");
}

bool is_timestamp(const Text& t) {
  auto digits = [&](std::size_t i, std::size_t count) {
    for (std::size_t k = 0; k < count; ++k) {
      if (!digit(t.at(i + k))) return false;
    }
    return true;
  };
  if (!digits(0, 4) || t.at(4) != '-') return false;
  // [0-9]{4}-[0-9]{2}-[0-9]{2}
  if (t.n == 10 && digits(5, 2) && t.at(7) == '-' && digits(8, 2)) return true;
  // One or two digits for the month, the day and the hour.
  std::size_t i = 5;
  // Moves the shared `i` past what it accepts, so the calls below must stay in the order of the
  // text.
  auto one_or_two = [&]() {
    if (!digit(t.at(i))) return false;
    ++i;
    if (digit(t.at(i))) ++i;
    return true;
  };
  if (!one_or_two() || t.at(i) != '-') return false;
  ++i;
  if (!one_or_two()) return false;
  if (t.at(i) == 'T' || t.at(i) == 't') {
    ++i;
  } else if (t.at(i) == ' ' || t.at(i) == '\t') {
    while (t.at(i) == ' ' || t.at(i) == '\t') ++i;
  } else {
    // Without a time only the full ten-character date above counts: "2001-01-01" is a timestamp,
    // "2001-1-1" a string.
    return false;
  }
  if (!one_or_two() || t.at(i) != ':' || !digits(i + 1, 2) || t.at(i + 3) != ':' ||
      !digits(i + 4, 2)) {
    return false;
  }
  // `i` stood on the colon after the hour; six characters cover the minutes and seconds, as in
  // ":02:03".
  i += 6;
  if (t.at(i) == '.') {
    ++i;
    while (digit(t.at(i))) ++i;
  }
  if (i == t.n) return true;
  while (t.at(i) == ' ' || t.at(i) == '\t') ++i;
  // Blanks are accepted only in front of a zone, so a time followed by nothing but spaces is
  // refused.
  if (t.at(i) == 'Z') return i + 1 == t.n;
  if (!sign(t.at(i))) return false;
  ++i;
  if (!one_or_two()) return false;
  if (i == t.n) return true;
  // An offset is hours with optional minutes: "+5" and "+05:30" pass, "+05:30:15" does not. The
  // writer's timestamp_text relies on that refusal to hand such a value to the general path.
  return t.at(i) == ':' && digits(i + 1, 2) && i + 3 == t.n;
}

// --- the library's tables ---------------------------------------------------

// The implicit resolvers as they were at initialisation, if they had the
// shipped shape then; null otherwise, which keeps the fast paths off.
PyObject* shipped_resolvers = nullptr;
// These are strong references that init_plain_yaml takes and nothing here releases, so comparing
// addresses with them stays meaningful.
PyObject* shipped_resolve = nullptr;
PyObject* safe_representer = nullptr;
PyObject* safe_constructor = nullptr;

// Tags per first character, in the order the library tries them.
const char* expected_tags(const std::string& first, std::size_t index) {
  static const char* const kBool = "tag:yaml.org,2002:bool";
  static const char* const kFloat = "tag:yaml.org,2002:float";
  static const char* const kInt = "tag:yaml.org,2002:int";
  static const char* const kNull = "tag:yaml.org,2002:null";
  static const char* const kTime = "tag:yaml.org,2002:timestamp";
  std::vector<const char*> tags;
  // The size test keeps the empty key, which the table also has, away from `first[0]`.
  if (first.size() == 1 && std::string("yYtTfFoOnN").find(first[0]) != std::string::npos) {
    tags.push_back(kBool);
  }
  // The push order is the order compared: a digit yields float, int, timestamp; "-" yields float,
  // int; "." yields float alone; "n" yields bool, null.
  if (first.size() == 1 && std::string("-+0123456789.").find(first[0]) != std::string::npos) {
    tags.push_back(kFloat);
  }
  if (first.size() == 1 && std::string("-+0123456789").find(first[0]) != std::string::npos) {
    tags.push_back(kInt);
  }
  if (first == "<") tags.push_back("tag:yaml.org,2002:merge");
  if (first.empty() || first == "~" || first == "n" || first == "N") tags.push_back(kNull);
  if (first.size() == 1 && digit(first[0])) tags.push_back(kTime);
  if (first == "=") tags.push_back("tag:yaml.org,2002:value");
  if (first == "!" || first == "&" || first == "*") tags.push_back("tag:yaml.org,2002:yaml");
  // Null marks the end of the list, which shipped_shape uses to notice a missing resolver.
  return index < tags.size() ? tags[index] : nullptr;
}

bool shipped_shape(nb::handle table) {
  // The keys that expected_tags knows add up to 30: 10 letters, 13 for numbers, "<", "~", the
  // empty key, "=", and the three of "!&*".
  if (!PyDict_Check(table.ptr()) || PyDict_GET_SIZE(table.ptr()) != 30) return false;
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(table.ptr(), &pos, &key, &value)) {
    if (!PyUnicode_Check(key) || !PyList_Check(value)) return false;
    Py_ssize_t size;
    const char* k = PyUnicode_AsUTF8AndSize(key, &size);
    if (k == nullptr) {
      // A key that cannot be encoded only means another shape, so the Python error must not stay
      // pending.
      PyErr_Clear();
      return false;
    }
    std::string first(k, static_cast<std::size_t>(size));
    Py_ssize_t count = PyList_GET_SIZE(value);
    // Runs one step past the last entry, to check that no further tag was expected there.
    for (Py_ssize_t i = 0; i <= count; ++i) {
      const char* tag = expected_tags(first, static_cast<std::size_t>(i));
      if (i == count) {
        if (tag != nullptr) return false;
        break;
      }
      PyObject* entry = PyList_GET_ITEM(value, i);
      if (tag == nullptr || !PyTuple_Check(entry) || PyTuple_GET_SIZE(entry) != 2) return false;
      PyObject* name = PyTuple_GET_ITEM(entry, 0);
      if (!PyUnicode_Check(name) || PyUnicode_CompareWithASCIIString(name, tag) != 0) {
        return false;
      }
    }
  }
  return true;
}

bool standard_resolver(nb::handle cls) {
  if (shipped_resolvers == nullptr) return false;
  nb::object table = nb::getattr(cls, "yaml_implicit_resolvers", nb::none());
  // Compares contents, not identity, so a class with its own equal copy of the table still
  // qualifies. The comparison may run Python code and fail, hence the negative case.
  int same = PyObject_RichCompareBool(table.ptr(), shipped_resolvers, Py_EQ);
  if (same < 0) throw_error_already_set();
  if (same == 0) return false;
  nb::object paths = nb::getattr(cls, "yaml_path_resolvers", nb::none());
  // Path resolvers choose tags by position in the document, which resolve_plain does not see, so
  // even one rules the class out.
  if (!PyDict_Check(paths.ptr()) || PyDict_GET_SIZE(paths.ptr()) != 0) return false;
  // Looked up on the class, a plain function comes back as the same object, so an overridden
  // `resolve` shows as a different address.
  return nb::getattr(cls, "resolve", nb::none()).ptr() == shipped_resolve;
}

// table[key] is owner.<method>, as the library registers it.
bool registered(nb::handle table, nb::handle key, PyObject* owner, const char* method) {
  if (!PyDict_Check(table.ptr())) return false;
  PyObject* mine = PyDict_GetItemWithError(table.ptr(), key.ptr());
  if (mine == nullptr) {
    // A null result means either an absent key or a failed lookup; only the latter leaves an error
    // set.
    if (PyErr_Occurred()) throw_error_already_set();
    return false;
  }
  nb::object shipped = nb::getattr(nb::handle(owner), method, nb::none());
  // Identity is what counts: a replacement that behaves alike is still not the library's own.
  return mine == shipped.ptr();
}

}  // namespace

// Only the patterns listed under the text's first character are tried, in the order expected_tags
// gives. The two must be changed together, since standard_resolver vouches for a class on the
// strength of that table.
Implicit resolve_plain(const char* text, std::size_t size) {
  Text t{text, size};
  if (size > 0 && text[size - 1] == '\n') t.n = size - 1;
  // Taken from the text before the final break is dropped: a lone line break is a string, although
  // `t` is then empty, and only a text of size 0 is null.
  char first = size == 0 ? '\0' : text[0];
  switch (first) {
    case 'y': case 'Y': case 't': case 'T': case 'f': case 'F': case 'o': case 'O':
      return is_bool(t) ? Implicit::Bool : Implicit::Str;
    case 'n': case 'N':
      if (is_bool(t)) return Implicit::Bool;
      return is_null(t) ? Implicit::Null : Implicit::Str;
    case '-': case '+':
      if (is_float(t)) return Implicit::Float;
      return is_int(t) ? Implicit::Int : Implicit::Str;
    case '.':
      return is_float(t) ? Implicit::Float : Implicit::Str;
    case '<':
      return t.is("<<") ? Implicit::Merge : Implicit::Str;
    case '~':
      return is_null(t) ? Implicit::Null : Implicit::Str;
    case '=':
      return t.is("=") ? Implicit::Value : Implicit::Str;
    case '!': case '&': case '*':
      return t.n == 1 ? Implicit::Yaml : Implicit::Str;
    case '\0':
      // A text may really begin with a NUL character; the size tells it from the empty one.
      if (size == 0) return Implicit::Null;
      return Implicit::Str;
    default:
      if (digit(first)) {
        // "2001-01-01" fails as float and as int, because its digits stop at the "-", and then
        // matches as a timestamp.
        if (is_float(t)) return Implicit::Float;
        if (is_int(t)) return Implicit::Int;
        return is_timestamp(t) ? Implicit::Timestamp : Implicit::Str;
      }
      return Implicit::Str;
  }
}

// Covers the types written without asking PlainTypes. Bytes, sets, tuples and dates are left out
// because PlainTypes decides on each separately, so changing one of those does not rule out the
// whole dumper.
bool standard_dumper(nb::handle cls) {
  if (safe_representer == nullptr || !standard_resolver(cls)) return false;
  nb::object table = nb::getattr(cls, "yaml_representers", nb::none());
  auto standard = [&](PyTypeObject* type, const char* method) {
    return registered(table, nb::handle(reinterpret_cast<PyObject*>(type)), safe_representer,
                      method);
  };
  return standard(Py_TYPE(Py_None), "represent_none") &&
         standard(&PyUnicode_Type, "represent_str") &&
         standard(&PyBool_Type, "represent_bool") && standard(&PyLong_Type, "represent_int") &&
         standard(&PyFloat_Type, "represent_float") &&
         standard(&PyDict_Type, "represent_dict") && standard(&PyList_Type, "represent_list");
}

// Answers for a single tag and does not look at the resolver; standard_loader adds that check. A
// class without the table gives false, not an exception.
bool standard_constructor(nb::handle cls, const char* tag, const char* method) {
  if (safe_constructor == nullptr) return false;
  nb::object table = nb::getattr(cls, "yaml_constructors", nb::none());
  return registered(table, nb::str(tag), safe_constructor, method);
}

bool standard_loader(nb::handle cls) {
  if (safe_constructor == nullptr || !standard_resolver(cls)) return false;
  auto standard = [&](const char* tag, const char* method) {
    return standard_constructor(cls, tag, method);
  };
  return standard("tag:yaml.org,2002:null", "construct_yaml_null") &&
         standard("tag:yaml.org,2002:bool", "construct_yaml_bool") &&
         standard("tag:yaml.org,2002:int", "construct_yaml_int") &&
         standard("tag:yaml.org,2002:float", "construct_yaml_float") &&
         standard("tag:yaml.org,2002:timestamp", "construct_yaml_timestamp") &&
         standard("tag:yaml.org,2002:str", "construct_yaml_str") &&
         standard("tag:yaml.org,2002:seq", "construct_yaml_seq") &&
         standard("tag:yaml.org,2002:map", "construct_yaml_map");
}

// Unlike the checks above, this throws if the dumper lacks either table. The flags are settled
// here once, so a representer registered later for one of these types goes unnoticed by this
// object.
PlainTypes::PlainTypes(nb::handle dumper)
    : representers_(dumper.attr("yaml_representers")),
      multi_representers_(dumper.attr("yaml_multi_representers")),
      date_type_(date_type()),
      datetime_type_(datetime_type()) {
  auto shipped = [&](PyTypeObject* type, const char* method) {
    return safe_representer != nullptr &&
           registered(representers_, nb::handle(reinterpret_cast<PyObject*>(type)),
                      safe_representer, method);
  };
  // Tuples count as lists only while the library's own list representer is registered for them.
  tuple_as_list_ = shipped(&PyTuple_Type, "represent_list");
  binary_ = shipped(&PyBytes_Type, "represent_binary");
  set_ = shipped(&PySet_Type, "represent_set");
  date_ = shipped(date_type_, "represent_date");
  datetime_ = shipped(datetime_type_, "represent_datetime");
}

Form PlainTypes::form_of(PyObject* p) const {
  // The exact type's representer is the one the library calls, whatever the
  // host registered for base classes or for every object.
  PyTypeObject* type = Py_TYPE(p);
  if (type == &PyBytes_Type) return binary_ ? Form::Binary : Form::None;
  if (type == &PySet_Type) return set_ ? Form::Set : Form::None;
  if (type == date_type_) return date_ ? Form::Date : Form::None;
  if (type == datetime_type_) return datetime_ ? Form::DateTime : Form::None;
  // Subclasses of these types end here too, as only exact types were compared.
  return Form::None;
}

// True when a subclass of str, int, float, dict or list has no representer of its own and may be
// written as the value it holds. The answer is kept per type, so the tables are searched once for
// each.
bool PlainTypes::subclass_as_plain(PyObject* p) {
  PyTypeObject* type = Py_TYPE(p);
  auto found = decided_.find(type);
  if (found != decided_.end()) return found->second;
  nb::handle t(reinterpret_cast<PyObject*>(type));
  // Exact types give false, as do subclasses of bytes, tuple or set. Bool is itself a subclass of
  // int and has to be excluded by name.
  bool plain = (PyUnicode_Check(p) && !PyUnicode_CheckExact(p)) ||
               (PyLong_Check(p) && !PyLong_CheckExact(p) && !PyBool_Check(p)) ||
               (PyFloat_Check(p) && !PyFloat_CheckExact(p)) ||
               (PyDict_Check(p) && !PyDict_CheckExact(p)) ||
               (PyList_Check(p) && !PyList_CheckExact(p));
  // The representer's own dispatch: the exact type, then any type of its
  // MRO (or None) among the multi-representers.
  if (plain && (contains(representers_, t) || contains(multi_representers_, nb::none()))) {
    plain = false;
  }
  if (plain) {
    // The MRO holds the type itself and `object`, so a multi-representer for `object` claims every
    // subclass.
    for (nb::handle base : t.attr("__mro__")) {
      if (contains(multi_representers_, base)) {
        plain = false;
        break;
      }
    }
  }
  // Keeps the type alive: `decided_` is keyed by address, and a freed type's address could be
  // reused by another with a different answer.
  types_.push_back(nb::borrow(t));
  decided_.emplace(type, plain);
  return plain;
}

// Builds an object of the exact base type from what `p` stores, without calling methods the
// subclass overrides. Containers are copied one level deep.
nb::object plain_value(PyObject* p) {
  if (PyUnicode_Check(p)) return steal_or_throw(PyUnicode_FromObject(p));
  // Calls int's own slot directly; going through the subclass could run its `__int__`.
  if (PyLong_Check(p)) return steal_or_throw(PyLong_Type.tp_as_number->nb_int(p));
  if (PyFloat_Check(p)) return steal_or_throw(PyFloat_FromDouble(PyFloat_AS_DOUBLE(p)));
  if (PyDict_Check(p)) {
    nb::object copy = steal_or_throw(PyDict_New());
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    // Walks the dict's own storage in insertion order, so an overridden `items` or `__iter__` has
    // no effect.
    while (PyDict_Next(p, &pos, &k, &v)) {
      if (PyDict_SetItem(copy.ptr(), k, v) < 0) throw_error_already_set();
    }
    return copy;
  }
  // Whatever is left must be a list; the upper bound is cut to its length.
  return steal_or_throw(PyList_GetSlice(p, 0, PY_SSIZE_T_MAX));
}

// Until this has run the saved pointers are null and the standard_* checks answer false.
void init_plain_yaml(nb::handle yaml) {
  nb::object resolver = yaml.attr("resolver");
  nb::object table = resolver.attr("Resolver").attr("yaml_implicit_resolvers");
  if (shipped_shape(table)) {
    nb::dict copy;
    // The inner lists are copied as well. With shared lists, a resolver appended in place later
    // would change the reference too, and the comparison in standard_resolver would still succeed.
    for (auto [k, v] : nb::borrow<nb::dict>(table)) copy[k] = nb::list(v);
    shipped_resolvers = copy.release().ptr();
  }
  // Released without dropping the reference, so the objects outlive these temporaries.
  shipped_resolve = nb::object(resolver.attr("BaseResolver").attr("resolve")).release().ptr();
  safe_representer = nb::object(yaml.attr("representer").attr("SafeRepresenter")).release().ptr();
  safe_constructor = nb::object(yaml.attr("constructor").attr("SafeConstructor")).release().ptr();
}

}  // namespace tv::ledgerhold
