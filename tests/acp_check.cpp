// Fails the run early when Wine did not get the Chinese code page: every GBK
// text in the other tests would be wrong without it.
#include <windows.h>

#include <cstdio>

int main() {
  const UINT acp = GetACP();
  std::printf("GetACP() = %u\n", acp);
  if (acp != 936) {
    std::printf("expected 936: is the zh_CN.UTF-8 locale installed (scripts/setup.sh)?\n");
    return 1;
  }
  return 0;
}
