#pragma once
#include <string>
#include <vector>

// The bodies of onGroupMsg (8 texts) and onFriendMsg (7 texts); both give 0.
int HandleGroupMessage(std::vector<std::string>& texts);
int HandlePrivateMessage(std::vector<std::string>& texts);
