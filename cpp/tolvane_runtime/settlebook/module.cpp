/*
 * Builds the extension module, filling the shared names and state before defining the store.
 */
#include "settlebook.hpp"

NB_MODULE(settlebook, m) {
  tv::init_module(m);
  m.doc() = "In-memory store of tenants' named connector configurations.";
  tv::settlebook::define_documents(m);
  tv::settlebook::define_store(m);
}
