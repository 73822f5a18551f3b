// ChainedSecretProvider: asks its member providers in order. A miss moves on
// to the next member; a broken member ends the look-up with its own error,
// so that a failing store is never hidden behind a later one that answers.
#include "common.hpp"

namespace tv::secrets::chained {

namespace {

PyObject* name_providers() {
  static PyObject* name = intern("_providers");
  return name;
}

PyObject* name_get_secret() {
  static PyObject* name = intern("get_secret");
  return name;
}

// True when the member's error only says that it lacks the key. A broken
// provider is tested first: its error ends the chain whatever else it is.
bool is_miss(nb::handle error) {
  auto matches = [&](nb::handle type) {
    return PyErr_GivenExceptionMatches(error.ptr(), type.ptr()) != 0;
  };
  if (matches(module_global("SecretProviderError"))) return false;
  return matches(module_global("SecretNotFoundError")) || matches(PyExc_KeyError);
}

void init_chain(nb::handle self, nb::handle providers_arg) {
  nb::tuple providers = nb::borrow<nb::tuple>(providers_arg);
  if (providers.size() == 0) {
    raise(PyExc_ValueError, "ChainedSecretProvider requires at least one provider");
  }
  // *providers is a new tuple: immutable, members in the order given.
  if (PyObject_SetAttr(self.ptr(), name_providers(), providers.ptr()) < 0) {
    throw_error_already_set();
  }
}

nb::object chain_get_secret(nb::handle self, nb::handle key) {
  nb::object providers = steal_or_throw(PyObject_GetAttr(self.ptr(), name_providers()));
  nb::object members = steal_or_throw(PySequence_Tuple(providers.ptr()));
  nb::object last_not_found = nb::none();
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(members.ptr()); ++i) {
    PyObject* member = PyTuple_GET_ITEM(members.ptr(), i);
    PyObject* args[] = {member, key.ptr()};
    PyObject* answer = PyObject_VectorcallMethod(
        name_get_secret(), args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (answer == nullptr) {
      nb::object error = nb::steal(PyErr_GetRaisedException());
      if (!is_miss(error)) {
        // Raised again untouched: the same object, cause and traceback.
        PyErr_SetRaisedException(error.release().ptr());
        throw nb::python_error();
      }
      last_not_found = error;
      continue;
    }
    nb::object value = nb::steal(answer);
    if (value.is_none() || PyUnicode_Check(value.ptr())) return value;
    nb::object type_name = type_qualname(value);
    raise(PyExc_TypeError,
          format("secret provider returned %U from get_secret(), expected str or None",
                 type_name.ptr()));
  }
  nb::object error = new_error(
      module_global("SecretNotFoundError"),
      format("Secret '%S' not found in any of %zd provider(s)", key.ptr(),
             PyTuple_GET_SIZE(members.ptr())));
  // Outside any handler of ours: the context is whatever the caller is
  // handling, as for a `raise ... from` at this point in Python code.
  nb::object outer = nb::steal(PyErr_GetHandledException());
  raise_from(error, last_not_found, outer);
}

}  // namespace

}  // namespace tv::secrets::chained

NB_MODULE(chained, m) {
  namespace ch = tv::secrets::chained;
  namespace nb = tv::nb;
  tv::init_module(m);
  m.doc() = "Secret look-up through an ordered chain of secret providers.";
  nb::object base = tv::secrets::bind_host_interface(m);

  nb::dict ns;
  ns["__doc__"] =
      "Try providers in order.\n\n"
      "Falls through to the next provider only when the key is absent "
      "(SecretNotFoundError or KeyError); a SecretProviderError propagates "
      "immediately, so a broken provider is never masked by a later one.";
  ns["__init__"] = tv::method("__init__", &ch::init_chain, "(self, *providers: SecretProvider) -> None",
                              "A chain of the providers, tried in the order given. Raises "
                              "ValueError when none is given.");
  ns["get_secret"] = tv::method(
      "get_secret", &ch::chain_get_secret, "(self, key: str) -> str | None",
      "The first provider's value for `key` as that provider returns it (None from one that "
      "holds the key without a value), skipping providers that do not have it. Raises "
      "SecretNotFoundError when none has it; a SecretProviderError stops the chain.");
  m.attr("ChainedSecretProvider") =
      tv::make_class("ChainedSecretProvider", nb::make_tuple(base), ns);
}
