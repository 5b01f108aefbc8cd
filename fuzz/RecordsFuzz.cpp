// libFuzzer target: arbitrary bytes as a short-ID file and as a record. The key
// scan and the record parser must never fail, and the plain form must agree
// with the key scan, so that appending to it keeps every key where it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "storage/SectionKeys.h"
#include "support/TextHelpers.h"

namespace {

void Check(bool holds) {
  if (!holds) std::abort();
}

void CheckPlainFile(const std::string& text) {
  PlainRecordFile file;
  if (!ParsePlainRecordFile(text, file)) return;
  Check(file.size == text.size());
  // In the plain form every line is one key of the scan.
  Check(CountSectionKeysInText(text, "msgid") == file.values.size());
  for (const auto& [key, span] : file.values) {
    Check(span.offset + span.length <= text.size());
    const std::string_view value = std::string_view(text).substr(span.offset, span.length);
    Check(IsPlainRecordValue(value));
    Check(text.compare(span.offset - 1, 1, "=") == 0);
    Check(key != 0);
  }
  const std::uint64_t next = NextFreeKey(file);
  Check(file.values.count(next) == 0);
  Check(next >= file.values.size() + 1);

  // Appending a line keeps the form, and the scan sees one key more.
  const std::string value = "G1:m1:2";
  PlainRecordFile grown = file;
  const std::string grownText = text + AppendRecordLine(grown, next, value);
  PlainRecordFile reparsed;
  Check(ParsePlainRecordFile(grownText, reparsed));
  Check(reparsed.values.size() == file.values.size() + 1);
  Check(reparsed.size == grown.size);
  const PlainRecordFile::Span added = reparsed.values.at(next);
  Check(grownText.compare(added.offset, added.length, value) == 0);
  Check(CountSectionKeysInText(grownText, "msgid") == reparsed.values.size());
}

void CheckRecord(const std::string& text) {
  MessageRecord record;
  const bool parsed = ParseMessageRecord(text, record);
  Check(parsed == (SplitText(text, ":").size() >= 3));
  // The kinds written are "1" and "2"; an empty last field is no field when read back.
  if (parsed && record.conversationId.find(':') == std::string::npos &&
      record.messageId.find(':') == std::string::npos && !record.kind.empty()) {
    MessageRecord again;
    Check(ParseMessageRecord(MessageRecordText(record), again));
    Check(again.conversationId == record.conversationId && again.messageId == record.messageId);
  }
  Check(BreaksFileStructure(text) == (text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos));
  if (IsPlainRecordValue(text)) Check(!BreaksFileStructure(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> keys = ListSectionKeysInText(text, "msgid");
  Check(keys.size() == CountSectionKeysInText(text, "msgid"));
  ListSectionKeysInText(text, "");
  CheckPlainFile(text);
  CheckPlainFile("[msgid]\r\n" + text);
  CheckRecord(text);
  return 0;
}
