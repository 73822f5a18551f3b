#include <tv/core.hpp>

#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tv {

namespace {

// Configuration documents are plain JSON data, and copy.deepcopy spends most
// of its time dispatching on types in Python. Plain dicts, lists, tuples and
// atomic scalars are copied here the way copy.deepcopy copies them;
// everything else is handed to copy.deepcopy itself with a memo that mirrors
// ours.
class Copier {
 public:
  nb::object copy(nb::handle root) {
    nb::object done = copy_or_enter(root, nullptr);
    if (done.is_valid()) return done;
    // The walk keeps its own stack (see WalkStack): a document nested as
    // deep as the interpreter's limit allows is copied on any thread.
    WalkStack<Level> stack(" while deep-copying");
    enter(stack, root);
    for (;;) {
      Level& level = stack.top();
      nb::object child;
      if (level.kind == Kind::Dict) {
        PyObject *k, *v;
        if (PyDict_Next(level.original.ptr(), &level.pos, &k, &v)) {
          nb::object key = nb::borrow(k);
          child = nb::borrow(v);
          // A key is hashable, so never a dict or list to enter; a tuple
          // key is left to copy.deepcopy.
          level.key = copy_or_enter(key, nullptr);
        }
      } else if (level.pos < Py_SIZE(level.original.ptr())) {
        PyObject* o = level.original.ptr();
        child = nb::borrow(level.kind == Kind::List ? PyList_GET_ITEM(o, level.pos)
                                                    : PyTuple_GET_ITEM(o, level.pos));
        ++level.pos;
      }
      if (!child.is_valid()) {
        nb::object result = finish(level);
        stack.pop();
        if (stack.empty()) return result;
        Level& parent = stack.top();
        add_entry(parent.result, parent.key, result);
        continue;
      }
      nb::object copied = copy_or_enter(child, &stack);
      if (copied.is_valid()) add_entry(level.result, level.key, copied);
    }
  }

 private:
  enum class Kind { Dict, List, Tuple };

  // A plain dict, list or tuple being copied, and how far. A tuple's items
  // are gathered in a list first.
  struct Level {
    explicit Level(nb::handle o)
        : original(nb::borrow(o)),
          kind(PyDict_CheckExact(o.ptr())   ? Kind::Dict
               : PyList_CheckExact(o.ptr()) ? Kind::List
                                            : Kind::Tuple) {}
    nb::object original;
    nb::object result;
    nb::object key;  // the copied key whose value is being copied
    Py_ssize_t pos = 0;
    Kind kind;
  };

  // The copy of `o` when it needs no walk of ours (an atomic value, one
  // copied already, anything copy.deepcopy takes); otherwise, with a stack,
  // the plain dict, list or tuple is entered and an invalid object returned.
  nb::object copy_or_enter(nb::handle o, WalkStack<Level>* stack) {
    PyObject* p = o.ptr();
    if (p == Py_None || PyBool_Check(p) || PyLong_CheckExact(p) ||
        PyFloat_CheckExact(p) || PyUnicode_CheckExact(p) || PyBytes_CheckExact(p)) {
      return nb::borrow(o);
    }
    if (nb::object seen = lookup(p); seen.is_valid()) return seen;
    if (PyTuple_CheckExact(p)) {
      // copy.deepcopy walks such a tuple again each time it meets it and
      // finds the same answer; remembering it keeps a document of shared
      // tuples linear.
      if (unchanged_.count(p) != 0) return nb::borrow(o);
      if (stack == nullptr) return fallback(o);
    } else if (!PyDict_CheckExact(p) && !PyList_CheckExact(p)) {
      return fallback(o);
    }
    if (stack != nullptr) enter(*stack, o);
    return {};
  }

  void enter(WalkStack<Level>& stack, nb::handle o) {
    Level& level = stack.push(o.ptr(), o);
    level.result = steal_or_throw(level.kind == Kind::Dict ? PyDict_New() : PyList_New(0));
    // A tuple is remembered only once its copy exists, as copy.deepcopy does.
    if (level.kind != Kind::Tuple) remember(o, level.result);
  }

  // The copy of the container `level` walked: for a tuple, as
  // copy.deepcopy's own copier decides it. A tuple reached again through a
  // mutable container inside it was copied there already, and that copy
  // wins; one whose items all copied to themselves is its own copy and is
  // not remembered in the memo.
  nb::object finish(Level& level) {
    if (level.kind != Kind::Tuple) return std::move(level.result);
    PyObject* original = level.original.ptr();
    if (nb::object seen = lookup(original); seen.is_valid()) return seen;
    PyObject* items = level.result.ptr();
    const Py_ssize_t n = PyList_GET_SIZE(items);
    bool same = true;
    for (Py_ssize_t i = 0; i < n && same; ++i) {
      same = PyList_GET_ITEM(items, i) == PyTuple_GET_ITEM(original, i);
    }
    if (same) {
      keep_.push_back(level.original);
      unchanged_.insert(original);
      return level.original;
    }
    nb::object copied = steal_or_throw(PyList_AsTuple(items));
    remember(level.original, copied);
    return copied;
  }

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
  // Tuples met that are their own copies; kept alive in keep_.
  std::unordered_set<PyObject*> unchanged_;
  std::vector<nb::object> keep_;
  nb::object py_memo_;
};

}  // namespace

nb::object deepcopy(nb::handle obj) {
  Copier copier;
  return copier.copy(obj);
}

}  // namespace tv
