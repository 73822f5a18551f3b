// Tenant secrets: shared state and helpers of the module's translation units.
//
// Everything a caller can see or patch (the shape tables, the declared set,
// the lock, the logger, the mirror, the patterns) lives in the module's dict
// and is looked up there at each call; only objects that no caller can reach
// are kept here.
#pragma once

#include <tv/core.hpp>

#include <initializer_list>
#include <utility>
#include <vector>

namespace tv::ledgerhold {

// Objects created at initialisation; they live as long as the process, like
// the module itself.
struct State {
  PyObject* shape_error;             // SecretShapeNotDeclaredError
  PyObject* private_key_opening_re;  // opening boundary of a PEM private key
  PyObject* public_key_re;           // opening boundary of a PEM public key
  PyObject* str_warning;             // "warning"
  PyObject* str_info;                // "info"
  PyObject* extra_kwnames;           // ("extra",)
};

extern State state;

// len(o) == 0
bool is_empty(nb::handle o);

// The key and value of item number `index` of a mapping's items(); an item
// that is not a pair raises what dict() raises for it.
std::pair<nb::object, nb::object> item_pair(nb::handle item, Py_ssize_t index);

// Calls fn(key, value) for each entry of mapping.items(), in order, over a
// snapshot of the entries. Every item is checked to be a pair before the
// first call, so a bad one stops the walk before `fn` has changed anything.
template <typename Fn>
void for_each_item(nb::handle mapping, Fn&& fn) {
  nb::object items = steal_or_throw(PyObject_CallMethod(mapping.ptr(), "items", nullptr));
  nb::object snapshot = steal_or_throw(PySequence_List(items.ptr()));
  std::vector<std::pair<nb::object, nb::object>> pairs;
  pairs.reserve(static_cast<std::size_t>(PyList_GET_SIZE(snapshot.ptr())));
  Py_ssize_t index = 0;
  for (nb::handle item : snapshot) pairs.push_back(item_pair(item, index++));
  for (const auto& [key, value] : pairs) fn(nb::handle(key), nb::handle(value));
}

// The text of `value` as a plain str: a str as it is, a subclass's own
// characters, anything else through str().
nb::object text_of(nb::handle value);

// CR and LF removed, so that a caller's value cannot split a log record.
nb::object log_safe(nb::handle value);

// logger.warning(message, *args, extra=extra) on the module's logger; `extra`
// may be an invalid handle for a record without extra attributes.
void log_warning(const char* message, std::initializer_list<nb::handle> args,
                 nb::handle extra = nb::handle());

void log_info(const char* message, std::initializer_list<nb::handle> args,
              nb::handle extra = nb::handle());

// Reads the undeclared-connector policy; logs the invalid-value warning.
nb::object secret_shape_policy();

// The declared-shape gate of every secret-writing path.
void require_declared_secret_shape(nb::handle connector_id);

void define_state(nb::module_& m);
void define_validators(nb::module_& m);
void define_shapes(nb::module_& m);
void define_mirror(nb::module_& m);
void define_tenants_file(nb::module_& m);

}  // namespace tv::ledgerhold
