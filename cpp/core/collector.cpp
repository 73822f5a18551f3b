/*
 * Keeps Python's garbage collector off for a scope, re-enabling it only if it was on before, so
 * pauses nest.
 */
#include <tv/core.hpp>

namespace tv {

CollectorPause::CollectorPause() : paused_(PyGC_Disable() != 0) {}

CollectorPause::~CollectorPause() {
  if (paused_) PyGC_Enable();
}

}  // namespace tv
