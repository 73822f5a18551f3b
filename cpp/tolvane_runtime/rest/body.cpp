// The request body of an action: the keyword arguments (json, data, files or
// content) with which the HTTP client builds it, chosen by media type.
#include "rest.hpp"

namespace tv::rest {

namespace {

bool is_bytes(nb::handle v) { return PyBytes_Check(v.ptr()) || PyByteArray_Check(v.ptr()); }

nb::object as_bytes(nb::handle v) {
  if (PyBytes_CheckExact(v.ptr())) return nb::borrow(v);
  return steal_or_throw(PyBytes_FromObject(v.ptr()));
}

nb::object utf8(nb::handle text) {
  return steal_or_throw(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "strict"));
}

bool starts_with(nb::handle text, PyObject* prefix) {
  const Py_ssize_t r = PyUnicode_Tailmatch(text.ptr(), prefix, 0, PY_SSIZE_T_MAX, -1);
  if (r < 0) throw_error_already_set();
  return r != 0;
}

bool ends_with(nb::handle text, PyObject* suffix) {
  const Py_ssize_t r = PyUnicode_Tailmatch(text.ptr(), suffix, 0, PY_SSIZE_T_MAX, 1);
  if (r < 0) throw_error_already_set();
  return r != 0;
}

// base64.b64decode(text, validate=False): characters outside the alphabet
// are discarded before decoding.
nb::object lenient_b64decode(nb::handle text) {
  return module_global("base64").attr("b64decode")(text, tv::arg("validate") = false);
}

// A lenient decode, or null when the decoder refuses the text.
nb::object try_b64decode(nb::handle text) {
  try {
    return lenient_b64decode(text);
  } catch (nb::python_error& e) {
    if (!error_matches(e, PyExc_Exception)) throw;
    return nb::object();
  }
}

// Media types whose bodies are text: a text body goes out as its UTF-8
// bytes, never through the lenient base64 decode, which would turn ordinary
// words into bytes nobody sent.
bool is_textual(nb::handle essence) {
  return starts_with(essence, TV_STR("text/")) || equals(essence, TV_STR("application/xml")) ||
         ends_with(essence, TV_STR("+xml"));
}

nb::object dump_by_alias(nb::handle model) {
  return model.attr("model_dump")(tv::arg("by_alias") = true, tv::arg("exclude_none") = true);
}

bool is_model(nb::handle value) {
  const int r = PyObject_IsInstance(value.ptr(), module_global("BaseModel").ptr());
  if (r < 0) throw_error_already_set();
  return r != 0;
}

nb::dict only(PyObject* key, nb::handle value) {
  nb::dict args;
  args[key] = value;
  return args;
}

nb::object multipart_arguments(nb::handle plain) {
  nb::object files = steal_or_throw(PyList_New(0));
  nb::dict form;
  for_each_item(plain, [&](nb::handle key, nb::handle value) {
    if (PyUnicode_Check(value.ptr()) && looks_base64(value)) {
      nb::object decoded = try_b64decode(value);
      if (decoded.is_valid()) {
        if (PyList_Append(files.ptr(), nb::make_tuple(key, nb::make_tuple(key, decoded)).ptr()) < 0)
          throw_error_already_set();
        return;
      }
    }
    if (is_bytes(value)) {
      if (PyList_Append(files.ptr(), nb::make_tuple(key, nb::make_tuple(key, as_bytes(value))).ptr()) < 0)
        throw_error_already_set();
      return;
    }
    if (PyObject_SetItem(form.ptr(), key.ptr(), field_text(value).ptr()) < 0)
      throw_error_already_set();
  });
  nb::dict args;
  const bool has_files = PyList_GET_SIZE(files.ptr()) > 0;
  if (PyDict_GET_SIZE(form.ptr()) > 0) {
    if (has_files) {
      args["data"] = form;
    } else {
      // With `data` alone the HTTP client would send a URL-encoded form.
      // Text parts without a file name render exactly as form fields and
      // keep the body multipart.
      for_each_item(form, [&](nb::handle key, nb::handle text) {
        if (PyList_Append(files.ptr(), nb::make_tuple(key, nb::make_tuple(nb::none(), text)).ptr()) < 0)
          throw_error_already_set();
      });
      args["files"] = files;
      return args;
    }
  }
  if (has_files) args["files"] = files;
  return args;
}

// A list, tuple or dict that json_native is inside, and how far.
struct JsonLevel {
  explicit JsonLevel(nb::handle container) : source(nb::borrow(container)) {}
  nb::object source;
  nb::object items;  // the fast sequence, or the iterator of a subclass's items()
  Py_ssize_t pos = 0;
};

bool json_scalar(PyObject* o) {
  return o == Py_None || PyUnicode_Check(o) || PyLong_Check(o) || PyFloat_Check(o);
}

// True when the HTTP client's JSON encoder takes `value` as it stands: text,
// numbers, booleans and None, in lists, tuples and dicts whose keys are
// text, numbers, booleans or None. Subclasses count, as they do for the
// encoder. The walk keeps its own stack (see WalkStack).
bool json_native(nb::handle value) {
  WalkStack<JsonLevel> walk(" while checking a JSON body");
  nb::object next = nb::borrow(value);
  for (;;) {
    if (next.is_valid()) {
      PyObject* o = next.ptr();
      const bool sequence = PyList_Check(o) || PyTuple_Check(o);
      if (!json_scalar(o)) {
        if (!sequence && !PyDict_Check(o)) return false;
        // A value that holds itself is left to the encoder, which refuses it.
        if (!walk.on(o)) {
          JsonLevel& level = walk.push(o, next);
          if (sequence) {
            // The encoder reads lists and tuples, subclasses too, item by item.
            level.items = steal_or_throw(PySequence_Fast(o, ""));
          } else if (!PyDict_CheckExact(o)) {
            level.items = steal_or_throw(PyObject_GetIter(next.attr("items")().ptr()));
          }
        }
      }
      next.reset();
    }
    if (walk.empty()) return true;
    JsonLevel& level = walk.top();
    PyObject* source = level.source.ptr();
    PyObject* key = nullptr;
    if (!level.items.is_valid()) {
      PyObject* v;
      if (PyDict_Next(source, &level.pos, &key, &v)) {
        // The dict may change under code that a subclass runs; hold the pair.
        next = nb::borrow(v);
        if (!json_scalar(key)) return false;
      }
    } else if (PyList_Check(source) || PyTuple_Check(source)) {
      PyObject* fast = level.items.ptr();
      if (level.pos < PySequence_Fast_GET_SIZE(fast)) {
        next = nb::borrow(PySequence_Fast_GET_ITEM(fast, level.pos++));
      }
    } else {
      PyObject* raw = PyIter_Next(level.items.ptr());
      if (raw != nullptr) {
        std::vector<nb::object> kv = unpack(nb::steal(raw), 2);
        if (!json_scalar(kv[0].ptr())) return false;
        next = std::move(kv[1]);
      } else if (PyErr_Occurred()) {
        throw_error_already_set();
      }
    }
    if (!next.is_valid()) walk.pop();
  }
}

// What goes out under `json`: a body that the encoder takes as it stands is
// passed on untouched, so that it is written exactly as before; anything
// else (models at any depth, dates, UUIDs, decimals, enum members, sets) as
// pydantic's JSON mode writes it, models by alias and without None fields.
nb::object json_plain(nb::handle body) {
  if (json_native(body)) return nb::borrow(body);
  return module_global("to_jsonable_python")(
      body, tv::arg("by_alias") = true, tv::arg("exclude_none") = true,
      tv::arg("fallback") = module_global("_not_json_serializable"));
}

}  // namespace

nb::object media_essence(nb::handle media_type) {
  return strip(lower(media_type).attr("partition")(";")[0]);
}

nb::object body_to_jsonable(nb::handle body) {
  if (is_model(body)) return dump_by_alias(body);
  return nb::borrow(body);
}

bool looks_base64(nb::handle value) {
  const Py_ssize_t n = PyObject_Length(value.ptr());
  if (n < 0) throw_error_already_set();
  if (n < 64 || n % 4 != 0) return false;
  // Unpadded text is never taken for a file.
  nb::object tail = steal_or_throw(PySequence_GetSlice(value.ptr(), n - 3, n));
  if (!contains(tail, TV_STR("="))) return false;
  return !module_global("_BASE64_TEXT").attr("fullmatch")(value).is_none();
}

nb::object encode_request_body(nb::handle body, nb::handle media_type) {
  nb::object declared = truthy(media_type) ? nb::borrow(media_type)
                                           : nb::borrow(TV_STR("application/json"));
  // A charset or boundary qualifies the type without changing it.
  nb::object effective = media_essence(declared);
  if (body.is_none()) return nb::dict();

  if (equals(effective, TV_STR("application/json")) || ends_with(effective, TV_STR("+json"))) {
    return only(TV_STR("json"), json_plain(body));
  }
  if (equals(effective, TV_STR("application/x-www-form-urlencoded"))) {
    nb::object plain = body_to_jsonable(body);
    if (!PyDict_Check(plain.ptr())) raise(PyExc_ValueError, "form-urlencoded body must be an object");
    nb::dict data;
    for_each_item(plain, [&](nb::handle key, nb::handle value) {
      if (PyObject_SetItem(data.ptr(), text_form(key).ptr(), text_form(value).ptr()) < 0)
        throw_error_already_set();
    });
    return only(TV_STR("data"), data);
  }
  if (starts_with(effective, TV_STR("multipart/"))) {
    nb::object plain = body_to_jsonable(body);
    if (!PyDict_Check(plain.ptr())) raise(PyExc_ValueError, "multipart body must be an object");
    return multipart_arguments(plain);
  }

  if (is_bytes(body)) return only(TV_STR("content"), as_bytes(body));
  const bool textual = is_textual(effective);
  if (PyUnicode_Check(body.ptr())) {
    if (textual) return only(TV_STR("content"), utf8(body));
    nb::object decoded = try_b64decode(body);
    return only(TV_STR("content"), decoded.is_valid() ? decoded : utf8(body));
  }
  if (is_model(body)) {
    nb::object dump = dump_by_alias(body);
    if (PyDict_Check(dump.ptr()) && PyDict_GET_SIZE(dump.ptr()) == 1) {
      nb::object only_value = steal_or_throw(PyDict_Values(dump.ptr()))[0];
      if (PyUnicode_Check(only_value.ptr())) {
        return only(TV_STR("content"),
                    textual ? utf8(only_value) : lenient_b64decode(only_value));
      }
    }
    return only(TV_STR("content"), utf8(text_form(dump)));
  }
  return only(TV_STR("content"), utf8(text_form(body)));
}

void define_body(nb::module_& m) {
  m.attr("_BASE64_TEXT") = module_global("re").attr("compile")("[A-Za-z0-9+/]+={0,2}");
  def(m, "_body_to_jsonable", [](nb::handle body) { return body_to_jsonable(body); },
      "(body: Any) -> Any",
      "A model as model_dump(by_alias=True, exclude_none=True); anything else unchanged.");
  def(m, "_encode_request_body",
      [](nb::handle body, nb::handle media_type) { return encode_request_body(body, media_type); },
      "(body: Any, media_type: str | None) -> dict[str, Any]",
      "The HTTP client's body arguments (json, data, files or content) for `body` under "
      "`media_type` (default 'application/json'; its type decides, in any letter case and "
      "without parameters). A JSON body that the encoder takes as it stands is passed on "
      "unchanged, anything else as pydantic's JSON mode writes it (models by alias, without "
      "None fields); TypeError for a value that neither can write. Raises ValueError when a "
      "form or multipart body is not an object.");
  def(m, "_not_json_serializable",
      [](nb::handle value) -> nb::object {
        nb::object name = steal_or_throw(PyType_GetName(Py_TYPE(value.ptr())));
        raise(PyExc_TypeError, format("Object of type %U is not JSON serializable", name.ptr()));
      },
      "(value: Any) -> NoReturn",
      "Raises the TypeError of the JSON encoder for a value that neither it nor pydantic "
      "can write.");
  def(m, "_looks_base64", [](nb::handle value) { return looks_base64(value); },
      "(value: str) -> bool",
      "True for padded standard base64 text of at least 64 characters, the form that a "
      "multipart file part takes.");
}

}  // namespace tv::rest
