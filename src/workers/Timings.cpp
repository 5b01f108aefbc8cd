#include "workers/Timings.h"

const Timings& PluginTimings() {
  // The retry pause is the same in the timer tests' short-wait build.
  static const Timings timings{100};
  return timings;
}
