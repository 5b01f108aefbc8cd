#pragma once
#include "host/PlatformEvent.h"

// Every platform event: 1 after capturing an interaction for the mention-free
// echo, 0 otherwise.
int DispatchEvent(const PlatformEvent& event);
