#pragma once
#include <cstdint>

// Calls the function at address with count 32-bit words, the last pushed first,
// and returns EAX. The stack pointer is restored after the call, so it works
// whether the callee removes its arguments (stdcall) or leaves that to us (cdecl).
std::uint32_t CallHostFunction(std::uint32_t address, const std::uint32_t* words, std::uint32_t count);
