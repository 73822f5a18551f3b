#include "ledgerhold.hpp"

NB_MODULE(ledgerhold, m) {
  tv::init_module(m);
  m.doc() =
      "Tenant secrets: the connectors' declared secret shapes, the policy for undeclared "
      "connectors and the secret format validators.";
  tv::ledgerhold::define_state(m);
  // The format-kind table refers to the validators, so they come first.
  tv::ledgerhold::define_validators(m);
  tv::ledgerhold::define_shapes(m);
}
