#include <tv/core.hpp>

#include <cstddef>

namespace tv {

namespace detail {
void init_async(nb::module_& m);
}

namespace {

// Borrowed for the life of the process: module objects of extension modules
// are never unloaded.
PyObject* g_module = nullptr;
PyTypeObject* g_function_type = nullptr;

// A callable that forwards to the C++ function it wraps and behaves like a
// Python function around it: it binds as a method when stored in a class,
// and it carries a __dict__, so that abc.abstractmethod, coroutine markers,
// __qualname__ and the like can be set on it.
struct FunctionObject {
  PyObject_HEAD
  PyObject* func;
  PyObject* dict;
  PyObject* weakrefs;
  vectorcallfunc vectorcall;
  // The wrapped callable's own vectorcall entry, called directly: the
  // wrapper then costs one indirect call.
  vectorcallfunc target;
  // Optional entry for positional calls with exactly `fast_nargs`
  // arguments that need no conversion; `fast_owner` keeps `fast_data`.
  detail::FastCall fast;
  void* fast_data;
  Py_ssize_t fast_nargs;
  PyObject* fast_owner;
};

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  if (f->fast != nullptr && kwnames == nullptr && PyVectorcall_NARGS(nargsf) == f->fast_nargs &&
      f->fast_owner != nullptr) {
    return f->fast(f->fast_data, args);
  }
  if (f->target != nullptr && f->func != nullptr) return f->target(f->func, args, nargsf, kwnames);
  if (f->func == nullptr) {
    PyErr_SetString(PyExc_SystemError, "function called after it was cleared");
    return nullptr;
  }
  return PyObject_Vectorcall(f->func, args, nargsf, kwnames);
}

PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
  if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(f->func);
  Py_VISIT(f->dict);
  Py_VISIT(f->fast_owner);
  return 0;
}

int function_clear(PyObject* self) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  Py_CLEAR(f->func);
  Py_CLEAR(f->dict);
  Py_CLEAR(f->fast_owner);
  return 0;
}

void function_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  if (reinterpret_cast<FunctionObject*>(self)->weakrefs != nullptr) {
    PyObject_ClearWeakRefs(self);
  }
  function_clear(self);
  tp->tp_free(self);
  Py_DECREF(tp);
}

PyObject* function_repr(PyObject* self) {
  PyObject* qualname = PyObject_GetAttrString(self, "__qualname__");
  if (qualname == nullptr) {
    PyErr_Clear();
    return PyUnicode_FromFormat("<function at %p>", self);
  }
  PyObject* r = PyUnicode_FromFormat("<function %S>", qualname);
  Py_DECREF(qualname);
  return r;
}

PyMemberDef function_members[] = {
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, dict), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, weakrefs), Py_READONLY,
     nullptr},
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(FunctionObject, vectorcall), Py_READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// __dict__ itself is reachable too: functools.wraps updates it in place.
PyGetSetDef function_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_members, function_members},
    {Py_tp_getset, function_getset},
    {0, nullptr},
};

PyType_Spec function_spec = {
    "tolvane_runtime.cfunction",
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    function_slots,
};

bool is_function(nb::handle o) {
  return g_function_type != nullptr && Py_TYPE(o.ptr()) == g_function_type;
}

}  // namespace

void init_module(nb::module_& m) {
  g_module = Py_NewRef(m.ptr());
  g_function_type = reinterpret_cast<PyTypeObject*>(
      steal_or_throw(PyType_FromModuleAndSpec(m.ptr(), &function_spec, nullptr)).release().ptr());
  detail::init_async(m);
}

nb::handle this_module() { return g_module; }

nb::object module_global(const char* name) {
  PyObject* dict = PyModule_GetDict(g_module);
  PyObject* value = PyDict_GetItemString(dict, name);
  if (value == nullptr) {
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    throw_error_already_set();
  }
  return nb::borrow(value);
}

nb::object function(nb::handle callable, const char* name) {
  auto* f = PyObject_GC_New(FunctionObject, g_function_type);
  if (f == nullptr) throw_error_already_set();
  f->func = Py_NewRef(callable.ptr());
  f->dict = nullptr;
  f->weakrefs = nullptr;
  f->vectorcall = function_vectorcall;
  f->target = PyVectorcall_Function(callable.ptr());
  f->fast = nullptr;
  f->fast_data = nullptr;
  f->fast_nargs = -1;
  f->fast_owner = nullptr;
  PyObject_GC_Track(f);
  nb::object result = nb::steal(reinterpret_cast<PyObject*>(f));
  result.attr("__name__") = name;
  result.attr("__qualname__") = name;
  result.attr("__module__") = this_module().attr("__name__");
  result.attr("__doc__") = nb::none();
  return result;
}

namespace detail {

nb::object function_with_fast_call(nb::handle callable, const char* name, FastCall fast,
                                   nb::object owner, void* data, Py_ssize_t nargs) {
  nb::object result = function(callable, name);
  auto* f = reinterpret_cast<FunctionObject*>(result.ptr());
  f->fast = fast;
  f->fast_data = data;
  f->fast_nargs = nargs;
  f->fast_owner = owner.release().ptr();
  return result;
}

}  // namespace detail

nb::object make_class(const char* name, nb::handle bases, nb::dict ns) {
  nb::module_ types = nb::module_::import_("types");
  nb::object resolved = types.attr("resolve_bases")(bases);
  nb::tuple prepared = nb::borrow<nb::tuple>(types.attr("prepare_class")(name, resolved));
  nb::object meta = prepared[0];
  nb::object body = prepared[1];
  body["__module__"] = this_module().attr("__name__");
  body["__qualname__"] = name;
  for (auto [key, value] : ns) {
    if (is_function(value)) {
      value.attr("__qualname__") = format("%s.%S", name, key.ptr());
    }
    body[key] = value;
  }
  nb::object cls = meta(name, resolved, body);
  if (!resolved.is(bases)) cls.attr("__orig_bases__") = bases;
  return cls;
}

nb::object make_exception(const char* name, nb::handle base, const char* doc) {
  nb::dict ns;
  ns["__doc__"] = doc;
  return make_class(name, nb::make_tuple(base), ns);
}

nb::object make_dataclass(const char* name, nb::handle fields, nb::dict kwargs) {
  kwargs["module"] = this_module().attr("__name__");
  return nb::module_::import_("dataclasses").attr("make_dataclass")(name, fields, **kwargs);
}

}  // namespace tv
