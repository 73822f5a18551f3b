// Binding the host package's MCP client modules into a library module.
// Header-only: each module compiles its own copy, so no module links
// against another.
#pragma once

#include <tv/core.hpp>

#include <initializer_list>

namespace tv::mcp_client {

// `from .<sibling> import <names>` at module initialisation: the sibling is
// imported relative to this module's package, each name is stored in the
// module's dict (where call-time look-ups find it), and a missing module or
// name fails with the interpreter's import error.
inline void import_from_sibling(nb::module_& m, const char* sibling,
                                std::initializer_list<const char*> names) {
  nb::object module_name = m.attr("__name__");
  nb::object package = module_name.attr("rpartition")(".")[0];
  nb::dict globals;
  globals["__name__"] = module_name;
  globals["__package__"] = package;
  nb::list fromlist;
  for (const char* name : names) fromlist.append(nb::str(name));
  nb::object source = steal_or_throw(
      PyImport_ImportModuleLevel(sibling, globals.ptr(), nullptr, fromlist.ptr(), 1));
  nb::object source_name = source.attr("__name__");
  for (const char* name : names) {
    PyObject* value = PyObject_GetAttrString(source.ptr(), name);
    if (value == nullptr) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error_already_set();
      PyErr_Clear();
      nb::object message = format("cannot import name '%s' from '%U'", name, source_name.ptr());
      PyErr_SetImportError(message.ptr(), source_name.ptr(), nullptr);
      throw_error_already_set();
    }
    m.attr(name) = nb::steal(value);
  }
}

}  // namespace tv::mcp_client
