// Module-wide state: the re-entrant lock, the logger, the secrets mirror,
// and the helpers that every area of the module shares.
#include "ledgerhold.hpp"

#include <vector>

namespace tv::ledgerhold {

State state;

bool is_empty(nb::handle o) {
  Py_ssize_t n = PyObject_Length(o.ptr());
  if (n < 0) throw_error_already_set();
  return n == 0;
}

std::pair<nb::object, nb::object> item_pair(nb::handle item, Py_ssize_t index) {
  PyObject* fast = PySequence_Fast(item.ptr(), "");
  if (fast == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw_error_already_set();
    PyErr_Clear();
    raise(PyExc_TypeError,
          format("cannot convert dictionary update sequence element #%zd to a sequence", index));
  }
  nb::object parts = nb::steal(fast);
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast);
  if (n != 2) {
    raise(PyExc_ValueError,
          format("dictionary update sequence element #%zd has length %zd; 2 is required", index,
                 n));
  }
  PyObject** at = PySequence_Fast_ITEMS(fast);
  return {nb::borrow(at[0]), nb::borrow(at[1])};
}

nb::object text_of(nb::handle value) {
  if (PyUnicode_CheckExact(value.ptr())) return nb::borrow(value);
  // A subclass of str (an enum member, say) stands for the characters it
  // holds, whatever its str() makes of them; kept as it is, it would reach
  // the mirror, the overlay and the tenants file, whose writer takes no
  // subclass.
  if (PyUnicode_Check(value.ptr())) return steal_or_throw(PyUnicode_FromObject(value.ptr()));
  return steal_or_throw(PyObject_Str(value.ptr()));
}

nb::object log_safe(nb::handle value) {
  static PyObject* cr = intern("\r");
  static PyObject* lf = intern("\n");
  static PyObject* empty = intern("");
  nb::object text = text_of(value);
  nb::object no_cr = steal_or_throw(PyUnicode_Replace(text.ptr(), cr, empty, -1));
  return steal_or_throw(PyUnicode_Replace(no_cr.ptr(), lf, empty, -1));
}

namespace {

void log_with(PyObject* level, const char* message, std::initializer_list<nb::handle> args,
              nb::handle extra) {
  nb::object logger = module_global("logger");
  nb::object msg = nb::str(message);
  std::vector<PyObject*> argv{logger.ptr(), msg.ptr()};
  for (nb::handle a : args) argv.push_back(a.ptr());
  const size_t nargs = argv.size();
  PyObject* kwnames = nullptr;
  if (extra.is_valid()) {
    argv.push_back(extra.ptr());
    kwnames = state.extra_kwnames;
  }
  steal_or_throw(PyObject_VectorcallMethod(level, argv.data(), nargs, kwnames));
}

}  // namespace

void log_warning(const char* message, std::initializer_list<nb::handle> args,
                 nb::handle extra) {
  log_with(state.str_warning, message, args, extra);
}

void log_info(const char* message, std::initializer_list<nb::handle> args, nb::handle extra) {
  log_with(state.str_info, message, args, extra);
}

void define_state(nb::module_& m) {
  state.str_warning = intern("warning");
  state.str_info = intern("info");
  state.extra_kwnames = nb::make_tuple("extra").release().ptr();

  // Declarations, the mirror and the tenants file are serialised by this one
  // lock; it is re-entrant because the secret writes call the readers.
  m.attr("_lock") = nb::module_::import_("threading").attr("RLock")();
  m.attr("logger") = nb::module_::import_("logging").attr("getLogger")("runtime.ledgerhold");
  // tenant id -> connector id -> configuration name -> logical key -> value
  m.attr("_nested_secrets_mirror") = nb::dict();
  // The interpreter's own pattern and JSON semantics, as Python code of the
  // module would have them.
  m.attr("re") = nb::module_::import_("re");
  m.attr("json") = nb::module_::import_("json");

  def(m, "_log_safe", &log_safe, "(value: object) -> str",
      "The text form of `value` with carriage returns and line feeds removed.");
}

}  // namespace tv::ledgerhold
