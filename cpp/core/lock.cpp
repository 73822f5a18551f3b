#include <tv/core.hpp>

namespace tv {

namespace {

PyObject* name_acquire() {
  static PyObject* name = intern("acquire");
  return name;
}

PyObject* name_release() {
  static PyObject* name = intern("release");
  return name;
}

}  // namespace

LockGuard::LockGuard(nb::handle lock) : lock_(nb::borrow(lock)) {
  // threading's locks drop the GIL while they block, so a thread waiting
  // here never stalls the holder (or anyone else) of the interpreter.
  nb::object ok = steal_or_throw(PyObject_CallMethodNoArgs(lock_.ptr(), name_acquire()));
}

LockGuard::~LockGuard() {
  PyObject* pending = PyErr_GetRaisedException();
  PyObject* r = PyObject_CallMethodNoArgs(lock_.ptr(), name_release());
  if (r == nullptr) {
    PyErr_WriteUnraisable(lock_.ptr());
  } else {
    Py_DECREF(r);
  }
  PyErr_SetRaisedException(pending);
}

}  // namespace tv
