#pragma once
// How long a monitoring period lasts after the master's latest message there.
// The shipped lengths live in PeriodDurations.cpp alone; the timer tests build
// the same plugin with lengths of a fraction of a second.
unsigned PeriodLengthMs(bool privatePeriod);
