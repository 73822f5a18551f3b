// Configuration store: shared state of the module's translation units.
#pragma once

#include <tv/core.hpp>

namespace tv::settlebook {

// Interned names used as dict keys and attribute names.
struct Names {
  PyObject* name;
  PyObject* default_;
  PyObject* config;
  PyObject* auth;
  PyObject* auth_schemes;
  PyObject* exposed_via;
  PyObject* tenant_id;
  PyObject* connector_id;
  PyObject* raw;
  PyObject* data;
  PyObject* lock;
  PyObject* factory;
  PyObject* invalidate_configs;
};

// Classes and constants created at initialisation; they live as long as the
// process, like the module itself.
struct State {
  PyObject* error;             // SettlebookError
  PyObject* not_found;         // ConfigNotFoundError
  PyObject* conflict;          // ConfigNameConflictError
  PyObject* default_deletion;  // DefaultDeletionError
  PyObject* record;            // ConfigRecord
  PyObject* markers;           // SECRET_FIELD_MARKERS
  PyObject* mask;              // _REDACTION_MASK
  PyObject* record_kwnames;    // keyword names of a ConfigRecord call
};

extern Names names;
extern State state;

// Checks a document's shape, and that the tenants file can hold it under a
// connector of that id (none: one whose id is a simple key). True when the
// document's deep copy is made in part by its values' own types, and can
// differ from it.
bool validate_doc(nb::handle doc, nb::handle connector_id = nb::handle());
// The deep copy of a document that validate_doc passed, for the store to
// keep; checked in turn when validate_doc said that it can differ.
nb::object stored_copy(nb::handle doc, nb::handle connector_id, bool copied_by_its_type);
// Refuses a tenant or connector id that the tenants file cannot hold as a key.
void require_storable_id(const char* what, nb::handle id);
nb::object redact(nb::handle value);

void define_documents(nb::module_& m);
void define_store(nb::module_& m);

}  // namespace tv::settlebook
