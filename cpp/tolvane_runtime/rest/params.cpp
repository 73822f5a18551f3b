// Where each field of an action's input model goes in the request, and how
// path, query and header values are serialised (OpenAPI styles "simple" and
// "form" with their explode flags).
#include "rest.hpp"

namespace tv::rest {

namespace {

enum class Location { kPath, kHeader, kQuery };

bool is_list(nb::handle v) { return PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()); }

// Calls fn(item) for every item of a list or tuple, as a `for` loop would.
template <typename Fn>
void for_each(nb::handle seq, Fn&& fn) {
  if (PyList_CheckExact(seq.ptr()) || PyTuple_CheckExact(seq.ptr())) {
    nb::object fast = steal_or_throw(PySequence_Fast(seq.ptr(), ""));
    // A list may be changed by the str() of its items; index it afresh.
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.ptr()); ++i) {
      nb::object item = nb::borrow(PySequence_Fast_GET_ITEM(fast.ptr(), i));
      fn(item);
    }
    return;
  }
  for (nb::handle item : seq) fn(item);
}

// Values that cannot be, or hold, an enum member.
bool is_plain_scalar(PyObject* o) {
  return PyUnicode_CheckExact(o) || PyLong_CheckExact(o) || PyFloat_CheckExact(o) ||
         PyBool_Check(o) || o == Py_None;
}

// A container or enum member that without_enums is inside, and how far.
struct EnumLevel {
  enum class Kind { kList, kTuple, kSet, kFrozenSet, kDict, kMember };

  EnumLevel(nb::handle v, Kind k) : source(nb::borrow(v)), kind(k) {}

  nb::object source;
  Kind kind;
  // A sequence or set: a list of its items, replaced in place.
  nb::object items;
  // A member: the plain form of its value, once made.
  nb::object plain;
  Py_ssize_t pos = 0;
  // A dict: its new items, and the key and value being replaced.
  nb::object out, key, value, plain_key;
  bool on_value = false;
  bool changed = false;
};

using EnumWalk = WalkStack<EnumLevel>;

// `value` itself when it can hold no enum member, or is a container that the
// walk is inside already (it keeps its own "[...]" rendering there).
// Otherwise the container or member is entered and an invalid object
// returned. Only exact containers are entered: a subclass may render itself
// otherwise.
nb::object enter_or_keep(EnumWalk& walk, nb::handle value, nb::handle enum_type) {
  PyObject* o = value.ptr();
  if (is_plain_scalar(o)) return nb::borrow(value);
  using Kind = EnumLevel::Kind;
  Kind kind;
  if (PyList_CheckExact(o)) {
    kind = Kind::kList;
  } else if (PyTuple_CheckExact(o)) {
    kind = Kind::kTuple;
  } else if (PySet_CheckExact(o)) {
    kind = Kind::kSet;
  } else if (PyFrozenSet_CheckExact(o)) {
    kind = Kind::kFrozenSet;
  } else if (PyDict_CheckExact(o)) {
    kind = Kind::kDict;
  } else {
    const int member = PyObject_IsInstance(o, enum_type.ptr());
    if (member < 0) throw_error_already_set();
    if (member == 0) return nb::borrow(value);
    walk.push(o, value, Kind::kMember);
    return {};
  }
  if (walk.on(o)) return nb::borrow(value);
  EnumLevel& level = walk.push(o, value, kind);
  if (kind == Kind::kDict) {
    level.out = nb::dict();
  } else {
    level.items = steal_or_throw(PySequence_List(o));
  }
  return {};
}

// The next value of `level` to make plain (a member's value, an item, a
// dict's key and then its value); false when there is none.
bool next_part(EnumLevel& level, nb::object& part) {
  using Kind = EnumLevel::Kind;
  switch (level.kind) {
    case Kind::kMember:
      if (level.plain.is_valid()) return false;
      part = get_attr(level.source, TV_STR("value"));
      return true;
    case Kind::kDict: {
      if (level.on_value) {
        part = level.value;
        return true;
      }
      PyObject *k, *v;
      if (!PyDict_Next(level.source.ptr(), &level.pos, &k, &v)) return false;
      // Held: the dict may change under code that a value's str() runs.
      level.key = nb::borrow(k);
      level.value = nb::borrow(v);
      part = level.key;
      return true;
    }
    default:
      if (level.pos >= PyList_GET_SIZE(level.items.ptr())) return false;
      part = nb::borrow(PyList_GET_ITEM(level.items.ptr(), level.pos++));
      return true;
  }
}

// Takes the plain form of the part that next_part handed out last.
void take_part(EnumLevel& level, nb::handle plain) {
  using Kind = EnumLevel::Kind;
  switch (level.kind) {
    case Kind::kMember:
      level.plain = nb::borrow(plain);
      return;
    case Kind::kDict:
      if (!level.on_value) {
        level.changed = level.changed || !plain.is(level.key);
        level.plain_key = nb::borrow(plain);
        level.on_value = true;
        return;
      }
      level.changed = level.changed || !plain.is(level.value);
      set_item(level.out, level.plain_key, plain);
      level.on_value = false;
      return;
    default: {
      PyObject* items = level.items.ptr();
      if (plain.ptr() == PyList_GET_ITEM(items, level.pos - 1)) return;
      level.changed = true;
      if (PyList_SetItem(items, level.pos - 1, nb::borrow(plain).release().ptr()) < 0) {
        throw_error_already_set();
      }
      return;
    }
  }
}

// What `level` stands for once all its parts are plain.
nb::object plain_form(EnumLevel& level) {
  using Kind = EnumLevel::Kind;
  if (level.kind == Kind::kMember) return level.plain;
  if (!level.changed) return level.source;
  switch (level.kind) {
    case Kind::kDict:
      return level.out;
    case Kind::kTuple:
      return steal_or_throw(PyList_AsTuple(level.items.ptr()));
    case Kind::kSet:
      return steal_or_throw(PySet_New(level.items.ptr()));
    case Kind::kFrozenSet:
      return steal_or_throw(PyFrozenSet_New(level.items.ptr()));
    default:
      return level.items;
  }
}

// `value` with every enum member in it, inside the built-in containers too,
// replaced by the member's value; `value` itself when it holds none. The
// walk keeps its own stack (see WalkStack).
nb::object without_enums(nb::handle value) {
  if (is_plain_scalar(value.ptr())) return nb::borrow(value);
  EnumWalk walk(" while writing a value as text");
  nb::object enum_type = module_global(TV_STR("Enum"));
  nb::object plain = enter_or_keep(walk, value, enum_type);
  for (;;) {
    if (plain.is_valid()) {
      if (walk.empty()) return plain;
      take_part(walk.top(), plain);
    }
    EnumLevel& level = walk.top();
    nb::object part;
    if (next_part(level, part)) {
      plain = enter_or_keep(walk, part, enum_type);
    } else {
      plain = plain_form(level);
      walk.pop();
    }
  }
}

// The items' text forms joined with ",".
nb::object join_items(nb::handle seq) {
  nb::object parts = steal_or_throw(PyList_New(0));
  for_each(seq, [&](nb::handle item) { append(parts, text_form(item)); });
  return join(TV_STR(","), parts);
}

// f"{key}{separator}{value}" for every entry, joined with ",".
nb::object join_entries(nb::handle mapping, PyObject* separator) {
  nb::object parts = steal_or_throw(PyList_New(0));
  nb::object empty = nb::borrow(TV_STR(""));
  for_each_item(mapping, [&](nb::handle key, nb::handle value) {
    nb::object k = steal_or_throw(PyObject_Format(without_enums(key).ptr(), empty.ptr()));
    nb::object v = steal_or_throw(PyObject_Format(without_enums(value).ptr(), empty.ptr()));
    append(parts, steal_or_throw(PyUnicode_FromFormat("%U%U%U", k.ptr(), separator, v.ptr())));
  });
  return join(TV_STR(","), parts);
}

nb::object effective_style(nb::handle style, PyObject* fallback) {
  return truthy(style) ? nb::borrow(style) : nb::borrow(fallback);
}

[[noreturn]] void unsupported(const char* where, nb::handle style) {
  raise(PyExc_ValueError, format("unsupported %s style: %S", where, style.ptr()));
}

Location location_of(nb::handle location) {
  if (equals(location, TV_STR("path"))) return Location::kPath;
  if (equals(location, TV_STR("header"))) return Location::kHeader;
  return Location::kQuery;
}

nb::object quote_path_value(nb::handle text) {
  nb::object quote = module_global("quote");
  return quote(text, tv::arg("safe") = nb::borrow(TV_STR("")));
}

nb::object encode_value(nb::handle value, nb::handle style, nb::handle explode, Location where) {
  switch (where) {
    case Location::kPath: {
      nb::object eff = effective_style(style, TV_STR("simple"));
      const bool exploded = explode.is_none() ? false : truthy(explode);
      if (!equals(eff, TV_STR("simple"))) unsupported("path", eff);
      nb::object text;
      if (is_list(value)) {
        text = join_items(value);
      } else if (PyDict_Check(value.ptr())) {
        text = join_entries(value, exploded ? TV_STR("=") : TV_STR(","));
      } else {
        text = text_form(value);
      }
      return quote_path_value(text);
    }
    case Location::kHeader: {
      nb::object eff = effective_style(style, TV_STR("simple"));
      if (!equals(eff, TV_STR("simple"))) unsupported("header", eff);
      if (is_list(value)) return join_items(value);
      return field_text(value);
    }
    case Location::kQuery:
      break;
  }
  nb::object eff = effective_style(style, TV_STR("form"));
  const bool exploded = explode.is_none() ? true : truthy(explode);
  if (!equals(eff, TV_STR("form"))) unsupported("query", eff);
  if (is_list(value)) {
    if (!exploded) return join_items(value);
    nb::object items = steal_or_throw(PyList_New(0));
    for_each(value, [&](nb::handle item) { append(items, text_form(item)); });
    return items;
  }
  if (PyDict_Check(value.ptr())) {
    if (!exploded) return join_entries(value, TV_STR(","));
    nb::object pairs = steal_or_throw(PyList_New(0));
    for_each_item(value, [&](nb::handle key, nb::handle item) {
      append(pairs, nb::make_tuple(text_form(key), text_form(item)));
    });
    return pairs;
  }
  return text_form(value);
}

// (value, style, explode) of one parameter entry.
struct Entry {
  nb::object value, style, explode;
};

Entry entry_of(nb::handle triple) {
  std::vector<nb::object> parts = unpack(triple, 3);
  return {std::move(parts[0]), std::move(parts[1]), std::move(parts[2])};
}

nb::object field_extra_in(nb::handle fields, nb::handle name) {
  nb::object field = mapping_get(fields, name.ptr());
  if (field.is_none()) return nb::dict();
  nb::object extra = get_attr(field, TV_STR("json_schema_extra"));
  // A schema-editing function carries no placement.
  if (PyCallable_Check(extra.ptr())) return nb::dict();
  if (PyDict_Check(extra.ptr())) return extra;
  return nb::dict();
}

void store(nb::handle map, nb::handle key, nb::handle value) {
  if (PyObject_SetItem(map.ptr(), key.ptr(), value.ptr()) < 0) throw_error_already_set();
}

}  // namespace

nb::object text_form(nb::handle value) { return str_of(without_enums(value)); }

nb::object field_text(nb::handle value) {
  nb::object plain = without_enums(value);
  if (PyUnicode_Check(value.ptr()) && plain.ptr() == value.ptr()) return plain;
  return str_of(plain);
}

nb::object field_extra(nb::handle model, nb::handle name) {
  nb::object cls = nb::borrow(reinterpret_cast<PyObject*>(Py_TYPE(model.ptr())));
  return field_extra_in(get_attr(cls, TV_STR("model_fields")), name);
}

nb::object split_params_by_location(nb::handle params) {
  nb::dict path, query, header;
  nb::object body = nb::none();
  nb::object media_type = nb::none();

  nb::object dump = params.attr("model_dump")(tv::arg("by_alias") = false,
                                               tv::arg("exclude_none") = true);
  nb::object cls = nb::borrow(reinterpret_cast<PyObject*>(Py_TYPE(params.ptr())));
  nb::object fields = get_attr(cls, TV_STR("model_fields"));

  for_each_item(dump, [&](nb::handle name, nb::handle value) {
    if (equals(name, TV_STR("action"))) return;
    nb::object extra = field_extra_in(fields, name);
    nb::object where = mapping_get(extra, TV_STR("tv_in"));
    nb::object wire = mapping_get(extra, TV_STR("tv_wire_name"));
    if (!truthy(wire)) wire = nb::borrow(name);
    nb::object style = mapping_get(extra, TV_STR("tv_style"));
    nb::object explode = mapping_get(extra, TV_STR("tv_explode"));

    nb::handle target;
    if (equals(where, TV_STR("path"))) {
      target = path;
    } else if (equals(where, TV_STR("query"))) {
      target = query;
    } else if (equals(where, TV_STR("header"))) {
      target = header;
    } else if (equals(where, TV_STR("body"))) {
      // The model's own attribute: a nested model stays a model and bytes
      // stay bytes; the dumped value only when the attribute is unreadable.
      PyObject* attr = PyObject_GetAttr(params.ptr(), name.ptr());
      if (attr == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error_already_set();
        PyErr_Clear();
      }
      body = attr != nullptr ? nb::steal(attr) : nb::borrow(value);
      nb::object declared = mapping_get(extra, TV_STR("tv_media_type"));
      media_type = truthy(declared) ? declared : nb::borrow(TV_STR("application/json"));
      return;
    } else {
      return;
    }
    store(target, wire, nb::make_tuple(value, style, explode));
  });
  return nb::make_tuple(path, query, header, body, media_type);
}

nb::object encode_param_value(nb::handle value, nb::handle style, nb::handle explode,
                              nb::handle location) {
  return encode_value(value, style, explode, location_of(location));
}

namespace {

// The template with its placeholders replaced; `check(result, placeholder,
// encoded)` sees every value before it goes in.
template <typename Check>
nb::object fill_path_template(nb::handle tmpl, nb::handle path_params, Check&& check) {
  nb::object result = nb::borrow(tmpl);
  for_each_item(path_params, [&](nb::handle wire, nb::handle triple) {
    Entry e = entry_of(triple);
    nb::object encoded = encode_value(e.value, e.style, e.explode, Location::kPath);
    nb::object placeholder = format("{%S}", wire.ptr());
    check(result, placeholder, encoded);
    result = result.attr("replace")(placeholder, encoded);
  });
  return result;
}

// The first "{name}" left in `path`, or an invalid object when there is none.
nb::object leftover_placeholder(nb::handle path) {
  PyObject* p = path.ptr();
  const Py_ssize_t n = PyUnicode_GET_LENGTH(p);
  const Py_ssize_t open = PyUnicode_FindChar(p, '{', 0, n, 1);
  if (open < 0) return {};
  const Py_ssize_t close = PyUnicode_FindChar(p, '}', open + 1, n, 1);
  if (close < 0) return {};
  // The innermost opening brace before it: "{a{id}" leaves "{id}".
  const Py_ssize_t start = PyUnicode_FindChar(p, '{', open, close, -1);
  return steal_or_throw(PyUnicode_Substring(p, start, close + 1));
}

}  // namespace

nb::object apply_path_template(nb::handle tmpl, nb::handle path_params) {
  return fill_path_template(tmpl, path_params, [](nb::handle, nb::handle, nb::handle) {});
}

nb::object request_path(nb::handle tmpl, nb::handle path_params) {
  if (!PyUnicode_Check(tmpl.ptr())) return apply_path_template(tmpl, path_params);
  // An empty value would send the request to the collection ("/items/"
  // for "/items/{id}"), and a placeholder left in would go out literally:
  // either way to an endpoint that the template does not name. The
  // messages name the placeholder only: the values are the caller's data.
  nb::object path = fill_path_template(
      tmpl, path_params, [](nb::handle result, nb::handle placeholder, nb::handle encoded) {
        if (PyObject_Length(encoded.ptr()) == 0 && contains(result, placeholder)) {
          raise(PyExc_ValueError,
                format("path value for placeholder %R must not be empty", placeholder.ptr()));
        }
      });
  nb::object left = leftover_placeholder(path);
  if (left.is_valid()) {
    raise(PyExc_ValueError, format("path placeholder %R has no value", left.ptr()));
  }
  return path;
}

nb::object build_query_pairs(nb::handle query_params) {
  nb::object pairs = steal_or_throw(PyList_New(0));
  for_each_item(query_params, [&](nb::handle wire, nb::handle triple) {
    Entry e = entry_of(triple);
    nb::object encoded = encode_value(e.value, e.style, e.explode, Location::kQuery);
    if (!PyList_Check(encoded.ptr())) {
      append(pairs, nb::make_tuple(wire, str_of(encoded)));
      return;
    }
    for_each(encoded, [&](nb::handle item) {
      if (PyTuple_Check(item.ptr())) {
        // An exploded mapping: its own keys name the parameters.
        append(pairs, nb::make_tuple(str_of(item[0]), str_of(item[1])));
      } else {
        append(pairs, nb::make_tuple(wire, str_of(item)));
      }
    });
  });
  return pairs;
}

nb::object build_headers(nb::handle header_params) {
  nb::dict headers;
  for_each_item(header_params, [&](nb::handle wire, nb::handle triple) {
    Entry e = entry_of(triple);
    store(headers, wire, str_of(encode_value(e.value, e.style, e.explode, Location::kHeader)));
  });
  return headers;
}

void define_params(nb::module_& m) {
  def(m, "_field_extra", [](nb::handle model, nb::handle name) { return field_extra(model, name); },
      "(model: BaseModel, name: str) -> dict[str, Any]",
      "The placement metadata of field `name`: its json_schema_extra dict itself, or a new "
      "empty dict when the class has no such field or the extra is not a dict.");
  def(m, "split_params_by_location",
      [](nb::handle params) { return split_params_by_location(params); },
      "(params: BaseModel)"
      " -> tuple[dict[str, tuple[Any, str | None, bool | None]],"
      " dict[str, tuple[Any, str | None, bool | None]],"
      " dict[str, tuple[Any, str | None, bool | None]], Any, str | None]",
      "Split an input model's values by their `tv_in` field metadata.\n\n"
      "Returns (path, query, header, body, media_type). The three maps hold wire name -> "
      "(value, tv_style, tv_explode) in field order, values as model_dump(by_alias=False, "
      "exclude_none=True) gives them; fields that are None, named 'action', or placed "
      "nowhere known are left out. The body is the model's own attribute of the last "
      "'body' field, and media_type its `tv_media_type` (default 'application/json'); both "
      "are None without a body. Errors of the model library propagate.");
  def(m, "encode_param_value",
      [](nb::handle value, nb::handle style, nb::handle explode, nb::handle location) {
        return encode_param_value(value, style, explode, location);
      },
      "(value: Any, *, style: str | None, explode: bool | None, location: str)"
      " -> str | list[str] | list[tuple[str, str]]",
      "Serialise one parameter value by its OpenAPI style.\n\n"
      "Path values use style 'simple' (explode default False) and are percent-encoded with "
      "no safe characters; header values use 'simple' and are sent as text; any other "
      "location is the query, style 'form' (explode default True), where an exploded list "
      "gives a list of texts and an exploded dict a list of (key, value) pairs. Values are "
      "written as str() writes them, except that an enum member, also inside a list or "
      "dict, is written as its value. Raises ValueError 'unsupported <location> style: "
      "<style>' for any other style.");
  def(m, "_apply_path_template",
      [](nb::handle tmpl, nb::handle params) { return apply_path_template(tmpl, params); },
      "(template: str, path_params: dict[str, tuple[Any, str | None, bool | None]]) -> str",
      "The template with every '{name}' replaced by its encoded path value; unknown "
      "placeholders stay.");
  def(m, "_build_query_pairs", [](nb::handle params) { return build_query_pairs(params); },
      "(query_params: dict[str, tuple[Any, str | None, bool | None]]) -> list[tuple[str, str]]",
      "The (name, value) query pairs in request order.");
  def(m, "_build_headers", [](nb::handle params) { return build_headers(params); },
      "(header_params: dict[str, tuple[Any, str | None, bool | None]]) -> dict[str, str]",
      "The header map, names as declared.");
}

}  // namespace tv::rest
