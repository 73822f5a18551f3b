/*
 * Sets up the extension module in a fixed order: runtime initialisation and docstring, then the
 * imported Python modules as attributes, then the redaction half and the connector-id half, which
 * both add to the same module object.
 */
#include "scrubline.hpp"

namespace nb = nanobind;

NB_MODULE(scrubline, m) {
  tv::init_module(m);
  m.doc() =
      "Log-record redaction and the run-scoped connector id.\n\n"
      "SanitizingLogFilter masks, with REDACTED, the whole value of every extra attribute, "
      "mapping-argument key or nested dictionary key whose name is sensitive, and positional "
      "text arguments that are long or marked; ConnectorIdLogFilter copies the connector id "
      "bound with set_log_connector_id onto records. install_sanitizing_log_filter() puts "
      "both on the root logger, where they see only the records logged on the root logger "
      "itself: records of named loggers reach the root's handlers unfiltered.";
  // Bound here and looked up in the module's dict at call time.
  m.attr("logging") = nb::module_::import_("logging");
  m.attr("contextvars") = nb::module_::import_("contextvars");
  m.attr("httpx") = nb::module_::import_("httpx");
  // Derives its filter class from logging.Filter through the `logging` attribute, so that must
  // already be set.
  tv::scrubline::define_redaction(m);
  tv::scrubline::define_connector_id(m);
}
