#pragma once
#include <string>
#include <vector>

// The body of onEventMsg (7 texts): 1 after capturing an interaction for the
// mention-free echo, 0 otherwise.
int DispatchEvent(std::vector<std::string>& texts);
