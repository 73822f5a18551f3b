#include <tv/core.hpp>

#include <cstdarg>

namespace tv {

nb::str format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  PyObject* s = PyUnicode_FromFormatV(fmt, ap);
  va_end(ap);
  return nb::borrow<nb::str>(steal_or_throw(s));
}

nb::str repr(nb::handle o) {
  return nb::borrow<nb::str>(steal_or_throw(PyObject_Repr(o.ptr())));
}

nb::object strip(nb::handle s) {
  static PyObject* name = intern("strip");
  return steal_or_throw(PyObject_CallMethodNoArgs(s.ptr(), name));
}

nb::object lower(nb::handle s) {
  static PyObject* name = intern("lower");
  return steal_or_throw(PyObject_CallMethodNoArgs(s.ptr(), name));
}

bool is_blank(nb::handle s) {
  if (!PyUnicode_Check(s.ptr())) return false;
  return PyUnicode_GET_LENGTH(strip(s).ptr()) == 0;
}

}  // namespace tv
