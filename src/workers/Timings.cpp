#include "workers/Timings.h"

const Timings& PluginTimings() {
#if defined(LUMARET_SHORT_WAITS)
  static const Timings timings{600, 1200, 800, 100};
#else
  static const Timings timings{290000, 3590000, 290000, 100};
#endif
  return timings;
}
