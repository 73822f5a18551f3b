/*
 * Builds Python classes at run time by the steps of a class statement: resolve the bases, prepare
 * the namespace, fill it, call the metaclass. Exceptions take the same path with a single base.
 * Dataclasses are left to the dataclasses module.
 */
#include <tv/core.hpp>

#include <cstddef>

namespace tv {

nb::object make_class(const char* name, nb::handle bases, nb::dict ns) {
  nb::module_ types = nb::module_::import_("types");
  nb::object resolved = types.attr("resolve_bases")(bases);
  nb::tuple prepared = nb::borrow<nb::tuple>(types.attr("prepare_class")(name, resolved));
  nb::object meta = prepared[0];
  nb::object body = prepared[1];
  body["__module__"] = this_module().attr("__name__");
  body["__qualname__"] = name;
  for (auto [key, value] : ns) {
    // Functions learn their class, as a class statement's would; so do the
    // ones inside staticmethod and property.
    nb::object fn = nb::borrow(value);
    if (PyObject_TypeCheck(value.ptr(), &PyStaticMethod_Type) ||
        PyObject_TypeCheck(value.ptr(), &PyClassMethod_Type)) {
      fn = value.attr("__func__");
    } else if (PyObject_TypeCheck(value.ptr(), &PyProperty_Type)) {
      fn = value.attr("fget");
    }
    if (detail::is_function(fn)) {
      // With name "A" and key "f" this gives "A.f"; the function object itself is changed, so one
      // shared by two classes keeps the later name.
      fn.attr("__qualname__") = format("%s.%S", name, key.ptr());
    }
    body[key] = value;
  }
  nb::object cls = meta(name, resolved, body);
  // resolve_bases returns its argument itself unless some base supplied __mro_entries__.
  if (!resolved.is(bases)) cls.attr("__orig_bases__") = bases;
  return cls;
}

nb::object make_exception(const char* name, nb::handle base, const char* doc) {
  nb::dict ns;
  ns["__doc__"] = doc;
  return make_class(name, nb::make_tuple(base), ns);
}

nb::object make_dataclass(const char* name, nb::handle fields, nb::dict kwargs) {
  // Written into the caller's own dict, replacing any "module" there.
  kwargs["module"] = this_module().attr("__name__");
  return nb::module_::import_("dataclasses").attr("make_dataclass")(name, fields, **kwargs);
}

}  // namespace tv
