/*
 * The build picks the wait: 290 seconds, or 0.8 under LUMARET_SHORT_WAITS.
 */
#include "echo/CaptureLifetime.h"

unsigned CaptureLifetimeMs() {
#if defined(LUMARET_SHORT_WAITS)
  return 800;
#else
  return 290000;
#endif
}
