#include "shared/SwallowedException.h"

#include <windows.h>

#include <cstdio>
#include <exception>

void NoteSwallowedException(const char* where) noexcept {
  // A fixed buffer: the exception may be a failed allocation.
  char line[256];
  try {
    throw;
  } catch (const std::exception& caught) {
    std::snprintf(line, sizeof line, "Lumaret: exception caught in %s: %s\n", where, caught.what());
  } catch (...) {
    std::snprintf(line, sizeof line, "Lumaret: exception caught in %s\n", where);
  }
  OutputDebugStringA(line);
}
