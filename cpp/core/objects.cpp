#include <tv/core.hpp>

namespace tv {

PyObject* intern(const char* text) {
  PyObject* o = PyUnicode_InternFromString(text);
  if (o == nullptr) throw_error_already_set();
  return o;
}

bool truthy(nb::handle o) {
  const int r = PyObject_IsTrue(o.ptr());
  if (r < 0) throw_error_already_set();
  return r != 0;
}

nb::object get_attr(nb::handle o, PyObject* name) {
  return steal_or_throw(PyObject_GetAttr(o.ptr(), name));
}

void set_attr(nb::handle o, PyObject* name, nb::handle value) {
  if (PyObject_SetAttr(o.ptr(), name, value.ptr()) < 0) throw_error_already_set();
}

PyObject* dict_get(nb::handle dict, nb::handle key) {
  PyObject* v = PyDict_GetItemWithError(dict.ptr(), key.ptr());
  if (v == nullptr && PyErr_Occurred()) throw_error_already_set();
  return v;
}

}  // namespace tv
