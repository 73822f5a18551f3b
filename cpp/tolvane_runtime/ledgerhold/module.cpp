#include "ledgerhold.hpp"

namespace nb = nanobind;

NB_MODULE(ledgerhold, m) {
  tv::init_module(m);
  m.doc() =
      "Tenant secrets and their persistence: the connectors' declared secret shapes, the "
      "secret format validators, the per-configuration secrets mirror and the tenants file.";
  // Bound here and looked up in the module's dict at call time, so that a
  // host or a test can replace them on the module.
  nb::module_ settlebook = nb::module_::import_("tolvane_runtime.settlebook");
  m.attr("ConfigNotFoundError") = settlebook.attr("ConfigNotFoundError");
  nb::module_ secrets = nb::module_::import_("tolvane_runtime.secrets");
  m.attr("OverlaySecretProvider") = secrets.attr("OverlaySecretProvider");
  m.attr("tenant_scoped_secret_key") = secrets.attr("tenant_scoped_secret_key");

  tv::ledgerhold::define_state(m);
  // The format-kind table refers to the validators, so they come first.
  tv::ledgerhold::define_validators(m);
  tv::ledgerhold::define_shapes(m);
  tv::ledgerhold::define_mirror(m);
  tv::ledgerhold::define_tenants_file(m);
}
