#include "host/HostCall.h"

#if !defined(_M_IX86) && !defined(__i386__)
#error "the host passes 32-bit stack arguments: build for x86 (32-bit)"
#endif

// Kept out of line so that nothing the compiler holds in registers lives across
// the call except what the asm names.
#if defined(_MSC_VER)
__declspec(noinline)
#else
__attribute__((noinline))
#endif
std::uint32_t CallHostFunction(std::uint32_t address, const std::uint32_t* words, std::uint32_t count) {
  std::uint32_t result = 0;
#if defined(_MSC_VER)
  __asm {
    mov esi, words
    mov ecx, count
    mov ebx, address
    mov edi, esp
  push_next:
    test ecx, ecx
    jz do_call
    dec ecx
    push dword ptr [esi + ecx * 4]
    jmp push_next
  do_call:
    call ebx
    mov esp, edi
    mov result, eax
  }
#else
  __asm__ volatile(
      "movl %%esp, %%edi\n\t"
      "1:\n\t"
      "testl %%ecx, %%ecx\n\t"
      "jz 2f\n\t"
      "decl %%ecx\n\t"
      "pushl (%%esi,%%ecx,4)\n\t"
      "jmp 1b\n\t"
      "2:\n\t"
      "call *%%ebx\n\t"
      "movl %%edi, %%esp\n\t"
      : "=a"(result), "+c"(count)
      : "b"(address), "S"(words)
      : "edi", "edx", "memory", "cc");
#endif
  return result;
}
