/*
 * As shipped, a private period lasts 59 min 50 s, a group one 4 min 50 s.
 */
#include "monitoring/PeriodDurations.h"

unsigned PeriodLengthMs(bool privatePeriod) {
#if defined(LUMARET_SHORT_WAITS)
  return privatePeriod ? 1200 : 600;
#else
  return privatePeriod ? 3590000 : 290000;
#endif
}
