#pragma once
// How long a captured interaction is kept after the latest capture. The shipped
// value lives in CaptureLifetime.cpp alone; the timer tests build the same
// plugin with a wait of a fraction of a second.
unsigned CaptureLifetimeMs();
