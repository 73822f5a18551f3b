#include <tv/core.hpp>

#include <vector>

namespace tv {

void throw_error_already_set() {
  if (!PyErr_Occurred()) {
    PyErr_SetString(PyExc_SystemError, "error return without exception set");
  }
  throw nb::python_error();
}

nb::object steal_or_throw(PyObject* o) {
  if (o == nullptr) throw_error_already_set();
  return nb::steal(o);
}

void raise(nb::handle exc_type, nb::handle message) {
  // The instance is built first, so that a message of any type (a tuple
  // included) is the error's one argument. PyErr_SetObject then chains
  // __context__ to the exception that the Python code around us is
  // handling, as a `raise` statement in Python would.
  nb::object exc = new_error(exc_type, message);
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  throw nb::python_error();
}

void raise(nb::handle exc_type, const char* message) {
  raise(exc_type, nb::str(message));
}

nb::object new_error(nb::handle exc_type, nb::handle message) {
  return steal_or_throw(PyObject_CallOneArg(exc_type.ptr(), message.ptr()));
}

namespace {

[[noreturn]] void raise_prepared(nb::handle exc) {
  PyErr_SetRaisedException(nb::borrow(exc).release().ptr());
  throw nb::python_error();
}

void set_context(nb::handle exc, nb::handle handled) {
  if (handled.is_valid() && !handled.is_none() && !exc.is(handled)) {
    PyException_SetContext(exc.ptr(), nb::borrow(handled).release().ptr());
  }
}

}  // namespace

void raise_in_handler(nb::handle exc, nb::handle handled) {
  set_context(exc, handled);
  raise_prepared(exc);
}

void raise_from(nb::handle exc, nb::handle cause, nb::handle handled) {
  set_context(exc, handled);
  // Setting __cause__ (None included) also sets __suppress_context__.
  PyException_SetCause(exc.ptr(), nb::borrow(cause).release().ptr());
  raise_prepared(exc);
}

void call_quietly(nb::handle obj, const char* method, std::initializer_list<nb::handle> args) {
  PyObject* pending = PyErr_GetRaisedException();
  PyObject* name = PyUnicode_FromString(method);
  if (name != nullptr) {
    std::vector<PyObject*> argv{obj.ptr()};
    for (nb::handle a : args) argv.push_back(a.ptr());
    PyObject* r = PyObject_VectorcallMethod(name, argv.data(), argv.size(), nullptr);
    Py_XDECREF(r);
    Py_DECREF(name);
  }
  PyErr_Clear();
  PyErr_SetRaisedException(pending);
}

bool error_matches(const nb::python_error& e, nb::handle exc_type) {
  return PyErr_GivenExceptionMatches(e.value().ptr(), exc_type.ptr()) != 0;
}

}  // namespace tv
