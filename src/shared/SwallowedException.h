#pragma once
// For a catch that must not let an exception go on (an export, a plugin
// thread): leaves one debugger line (OutputDebugString) naming where it was
// caught and what it was, so that nothing is swallowed without a trace. The
// host's console is not used: it is reserved for the verification code.
//
// Call it only inside a catch block.
void NoteSwallowedException(const char* where) noexcept;
