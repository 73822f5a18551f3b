// Log-record redaction and the run-scoped connector id: what the module's
// translation units share.
#pragma once

#include <tv/core.hpp>

namespace tv::scrubline {

// Objects made at initialisation; they live as long as the process, like the
// module itself.
struct State {
  PyObject* redacted;        // the mask
  PyObject* standard_keys;   // frozenset of the LogRecord attributes left alone
  PyObject* str_lower;       // str.lower, unbound: text is judged by its content
  PyObject* sanitizing_filter;  // the SanitizingLogFilter class
};

extern State state;

// The redaction half (needs `logging` in the module's dict): constants, functions and SanitizingLogFilter.
void define_redaction(nb::module_& m);
// The connector-id half: the context variable, ConnectorIdLogFilter, the
// installer and the logging helpers.
void define_connector_id(nb::module_& m);

}  // namespace tv::scrubline
