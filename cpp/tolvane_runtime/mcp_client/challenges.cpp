// WWW-Authenticate challenges of an MCP server's 401 and 403 answers.
//
// The parse runs on the interpreter's own str methods and compiled regular
// expressions, so any str (NUL characters and lone surrogates included) is
// read exactly as Python code would read it: nothing is encoded, nothing is
// cut short.
#include <tv/core.hpp>

#include "host.hpp"

#include <utility>

namespace {

namespace nb = nanobind;
using tv::truthy;

struct Names {
  PyObject* error_re;
  PyObject* scope_re;
  PyObject* parse_resource_metadata_url;
  PyObject* challenge_class;
  PyObject* search;
  PyObject* error;
  PyObject* is_invalid_token;
  PyObject* partition;
  PyObject* space;
  PyObject* one;
  PyObject* record_kwnames;
};
Names names;

// The pattern of error_description, which the module does not expose.
PyObject* description_re = nullptr;

// What the module made at initialisation, to tell whether a call-time
// look-up still finds it.
PyObject* original_error_re = nullptr;
PyObject* original_scope_re = nullptr;
PyObject* original_class = nullptr;
PyObject* original_init = nullptr;
PyObject* init_name = nullptr;
PyObject* match_name = nullptr;

// A module global looked up at call time, as a Python function would.
nb::object global(PyObject* key) {
  PyObject* value = tv::dict_get(nb::handle(PyModule_GetDict(tv::this_module().ptr())), nb::handle(key));
  if (value == nullptr) {
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", key);
    tv::throw_error_already_set();
  }
  return nb::borrow(value);
}

nb::object group_one(nb::object match) {
  if (match.is_none()) return match;
  return tv::steal_or_throw(PyObject_GetItem(match.ptr(), names.one));
}

// The first group of the leftmost match of `pattern` in `text`, or None.
nb::object first_capture(nb::handle pattern, nb::handle text) {
  PyObject* argv[] = {pattern.ptr(), text.ptr()};
  return group_one(tv::steal_or_throw(
      PyObject_VectorcallMethod(names.search, argv, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr)));
}

bool ascii_iequal(const Py_UCS1* at, const char* lower_word, Py_ssize_t n) {
  for (Py_ssize_t i = 0; i < n; ++i) {
    Py_UCS1 c = at[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<Py_UCS1>(c - 'A' + 'a');
    if (c != static_cast<Py_UCS1>(lower_word[i])) return false;
  }
  return true;
}

// first_capture for one of the module's own patterns, which begin with the
// ASCII word `lead`. In ASCII text that word, ignoring case, can only match
// its ASCII spellings, so no match starts anywhere else: trying the pattern
// (with its own match()) at each such place in order finds the same
// leftmost match as search() without making the engine step through every
// position. Other text, or a pattern replaced on the module, takes search().
nb::object first_capture_led(nb::handle pattern, PyObject* original, const char* lead,
                             Py_ssize_t lead_length, nb::handle text) {
  if (pattern.ptr() != original || !PyUnicode_CheckExact(text.ptr()) ||
      !PyUnicode_IS_ASCII(text.ptr())) {
    return first_capture(pattern, text);
  }
  const Py_UCS1* data = PyUnicode_1BYTE_DATA(text.ptr());
  const Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
  for (Py_ssize_t at = 0; at + lead_length <= length; ++at) {
    if (!ascii_iequal(data + at, lead, lead_length)) continue;
    nb::object pos = tv::steal_or_throw(PyLong_FromSsize_t(at));
    PyObject* argv[] = {pattern.ptr(), text.ptr(), pos.ptr()};
    nb::object match = tv::steal_or_throw(PyObject_VectorcallMethod(
        match_name, argv, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!match.is_none()) return group_one(std::move(match));
  }
  return nb::none();
}

// WwwAuthenticateChallenge(scheme=..., ..., raw=...). While the class and its
// generated __init__ are the module's own, the fields are stored as that
// __init__ stores them (object.__setattr__, in field order) without the
// round trip through its Python code.
nb::object make_record(PyObject* const* values) {
  nb::object cls = global(names.challenge_class);
  PyTypeObject* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  if (cls.ptr() == original_class && type->tp_new == PyBaseObject_Type.tp_new &&
      tv::dict_get(nb::handle(type->tp_dict), nb::handle(init_name)) == original_init) {
    nb::object empty = tv::steal_or_throw(PyTuple_New(0));
    nb::object record = tv::steal_or_throw(type->tp_new(type, empty.ptr(), nullptr));
    for (Py_ssize_t i = 0; i < 6; ++i) {
      PyObject* field = PyTuple_GET_ITEM(names.record_kwnames, i);
      if (PyObject_GenericSetAttr(record.ptr(), field, values[i]) < 0) tv::throw_error_already_set();
    }
    return record;
  }
  return tv::steal_or_throw(PyObject_Vectorcall(cls.ptr(), values, 0, names.record_kwnames));
}

// The text before the first U+0020, or all of it.
nb::object scheme_of(nb::handle raw) {
  if (PyUnicode_Check(raw.ptr())) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(raw.ptr());
    const Py_ssize_t at = PyUnicode_FindChar(raw.ptr(), ' ', 0, length, 1);
    if (at == -2) tv::throw_error_already_set();
    if (at < 0) return nb::borrow(raw);
    return tv::steal_or_throw(PyUnicode_Substring(raw.ptr(), 0, at));
  }
  PyObject* argv[] = {raw.ptr(), names.space};
  nb::object parts = tv::steal_or_throw(
      PyObject_VectorcallMethod(names.partition, argv, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  return parts[0];
}

nb::object parse_www_authenticate(nb::handle header_value) {
  if (header_value.is_none() || !truthy(header_value)) return nb::none();
  nb::object raw = tv::strip(header_value);
  if (!truthy(raw)) return nb::none();

  nb::object scheme = scheme_of(raw);
  // Each search covers the whole value, so with several challenges in one
  // header the leftmost match anywhere wins.
  nb::object error = first_capture_led(global(names.error_re), original_error_re, "error", 5, raw);
  nb::object scope = first_capture_led(global(names.scope_re), original_scope_re, "scope", 5, raw);
  nb::object description =
      first_capture_led(nb::handle(description_re), description_re, "error_description", 17, raw);
  nb::object parse_metadata_url = global(names.parse_resource_metadata_url);
  nb::object resource_metadata =
      tv::steal_or_throw(PyObject_CallOneArg(parse_metadata_url.ptr(), raw.ptr()));

  PyObject* values[] = {scheme.ptr(), error.ptr(), description.ptr(), resource_metadata.ptr(),
                        scope.ptr(), raw.ptr()};
  return make_record(values);
}

// error, lower-cased, equals `code`; a None error counts as the empty text.
bool error_is(nb::handle self, const char* code) {
  nb::object error = tv::get_attr(self, names.error);
  if (error.is_none()) error = nb::str("");
  return tv::lower(error).equal(nb::str(code));
}

nb::object read_only(const char* name, bool (*getter)(nb::handle), const char* doc) {
  nb::object fget = tv::method(name, getter, "(self) -> bool", doc);
  fget.attr("__qualname__") = tv::format("WwwAuthenticateChallenge.%s", name);
  return nb::borrow(reinterpret_cast<PyObject*>(&PyProperty_Type))(fget, nb::none(), nb::none(), doc);
}

nb::object make_challenge_class() {
  nb::object str_t = nb::borrow(reinterpret_cast<PyObject*>(&PyUnicode_Type));
  nb::object optional_str = tv::steal_or_throw(
      PyNumber_Or(str_t.ptr(), reinterpret_cast<PyObject*>(Py_TYPE(Py_None))));
  nb::list fields;
  fields.append(nb::make_tuple("scheme", str_t));
  fields.append(nb::make_tuple("error", optional_str));
  fields.append(nb::make_tuple("error_description", optional_str));
  fields.append(nb::make_tuple("resource_metadata", optional_str));
  fields.append(nb::make_tuple("scope", optional_str));
  fields.append(nb::make_tuple("raw", str_t));

  nb::dict body;
  body["is_invalid_token"] = read_only(
      "is_invalid_token", [](nb::handle self) { return error_is(self, "invalid_token"); },
      "True when the error code, lower-cased, is 'invalid_token'.");
  body["is_insufficient_scope"] = read_only(
      "is_insufficient_scope", [](nb::handle self) { return error_is(self, "insufficient_scope"); },
      "True when the error code, lower-cased, is 'insufficient_scope'.");
  body["treat_as_unauthorized"] = read_only(
      "treat_as_unauthorized",
      [](nb::handle self) {
        return truthy(tv::get_attr(self, names.is_invalid_token)) ||
               tv::get_attr(self, names.error).is_none();
      },
      "True when the token should be obtained or refreshed: an 'invalid_token' error, or no "
      "error code at all.");

  nb::dict options;
  options["frozen"] = true;
  options["namespace"] = body;
  nb::object cls = tv::make_dataclass("WwwAuthenticateChallenge", fields, options);
  cls.attr("__doc__") =
      "A parsed WWW-Authenticate header value (immutable).\n\n"
      "`scheme` is the text before the first blank, case kept; `error`, `error_description` "
      "and `scope` are the quoted parameters verbatim, or None; `resource_metadata` is the "
      "protected-resource metadata URL the header names, or None; `raw` is the whole value, "
      "trimmed.";
  return cls;
}

}  // namespace

NB_MODULE(challenges, m) {
  tv::init_module(m);
  m.doc() =
      "WWW-Authenticate challenges of an MCP server's 401 and 403 answers: whether to get a "
      "token again or to ask for more scope, and where the protected-resource metadata lies.";

  tv::mcp_client::import_from_sibling(m, "discovery", {"parse_resource_metadata_url"});

  nb::module_ re = nb::module_::import_("re");
  nb::object ignorecase = re.attr("IGNORECASE");
  nb::object error_re = re.attr("compile")(R"re(error\s*=\s*"([^"]+)")re", ignorecase);
  nb::object scope_re = re.attr("compile")(R"re(scope\s*=\s*"([^"]+)")re", ignorecase);
  m.attr("_ERROR_RE") = error_re;
  m.attr("_SCOPE_RE") = scope_re;
  original_error_re = error_re.release().ptr();
  original_scope_re = scope_re.release().ptr();
  description_re =
      re.attr("compile")(R"re(error_description\s*=\s*"([^"]+)")re", ignorecase).release().ptr();
  init_name = tv::intern("__init__");
  match_name = tv::intern("match");

  names = Names{
      tv::intern("_ERROR_RE"),
      tv::intern("_SCOPE_RE"),
      tv::intern("parse_resource_metadata_url"),
      tv::intern("WwwAuthenticateChallenge"),
      tv::intern("search"),
      tv::intern("error"),
      tv::intern("is_invalid_token"),
      tv::intern("partition"),
      tv::intern(" "),
      PyLong_FromLong(1),
      nb::make_tuple("scheme", "error", "error_description", "resource_metadata", "scope", "raw")
          .release()
          .ptr(),
  };

  nb::object challenge_class = make_challenge_class();
  m.attr("WwwAuthenticateChallenge") = challenge_class;
  original_init = tv::steal_or_throw(PyObject_GetAttr(challenge_class.ptr(), init_name)).release().ptr();
  original_class = challenge_class.release().ptr();

  tv::def(m, "parse_www_authenticate", &parse_www_authenticate,
          "(header_value: str | None) -> WwwAuthenticateChallenge | None",
          "Parse a WWW-Authenticate header value into a WwwAuthenticateChallenge.\n\n"
          "Returns None for None, the empty text or nothing but whitespace. The scheme is the "
          "text before the first blank; error, error_description and scope are the first quoted "
          "values anywhere in the header (names matched in any case, values kept verbatim); the "
          "resource metadata URL comes from the host's parse_resource_metadata_url, looked up "
          "in this module at call time, whose errors pass unchanged. Raises nothing of its own.");
}
