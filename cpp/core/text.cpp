/*
 * Builds and examines Python text. format and repr create strings, strip and lower call the Python
 * methods by name, and the three predicates answer false for anything that is not a str. is_blank
 * works through strip, while the two scanning predicates read the stored characters directly and
 * stop at the first match.
 */
#include <tv/core.hpp>

#include <cstdarg>

namespace tv {

nb::str format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  PyObject* s = PyUnicode_FromFormatV(fmt, ap);
  // Runs before the result is checked, so a failed format still ends the argument list before
  // throwing.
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
  // The empty string counts as blank too, because stripping it leaves length 0.
  return PyUnicode_GET_LENGTH(strip(s).ptr()) == 0;
}

bool has_control_or_space(nb::handle s) {
  PyObject* text = s.ptr();
  if (!PyUnicode_Check(text)) return false;
  const int kind = PyUnicode_KIND(text);
  const void* data = PyUnicode_DATA(text);
  const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
  for (Py_ssize_t i = 0; i < length; ++i) {
    const Py_UCS4 c = PyUnicode_READ(kind, data, i);
    // Covers the control ranges U+0000 to U+001F and U+007F to U+009F. The whitespace test adds
    // the plain space and wider ones such as U+00A0.
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f) || Py_UNICODE_ISSPACE(c)) return true;
  }
  return false;
}

bool has_lone_surrogate(nb::handle s) {
  PyObject* text = s.ptr();
  if (!PyUnicode_Check(text)) return false;
  // A one-byte text cannot hold one, and a str never holds a valid pair: the
  // interpreter stores a code point above U+FFFF as itself.
  const int kind = PyUnicode_KIND(text);
  if (kind == PyUnicode_1BYTE_KIND) return false;
  const void* data = PyUnicode_DATA(text);
  const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  for (Py_ssize_t i = 0; i < n; ++i) {
    const Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (c >= 0xD800 && c <= 0xDFFF) return true;
  }
  return false;
}

}  // namespace tv
