#include <tv/core.hpp>

#include <algorithm>
#include <string>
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

void raise_blanked_unicode_error(nb::handle error) {
  PyObject* e = error.ptr();
  const bool decoding = PyErr_GivenExceptionMatches(e, PyExc_UnicodeDecodeError) != 0;
  struct Fields {
    int (*start)(PyObject*, Py_ssize_t*);
    int (*end)(PyObject*, Py_ssize_t*);
    PyObject* (*encoding)(PyObject*);
    PyObject* (*reason)(PyObject*);
    PyObject* (*object)(PyObject*);
  };
  const Fields f = decoding ? Fields{PyUnicodeDecodeError_GetStart, PyUnicodeDecodeError_GetEnd,
                                     PyUnicodeDecodeError_GetEncoding,
                                     PyUnicodeDecodeError_GetReason, PyUnicodeDecodeError_GetObject}
                            : Fields{PyUnicodeEncodeError_GetStart, PyUnicodeEncodeError_GetEnd,
                                     PyUnicodeEncodeError_GetEncoding,
                                     PyUnicodeEncodeError_GetReason, PyUnicodeEncodeError_GetObject};
  Py_ssize_t start = 0, end = 0;
  if (f.start(e, &start) < 0 || f.end(e, &end) < 0) throw_error_already_set();
  nb::object encoding = steal_or_throw(f.encoding(e));
  nb::object reason = steal_or_throw(f.reason(e));
  nb::object whole = steal_or_throw(f.object(e));
  // The getters clamp the positions, but not always into order.
  const Py_ssize_t size = decoding ? PyBytes_GET_SIZE(whole.ptr()) : PyUnicode_GET_LENGTH(whole.ptr());
  end = std::clamp<Py_ssize_t>(end, 0, size);
  start = std::clamp<Py_ssize_t>(start, 0, end);
  nb::object kept;
  if (decoding) {
    std::string bytes(static_cast<std::size_t>(end), '\0');
    std::copy(PyBytes_AS_STRING(whole.ptr()) + start, PyBytes_AS_STRING(whole.ptr()) + end,
              bytes.begin() + start);
    kept = steal_or_throw(PyBytes_FromStringAndSize(bytes.data(), end));
  } else {
    nb::object zeros = steal_or_throw(PyUnicode_New(start, 0x7f));
    if (start > 0) std::fill_n(static_cast<char*>(PyUnicode_DATA(zeros.ptr())), start, '\0');
    nb::object offending = steal_or_throw(PyUnicode_Substring(whole.ptr(), start, end));
    kept = steal_or_throw(PyUnicode_Concat(zeros.ptr(), offending.ptr()));
  }
  PyObject* type = decoding ? PyExc_UnicodeDecodeError : PyExc_UnicodeEncodeError;
  nb::object blanked = steal_or_throw(PyObject_CallFunction(
      type, "OOnnO", encoding.ptr(), kept.ptr(), start, end, reason.ptr()));
  raise_in_handler(blanked, nb::none());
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
