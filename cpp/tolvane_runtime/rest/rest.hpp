// Shared declarations of the REST connector module: the parameter encoders,
// the body encoder and the connector base, each in its own source file.
#pragma once

#include <tv/async.hpp>

namespace tv::rest {

// An interned str for a name or literal used at every call; one per call site.
#define TV_STR(text)                               \
  ([]() -> PyObject* {                             \
    static PyObject* interned = ::tv::intern(text); \
    return interned;                               \
  }())

// Calls fn(key, value) for every item of a dict, in its order (`.items()`
// for subclasses, as iterating in Python would).
template <typename Fn>
void for_each_item(nb::handle mapping, Fn&& fn) {
  if (PyDict_CheckExact(mapping.ptr())) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(mapping.ptr(), &pos, &key, &value)) {
      // The dict may change under a callback that runs Python code; hold
      // the pair for the call.
      nb::object k = nb::borrow(key), v = nb::borrow(value);
      fn(k, v);
    }
    return;
  }
  nb::object items = mapping.attr("items")();
  for (nb::handle item : items) {
    std::vector<nb::object> kv = unpack(item, 2);
    fn(kv[0], kv[1]);
  }
}

// The text form of a parameter or field value: str() of it, with every enum
// member in it written as its value ("active", not "Status.ACTIVE").
nb::object text_form(nb::handle value);
// Text as it stands (a str subclass included, unless it is an enum member);
// anything else its text form.
nb::object field_text(nb::handle value);

// Parameter placement and encoding.
nb::object field_extra(nb::handle model, nb::handle name);
nb::object split_params_by_location(nb::handle params);
nb::object encode_param_value(nb::handle value, nb::handle style, nb::handle explode,
                              nb::handle location);
nb::object apply_path_template(nb::handle tmpl, nb::handle path_params);
// The path of a request: apply_path_template, refusing a value that encodes
// to empty text and a placeholder that no value fills (ValueError).
nb::object request_path(nb::handle tmpl, nb::handle path_params);
nb::object build_query_pairs(nb::handle query_params);
nb::object build_headers(nb::handle header_params);
void define_params(nb::module_& m);

// Request bodies.
// The type of a media type without its parameters, lower-cased and trimmed
// ("application/json" for "Application/JSON ; charset=utf-8").
nb::object media_essence(nb::handle media_type);
nb::object body_to_jsonable(nb::handle body);
nb::object encode_request_body(nb::handle body, nb::handle media_type);
bool looks_base64(nb::handle value);
void define_body(nb::module_& m);

// The response envelope, the connector base and its request log filter.
void define_connector(nb::module_& m);

}  // namespace tv::rest
