#pragma once
// The one-time code that binds the master: drawn from the system's
// cryptographic random source and stored only as its SHA-256 digest.
#include <string>
#include <string_view>

// Ten decimal digits, each uniform over 0-9; empty if the random source failed.
std::string DrawVerificationCode();
// Lowercase hexadecimal SHA-256 of the text; empty if hashing failed.
std::string DigestText(std::string_view text);
// Compares without an early exit, so the time taken tells nothing of the content.
bool EqualInConstantTime(std::string_view a, std::string_view b);
