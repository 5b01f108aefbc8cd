/*
 * Draws a decimal code from random bytes, turns a text into a hex digest and compares two texts;
 * the functions share no state. Drawing and hashing signal failure with an empty string, and two
 * empty texts compare equal, so rule out an empty result before comparing.
 */
#include "commands/VerificationCode.h"

#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <vector>

namespace {

// NTSTATUS is signed: success and informational codes are zero or above, warnings and errors
// negative.
bool Succeeded(NTSTATUS status) { return status >= 0; }

}  // namespace

std::string DrawVerificationCode() {
  constexpr std::size_t kDigits = 10;
  std::string code;
  unsigned char bytes[32];
  // Rejected bytes can leave a block short of ten digits, so another is drawn.
  while (code.size() < kDigits) {
    if (!Succeeded(BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return {};
    for (unsigned char byte : bytes) {
      // 250 is the largest multiple of 10 below 256: rejecting the rest keeps every digit equally likely.
      if (byte < 250 && code.size() < kDigits) code += static_cast<char>('0' + byte % 10);
    }
  }
  // A plain memset of a buffer not read again could be optimized away.
  SecureZeroMemory(bytes, sizeof bytes);
  return code;
}

std::string DigestText(std::string_view text) {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (!Succeeded(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) return {};
  std::string hex;
  BCRYPT_HASH_HANDLE hash = nullptr;
  unsigned char digest[32];
  // Given no object buffer, BCrypt allocates the hash object itself, and BCryptDestroyHash frees
  // it.
  if (Succeeded(BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0))) {
    std::vector<unsigned char> input(text.begin(), text.end());
    if (Succeeded(BCryptHashData(hash, input.empty() ? nullptr : input.data(), static_cast<ULONG>(input.size()), 0)) &&
        Succeeded(BCryptFinishHash(hash, digest, sizeof digest, 0))) {
      static const char kHex[] = "0123456789abcdef";
      for (unsigned char byte : digest) {
        // High nibble first: 0x3A becomes "3a", so 32 bytes give 64 characters.
        hex += kHex[byte >> 4];
        hex += kHex[byte & 0x0F];
      }
    }
    BCryptDestroyHash(hash);
  }
  BCryptCloseAlgorithmProvider(algorithm, 0);
  return hex;
}

bool EqualInConstantTime(std::string_view a, std::string_view b) {
  const std::size_t length = a.size() > b.size() ? a.size() : b.size();
  // Shorter texts are padded with zeros below, so without this "a" would equal "a" plus a zero
  // byte.
  unsigned difference = a.size() == b.size() ? 0u : 1u;
  for (std::size_t i = 0; i < length; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    difference |= static_cast<unsigned>(x ^ y);
  }
  return difference == 0;
}
