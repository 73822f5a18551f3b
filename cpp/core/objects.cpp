/*
 * Wraps Python C API calls so that a failure surfaces as a C++ exception instead of a null or
 * negative return. Object results come back owned, except from intern and dict_get, which hand out
 * raw pointers with different ownership. mapping_get builds on both of these, while unpack drives
 * the iterator protocol by hand.
 */
#include <tv/core.hpp>

namespace tv {

// The result is a new reference. Callers park it in a function-local static and do not release it,
// so the name stays valid for later calls.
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

bool contains(nb::handle container, nb::handle item) {
  const int r = PySequence_Contains(container.ptr(), item.ptr());
  if (r < 0) throw_error_already_set();
  return r != 0;
}

nb::object get_attr(nb::handle o, PyObject* name) {
  return steal_or_throw(PyObject_GetAttr(o.ptr(), name));
}

// The lookup swallows AttributeError alone and then leaves value null, which selects the fallback.
// Other errors raised by a property or __getattr__ still propagate.
nb::object get_attr_or(nb::handle o, PyObject* name, nb::handle fallback) {
  PyObject* value = nullptr;
  if (_PyObject_LookupAttr(o.ptr(), name, &value) < 0) throw_error_already_set();
  return value != nullptr ? nb::steal(value) : nb::borrow(fallback);
}

void set_attr(nb::handle o, PyObject* name, nb::handle value) {
  if (PyObject_SetAttr(o.ptr(), name, value.ptr()) < 0) throw_error_already_set();
}

// Returns a borrowed reference that the dict keeps alive, or null for a missing key. An unhashable
// key or a failing __eq__ throws.
PyObject* dict_get(nb::handle dict, nb::handle key) {
  PyObject* v = PyDict_GetItemWithError(dict.ptr(), key.ptr());
  if (v == nullptr && PyErr_Occurred()) throw_error_already_set();
  return v;
}

nb::object str_of(nb::handle o) {
  // A str subclass skips this shortcut because it may override __str__.
  if (PyUnicode_CheckExact(o.ptr())) return nb::borrow(o);
  return steal_or_throw(PyObject_Str(o.ptr()));
}

nb::str type_qualname(nb::handle o) {
  return nb::steal<nb::str>(steal_or_throw(PyType_GetQualName(Py_TYPE(o.ptr()))).release());
}

// Identical objects count as equal without __eq__ being called, so a NaN equals itself here.
bool equals(nb::handle a, nb::handle b) {
  const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) throw_error_already_set();
  return r != 0;
}

nb::object mapping_get(nb::handle mapping, nb::handle key) {
  // Only an exact dict takes the direct path, since a subclass may override get. Either way a
  // missing key gives None.
  if (PyDict_CheckExact(mapping.ptr())) {
    PyObject* v = dict_get(mapping, key);
    return v == nullptr ? nb::none() : nb::borrow(v);
  }
  static PyObject* get = intern("get");
  // The mapping sits in slot 0 as the receiver, so the count of 2 includes it. The offset flag
  // lets the call overwrite that slot temporarily.
  PyObject* args[] = {mapping.ptr(), key.ptr()};
  return steal_or_throw(
      PyObject_VectorcallMethod(get, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

void set_item(nb::handle mapping, nb::handle key, nb::handle value) {
  if (PyObject_SetItem(mapping.ptr(), key.ptr(), value.ptr()) < 0) throw_error_already_set();
}

void append(nb::handle list, nb::handle item) {
  if (PyList_Append(list.ptr(), item.ptr()) < 0) throw_error_already_set();
}

nb::object join(nb::handle separator, nb::handle parts) {
  return steal_or_throw(PyUnicode_Join(separator.ptr(), parts.ptr()));
}

nb::object join(const char* separator, nb::handle parts) { return join(nb::str(separator), parts); }

std::vector<nb::object> unpack(nb::handle obj, Py_ssize_t n) {
  PyObject* it = PyObject_GetIter(obj.ptr());
  if (it == nullptr) {
    // Rewords the error only when the type has no iteration support. A TypeError raised inside an
    // object's own __iter__ passes through unchanged.
    if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(obj.ptr())->tp_iter == nullptr &&
        !PySequence_Check(obj.ptr())) {
      PyErr_Clear();
      raise(PyExc_TypeError,
            format("cannot unpack non-iterable %s object", Py_TYPE(obj.ptr())->tp_name));
    }
    throw_error_already_set();
  }
  nb::object iter = nb::steal(it);
  std::vector<nb::object> items;
  items.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyIter_Next(iter.ptr());
    // Null means either exhaustion or an error. With n = 3 and two items, the loop stops at i = 2
    // and reports "expected 3, got 2".
    if (item == nullptr) {
      if (PyErr_Occurred()) throw_error_already_set();
      raise(PyExc_ValueError,
            format("not enough values to unpack (expected %zd, got %zd)", n, i));
    }
    items.push_back(nb::steal(item));
  }
  // One further pull detects a surplus, so even an endless iterator is read at most n + 1 times.
  PyObject* extra = PyIter_Next(iter.ptr());
  if (extra != nullptr) {
    Py_DECREF(extra);
    raise(PyExc_ValueError, format("too many values to unpack (expected %zd)", n));
  }
  if (PyErr_Occurred()) throw_error_already_set();
  return items;
}

}  // namespace tv
