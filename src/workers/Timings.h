#pragma once
// How long the plugin waits. The shipped values live in Timings.cpp alone; the
// timer tests build the same plugin with waits of a fraction of a second.
struct Timings {
  unsigned groupPeriodMs;    // a group monitoring period ends after this much silence of the master
  unsigned privatePeriodMs;  // the same for a private period
  unsigned echoCaptureMs;    // a captured interaction is forgotten this long after the latest capture
  unsigned retryPauseMs;     // pause after every send attempt of an echo copy
};

const Timings& PluginTimings();
