#pragma once
// How long the background workers wait. The shipped values live in Timings.cpp
// alone; the timer tests build the same plugin with waits of a fraction of a
// second.
struct Timings {
  unsigned retryPauseMs;  // pause after every send attempt of an echo copy
};

const Timings& PluginTimings();
