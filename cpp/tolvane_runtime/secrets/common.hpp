// Helpers shared by the secret-provider modules. Header-only: each module
// compiles its own copy, so no module links against another.
#pragma once

#include <tv/core.hpp>

#include <utility>

namespace tv::secrets {

// Binds SecretProvider and the two error types of the host's interface into
// the module, where call-time look-ups find them. Returns the base class.
inline nb::object bind_host_interface(nb::module_& m) {
  nb::module_ base = nb::module_::import_("tolvane_runtime.secrets.base");
  for (const char* name : {"SecretNotFoundError", "SecretProvider", "SecretProviderError"}) {
    m.attr(name) = base.attr(name);
  }
  return base.attr("SecretProvider");
}

// `import <dotted>`, through builtins.__import__ like the statement, giving
// the named module itself.
inline nb::object import_module(const char* dotted) {
  nb::str name(dotted);
  return steal_or_throw(PyImport_Import(name.ptr()));
}

// `from <dotted> import <attr>`.
inline nb::object import_from(const char* dotted, const char* attr) {
  nb::object module = import_module(dotted);
  PyObject* value = PyObject_GetAttrString(module.ptr(), attr);
  if (value != nullptr) return nb::steal(value);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error_already_set();
  PyErr_Clear();
  // A submodule that is loaded but not yet an attribute of its package.
  nb::object full = format("%s.%s", dotted, attr);
  PyObject* sub = PyImport_GetModule(full.ptr());
  if (sub != nullptr) return nb::steal(sub);
  if (PyErr_Occurred()) throw_error_already_set();
  nb::object mod_name = nb::str(dotted);
  nb::object message = format("cannot import name '%s' from '%s'", attr, dotted);
  PyErr_SetImportError(message.ptr(), mod_name.ptr(), nullptr);
  throw_error_already_set();
}

// Runs `body` as the block of `except ... as handled:`: an error that the
// block raises gets `handled` as its context, as in Python.
template <typename Body>
decltype(auto) in_handler(nb::handle handled, Body&& body) {
  try {
    return std::forward<Body>(body)();
  } catch (nb::python_error& inner) {
    raise_in_handler(inner.value(), handled);
  }
}

// Runs the SDK imports of `load`; an import failure becomes an ImportError
// with `message` (which carries the install hint), caused by the failure.
// Any other error passes unchanged.
template <typename Load>
nb::object load_sdk(const char* message, Load&& load) {
  try {
    return std::forward<Load>(load)();
  } catch (nb::python_error& e) {
    if (!error_matches(e, PyExc_ImportError)) throw;
    nb::object handled = nb::borrow(e.value());
    nb::object error = new_error(PyExc_ImportError, nb::str(message));
    raise_from(error, handled, handled);
  }
}

}  // namespace tv::secrets
