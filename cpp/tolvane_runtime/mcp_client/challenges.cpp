// WWW-Authenticate challenges of an MCP server's 401 and 403 answers.
//
// The parse runs on the interpreter's own str methods and compiled regular
// expressions, so any str (NUL characters and lone surrogates included) is
// read exactly as Python code would read it: nothing is encoded, nothing is
// cut short.
#include <tv/core.hpp>

#include "host.hpp"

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

// A module global looked up at call time, as a Python function would.
nb::object global(PyObject* key) {
  PyObject* value = tv::dict_get(nb::handle(PyModule_GetDict(tv::this_module().ptr())), nb::handle(key));
  if (value == nullptr) {
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", key);
    tv::throw_error_already_set();
  }
  return nb::borrow(value);
}

// The first group of the leftmost match of `pattern` in `text`, or None.
nb::object first_capture(nb::handle pattern, nb::handle text) {
  PyObject* argv[] = {pattern.ptr(), text.ptr()};
  nb::object match = tv::steal_or_throw(
      PyObject_VectorcallMethod(names.search, argv, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  if (match.is_none()) return match;
  return tv::steal_or_throw(PyObject_GetItem(match.ptr(), names.one));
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
  nb::object error = first_capture(global(names.error_re), raw);
  nb::object scope = first_capture(global(names.scope_re), raw);
  nb::object description = first_capture(nb::handle(description_re), raw);
  nb::object parse_metadata_url = global(names.parse_resource_metadata_url);
  nb::object resource_metadata =
      tv::steal_or_throw(PyObject_CallOneArg(parse_metadata_url.ptr(), raw.ptr()));

  nb::object cls = global(names.challenge_class);
  PyObject* argv[] = {scheme.ptr(), error.ptr(), description.ptr(), resource_metadata.ptr(),
                      scope.ptr(), raw.ptr()};
  return tv::steal_or_throw(PyObject_Vectorcall(cls.ptr(), argv, 0, names.record_kwnames));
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
  m.attr("_ERROR_RE") = re.attr("compile")(R"re(error\s*=\s*"([^"]+)")re", ignorecase);
  m.attr("_SCOPE_RE") = re.attr("compile")(R"re(scope\s*=\s*"([^"]+)")re", ignorecase);
  description_re =
      re.attr("compile")(R"re(error_description\s*=\s*"([^"]+)")re", ignorecase).release().ptr();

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

  m.attr("WwwAuthenticateChallenge") = make_challenge_class();

  tv::def(m, "parse_www_authenticate", &parse_www_authenticate,
          "(header_value: str | None) -> WwwAuthenticateChallenge | None",
          "Parse a WWW-Authenticate header value into a WwwAuthenticateChallenge.\n\n"
          "Returns None for None, the empty text or nothing but whitespace. The scheme is the "
          "text before the first blank; error, error_description and scope are the first quoted "
          "values anywhere in the header (names matched in any case, values kept verbatim); the "
          "resource metadata URL comes from the host's parse_resource_metadata_url, looked up "
          "in this module at call time, whose errors pass unchanged. Raises nothing of its own.");
}
