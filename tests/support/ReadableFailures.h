#pragma once
// Failure messages a person can read: the plugin speaks GBK, and GoogleTest
// prints GBK texts as \x escapes (values) or raw bytes (the expressions). Every
// test executable built with lumaret_test() prints its failures through
// ReadableFailure: GBK turned into UTF-8, and for two texts expected equal, the
// first character where they differ, marked.
#include <string>

namespace readable {

// The message of a failed assertion, readable. Messages without GBK texts come
// back unchanged, apart from the note on the first difference of two texts.
std::string ReadableFailure(const std::string& message);

// The text of a GoogleTest string literal as printed ("a\r\n\xB7\xA2" "b"):
// false if text is not one.
bool DecodePrintedLiteral(const std::string& text, std::string& bytes);

}  // namespace readable
