#include <tv/core.hpp>

#include <unordered_map>
#include <vector>

namespace tv {

namespace {

// Configuration documents are plain JSON data, and copy.deepcopy spends most
// of its time dispatching on types in Python. Plain dicts, lists and atomic
// scalars are copied here the way copy.deepcopy copies them; everything else
// is handed to copy.deepcopy itself with a memo that mirrors ours.
class Copier {
 public:
  nb::object copy(nb::handle o) {
    PyObject* p = o.ptr();
    if (p == Py_None || PyBool_Check(p) || PyLong_CheckExact(p) ||
        PyFloat_CheckExact(p) || PyUnicode_CheckExact(p) || PyBytes_CheckExact(p)) {
      return nb::borrow(o);
    }
    if (nb::object seen = lookup(p); seen.is_valid()) return seen;
    if (PyDict_CheckExact(p)) return copy_dict(o);
    if (PyList_CheckExact(p)) return copy_list(o);
    return fallback(o);
  }

 private:
  nb::object lookup(PyObject* p) {
    auto it = memo_.find(p);
    if (it != memo_.end()) return nb::borrow(it->second);
    if (py_memo_.is_valid()) {
      nb::object key = steal_or_throw(PyLong_FromVoidPtr(p));
      PyObject* hit = PyDict_GetItemWithError(py_memo_.ptr(), key.ptr());
      if (hit != nullptr) return nb::borrow(hit);
      if (PyErr_Occurred()) throw_error_already_set();
    }
    return {};
  }

  void remember(nb::handle original, nb::handle copied) {
    // Originals and copies stay referenced for the whole copy, so that no
    // address in the memo can be reused by another object meanwhile.
    keep_.push_back(nb::borrow(original));
    keep_.push_back(nb::borrow(copied));
    memo_[original.ptr()] = copied.ptr();
    if (py_memo_.is_valid()) {
      nb::object key = steal_or_throw(PyLong_FromVoidPtr(original.ptr()));
      if (PyDict_SetItem(py_memo_.ptr(), key.ptr(), copied.ptr()) < 0) throw_error_already_set();
    }
  }

  struct Depth {
    Depth() {
      if (Py_EnterRecursiveCall(" while deep-copying")) throw_error_already_set();
    }
    ~Depth() { Py_LeaveRecursiveCall(); }
  };

  nb::object copy_dict(nb::handle o) {
    Depth depth;
    nb::object result = steal_or_throw(PyDict_New());
    remember(o, result);
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(o.ptr(), &pos, &k, &v)) {
      nb::object key = nb::borrow(k), value = nb::borrow(v);
      nb::object new_key = copy(key);
      nb::object new_value = copy(value);
      if (PyDict_SetItem(result.ptr(), new_key.ptr(), new_value.ptr()) < 0) {
        throw_error_already_set();
      }
    }
    return result;
  }

  nb::object copy_list(nb::handle o) {
    Depth depth;
    nb::object result = steal_or_throw(PyList_New(0));
    remember(o, result);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o.ptr()); ++i) {
      nb::object item = nb::borrow(PyList_GET_ITEM(o.ptr(), i));
      nb::object new_item = copy(item);
      if (PyList_Append(result.ptr(), new_item.ptr()) < 0) throw_error_already_set();
    }
    return result;
  }

  nb::object fallback(nb::handle o) {
    if (!py_memo_.is_valid()) {
      py_memo_ = steal_or_throw(PyDict_New());
      for (const auto& [original, copied] : memo_) {
        nb::object key = steal_or_throw(PyLong_FromVoidPtr(original));
        if (PyDict_SetItem(py_memo_.ptr(), key.ptr(), copied) < 0) throw_error_already_set();
      }
    }
    nb::object deepcopy = nb::module_::import_("copy").attr("deepcopy");
    return deepcopy(o, py_memo_);
  }

  std::unordered_map<PyObject*, PyObject*> memo_;
  std::vector<nb::object> keep_;
  nb::object py_memo_;
};

}  // namespace

nb::object deepcopy(nb::handle obj) {
  Copier copier;
  return copier.copy(obj);
}

}  // namespace tv
