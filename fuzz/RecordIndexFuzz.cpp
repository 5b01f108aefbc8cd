// libFuzzer target: the record index against plain models of its two readers.
// The input is a short-ID file followed by a sequence of operations: stores,
// look-ups and foreign edits. After every step the index, fed the file in
// pieces of random size, must agree with
//  - the key scan (CountSectionKeysInText) on the key count,
//  - a plain model of how the profile functions read and write the file, on
//    every value and every missing key, and on the bytes a store leaves.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/ProfileText.h"
#include "storage/RecordIndex.h"
#include "SectionKeys.h"

namespace {

// Names the line of the property that broke, then stops.
void CheckAt(bool holds, int line) {
  if (holds) return;
  std::fprintf(stderr, "record-index: property at line %d broke\n", line);
  std::abort();
}
#define Check(holds) CheckAt((holds), __LINE__)

bool Space(char c) { return IsProfileSpace(c); }

std::string Trim(std::string_view text) {
  while (!text.empty() && Space(text.front())) text.remove_prefix(1);
  while (!text.empty() && Space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool Ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// The profile functions' view of a file, written the plain way: the whole text
// parsed into sections of lines, each line a name with or without a value.
struct ProfileModel {
  struct Key {
    std::string name;
    std::optional<std::string> value;
  };
  struct Section {
    std::string name;  // "" for the lines before the first header
    std::vector<Key> keys;
  };
  bool bom = false;
  std::vector<Section> sections;

  ProfileModel(std::string_view text, bool markIsEncoding) {
    if (markIsEncoding && text.substr(0, 3) == "\xEF\xBB\xBF") {
      bom = true;
      text.remove_prefix(3);
    }
    sections.push_back(Section{});
    std::size_t start = 0;
    while (start <= text.size()) {
      std::size_t end = text.find_first_of("\r\n", start);
      if (end == std::string_view::npos) end = text.size();
      AddLine(text.substr(start, end - start));
      start = end + 1;
    }
  }

  void AddLine(std::string_view raw) {
    if (raw.find('\0') != std::string_view::npos) return;  // torn or garbled: reads as nothing
    const std::string line = Trim(raw);
    if (line.empty()) return;
    if (line[0] == '[') {
      const std::size_t close = line.rfind(']');
      if (close != std::string::npos && close > 0) {
        sections.push_back(Section{Trim(std::string_view(line).substr(1, close - 1)), {}});
        return;
      }
    }
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) {
      sections.back().keys.push_back(Key{line, std::nullopt});
    } else {
      sections.back().keys.push_back(
          Key{Trim(std::string_view(line).substr(0, equals)), Trim(std::string_view(line).substr(equals + 1))});
    }
  }

  Section* Matching() {
    for (std::size_t i = 1; i < sections.size(); ++i) {
      if (EqualNoCase(sections[i].name, "msgid")) return &sections[i];
    }
    return nullptr;
  }

  const Key* Find(std::string_view keyText) {
    Section* section = Matching();
    if (!section) return nullptr;
    const std::string key = Trim(keyText);
    for (const Key& k : section->keys) {
      if (EqualNoCase(k.name, key)) return &k;
    }
    return nullptr;
  }

  // What GetPrivateProfileStringA gives, or nothing for a missing key.
  std::optional<std::string> Read(std::string_view keyText) {
    const Key* key = Find(keyText);
    if (!key || !key->value) return std::nullopt;
    std::string value = *key->value;
    if (value.size() >= 2 && (value[0] == '\'' || value[0] == '"') && value.back() == value[0]) {
      value = value.substr(1, value.size() - 2);
    }
    if (value.size() > RecordIndex::kReadLimit) value.resize(RecordIndex::kReadLimit);
    return value;
  }

  void Write(const std::string& keyName, const std::string& value) {
    Section* section = Matching();
    if (!section) {
      sections.push_back(Section{"msgid", {}});
      section = &sections.back();
    }
    for (Key& k : section->keys) {
      if (EqualNoCase(k.name, keyName)) {
        k.value = value;
        return;
      }
    }
    section->keys.push_back(Key{keyName, value});
  }

  std::string Text() const {
    std::string text = bom ? "\xEF\xBB\xBF" : "";
    for (const Section& section : sections) {
      if (!section.name.empty()) text += "[" + section.name + "]\r\n";
      for (const Key& key : section.keys) {
        text += key.name;
        if (key.value) text += "=" + *key.value;
        text += "\r\n";
      }
    }
    return text;
  }
};

class Input {
public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool Empty() const { return at_ >= size_; }
  std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::string Bytes(std::size_t count) {
    std::string bytes;
    while (count-- > 0 && !Empty()) bytes += static_cast<char>(Byte());
    return bytes;
  }

private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// With the digest, which the checks of a rewrite compare.
RecordIndex Build(const std::string& text, Input& input) {
  RecordIndex index{RecordIndex::WithDigest{}};
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t piece = 1 + input.Byte() % 64;
    index.Feed(std::string_view(text).substr(at, piece));
    at += piece;
  }
  index.Finish();
  return index;
}

// The same file through pieces prepared apart, as the reading threads hand
// them over; their sizes come from the text, so that the input means what it did.
RecordIndex BuildPrepared(const std::string& text, bool withDigest) {
  RecordIndex index = withDigest ? RecordIndex(RecordIndex::WithDigest{}) : RecordIndex();
  for (std::size_t at = 0; at < text.size();) {
    RecordIndex::PreparedPiece piece;
    piece.bytes = text.substr(at, 1 + (at * 7919 + text.size()) % 160);
    piece.Prepare(at, withDigest);
    index.TouchRoomAhead(piece.bytes.size());  // as the feeding thread does while it waits: changes nothing
    index.FeedPrepared(piece);
    at += piece.bytes.size();
  }
  index.Finish();
  return index;
}

std::string SnapshotBytes(const RecordIndex& index) {
  std::string bytes;
  index.WriteSnapshot(SnapshotOrigin{"回复ID.ini", index.Size(), 1, 2}, [&](std::string_view piece) {
    bytes.append(piece.data(), piece.size());
    return true;
  });
  return bytes;
}

// Both ways of feeding reach one index: every table and count (the snapshot
// holds them all), of an index fresh from the file. A file the index does not
// model answers nothing; where its NULs lie is noted only while it is modelled.
void CheckPreparedAgrees(const std::string& text) {
  RecordIndex index{RecordIndex::WithDigest{}};
  index.Feed(text);
  index.Finish();
  for (const bool withDigest : {false, true}) {
    RecordIndex prepared = BuildPrepared(text, withDigest);
    Check(prepared.Size() == index.Size() && prepared.Tail() == index.Tail());
    Check(prepared.Modelled() == index.Modelled() && prepared.ScanCount() == index.ScanCount());
    Check(prepared.RecordCount() == index.RecordCount());
    Check(prepared.Digest() == (withDigest ? index.Digest() : std::nullopt));
    Check(prepared.Snapshottable() == index.Snapshottable());
    if (index.Snapshottable() && index.Modelled()) Check(SnapshotBytes(prepared) == SnapshotBytes(index));
  }
}

std::string UpToNul(const std::string& text) { return text.substr(0, text.find('\0')); }

// What the reader reads: the file less a torn end (the NULs at its end and the
// line they start in); nothing for UTF-16 without its mark.
std::optional<std::string> ReadableText(const std::string& text) {
  if (text.substr(0, 2).find('\0') != std::string::npos) return std::nullopt;
  if (text.empty() || text.back() != '\0') return text;
  const std::size_t start = text.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
  const std::size_t last = text.find_last_not_of('\0');
  if (last == std::string::npos) return text.substr(0, start);
  const std::size_t lineEnd = text.find_last_of("\r\n", last);
  return text.substr(0, lineEnd == std::string::npos || lineEnd < start ? start : lineEnd + 1);
}

bool Utf16(const std::string& text) { return text.substr(0, 2) == "\xFF\xFE" || text.substr(0, 2) == "\xFE\xFF"; }

// Every key the model's matching section names, with what it reads.
std::vector<std::pair<std::string, std::optional<std::string>>> ModelKeys(ProfileModel& model) {
  std::vector<std::pair<std::string, std::optional<std::string>>> keys;
  if (ProfileModel::Section* section = model.Matching()) {
    for (const ProfileModel::Key& key : section->keys) keys.emplace_back(key.name, model.Read(key.name));
  }
  return keys;
}

void CheckAgrees(RecordIndex& index, const std::string& text, Input& input) {
  Check(index.Size() == text.size());
  Check(index.Tail() == text.substr(text.size() > 16 ? text.size() - 16 : 0));
  const std::size_t count = CountSectionKeysInText(UpToNul(text), "msgid");
  Check(index.ScanCount() == count);
  const std::optional<std::string> readable = ReadableText(text);
  Check(index.Modelled() == (readable.has_value() && !Utf16(text)));
  if (!index.Modelled()) return;

  ProfileModel model(*readable, true);
  const ProfileText profileText(text);
  std::vector<std::string> keys = {"1", "2", "3", " 2 ", "01", ";x", "Ab", "a", "", std::to_string(count),
                                   std::to_string(count + 1)};
  keys.push_back(input.Bytes(input.Byte() % 4));
  std::size_t records = 0;
  if (ProfileModel::Section* section = model.Matching()) {
    std::vector<std::string> seen;
    for (const ProfileModel::Key& key : section->keys) {
      keys.push_back(key.name);
      bool first = true;
      for (const std::string& earlier : seen) first = first && !EqualNoCase(earlier, key.name);
      seen.push_back(key.name);
      if (first && key.value && DecimalKey(key.name) != 0) ++records;
    }
  }
  Check(index.RecordCount() == records);
  for (const std::string& key : keys) {
    // A UTF-8 file's names are UTF-8, and a GBK text typed is converted first: only ASCII compares here.
    if (model.bom && !Ascii(key)) continue;
    const IndexedValue looked = index.Look(key);
    const std::optional<std::string> expected = model.Read(key);
    // The small files' reader is the same reader.
    const std::optional<std::string> whole = profileText.Value("msgid", key);
    if (!model.bom) Check(whole == expected);
    if (Trim(key).size() > 64 && DecimalKey(Trim(key)) == 0) continue;  // never looked up
    if (!Trim(key).empty() && Trim(key)[0] == ';') continue;            // a comment: likewise
    Check(looked.kind != IndexedValue::Kind::Unreadable);
    if (looked.kind == IndexedValue::Kind::Missing) Check(!expected);
    if (looked.kind == IndexedValue::Kind::Found) {
      Check(expected.has_value());
      Check(looked.offset + looked.length <= text.size());
      Check(text.compare(looked.offset, looked.length, *expected) == 0);
    }
    if (const std::uint64_t number = DecimalKey(key)) Check(index.HoldsValue(number) == expected.has_value());
  }
  const std::uint64_t next = index.NextFreeKey();
  Check(next >= count + 1);
  Check(!model.Find(std::to_string(next)));
  for (std::uint64_t key = count + 1; key < next; ++key) Check(model.Find(std::to_string(key)) != nullptr);
  Check(index.NextFreeKey() == next);
}

// The index's snapshot, read back as the file it was taken of stands: the same
// index in every answer, and from then on in every step; read back broken,
// cut short, or as another file (or this one changed) it gives nothing.
void CheckSnapshot(RecordIndex& index, const std::string& text, Input& input) {
  if (!index.Snapshottable()) return;
  const SnapshotOrigin origin{"回复ID.ini", text.size(), 1000 + text.size(), 2000 + text.size()};
  std::string snapshot;
  Check(index.WriteSnapshot(origin, [&](std::string_view piece) {
    snapshot.append(piece.data(), piece.size());
    return true;
  }));
  const std::string tail = text.substr(text.size() > 16 ? text.size() - 16 : 0);
  const auto readBack = [](const std::string& bytes, const SnapshotOrigin& now, const std::string& fileTail) {
    std::size_t at = 0;
    return RecordIndex::ReadSnapshot(now, fileTail, bytes.size(), [&](char* into, std::size_t n) {
      if (bytes.size() - at < n) return false;
      std::memcpy(into, bytes.data() + at, n);
      at += n;
      return true;
    });
  };
  const std::string front = snapshot.substr(0, RecordIndex::kSnapshotFrontBytes);
  Check(RecordIndex::SnapshotRecordCount(origin, tail, snapshot.size(), front) == index.RecordCount());

  const std::uint8_t how = input.Byte();
  std::string broken = snapshot;
  SnapshotOrigin other = origin;
  std::string otherTail = tail;
  switch (how % 8) {
    case 0: broken[input.Byte() * 257u % broken.size()] ^= static_cast<char>(1 + input.Byte() % 255); break;
    case 1: broken.resize(input.Byte() * 97u % broken.size()); break;
    case 2: other.name = "撤回ID.ini"; break;
    case 3: other.changed += 1; break;
    case 4: other.written -= 1; break;
    case 5: other.size += 1; break;
    case 6:
      if (otherTail.empty()) otherTail = "x";
      otherTail[otherTail.size() - 1 - input.Byte() % otherTail.size()] ^= 0x20;
      break;
    default: broken += '\0'; break;
  }
  Check(!readBack(broken, other, otherTail));
  Check(!RecordIndex::SnapshotRecordCount(other, otherTail, broken.size(), broken.substr(0, front.size())) ||
        how % 8 == 0 || how % 8 == 1);

  std::unique_ptr<RecordIndex> restored = readBack(snapshot, origin, tail);
  Check(restored != nullptr);
  Check(!restored->Digest() && restored->Appendable() == index.Appendable() &&
        restored->RewritePlan().has_value() == index.RewritePlan().has_value());
  if (const auto plan = index.RewritePlan()) {
    const auto restoredPlan = restored->RewritePlan();
    Check(restoredPlan->size() == plan->size());
    for (std::size_t i = 0; i < plan->size(); ++i) {
      Check((*restoredPlan)[i].from == (*plan)[i].from && (*restoredPlan)[i].to == (*plan)[i].to);
    }
  }
  index = std::move(*restored);
}

// A batch of stores, made from the value, appends just what stores of each in
// turn would, under the same keys, and leaves an index that answers alike.
void CheckBatchAgrees(const std::string& text, const std::string& value) {
  const auto build = [&] {
    RecordIndex index;
    index.Feed(text);
    index.Finish();
    return index;
  };
  RecordIndex batched = build(), inTurn = build();
  const std::vector<std::string> values = {value, "=" + value, value + "|x", "G1:" + value + ":2", value};
  const std::vector<std::string_view> views(values.begin(), values.end());
  const std::optional<RecordIndex::Appends> appends = batched.AppendForEach(views);
  Check(appends.has_value() == inTurn.Appendable());
  if (!appends) return;
  std::string bytes;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::uint64_t key = inTurn.NextFreeKey();
    const std::optional<std::string> lines = inTurn.AppendFor(key, values[i]);
    Check(appends->keys[i] == (lines ? key : 0));
    if (!lines) continue;
    inTurn.Feed(*lines);
    bytes += *lines;
  }
  Check(appends->bytes == bytes);
  batched.Feed(appends->bytes);
  Check(batched.ScanCount() == inTurn.ScanCount());
  Check(batched.RecordCount() == inTurn.RecordCount());
  Check(batched.NextFreeKey() == inTurn.NextFreeKey());
}

// After a store, every key the old file named reads as it did, and the new one as stored.
void CheckStored(const std::string& before, const std::string& after, std::uint64_t key, const std::string& value) {
  ProfileModel old(*ReadableText(before), true);
  ProfileModel now(*ReadableText(after), true);
  for (const auto& [name, read] : ModelKeys(old)) Check(now.Read(name) == read);
  const std::optional<std::string> stored = now.Read(std::to_string(key));
  Check(stored.has_value());
  if (!old.bom) Check(*stored == value.substr(0, RecordIndex::kReadLimit));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input input(data, size);
  input.Byte();  // once a choice of reader; kept so that the corpus still means what it did
  std::string text = input.Bytes(input.Byte() * 2u);
  RecordIndex index = Build(text, input);
  CheckAgrees(index, text, input);
  CheckPreparedAgrees(text);
  CheckSnapshot(index, text, input);
  CheckAgrees(index, text, input);
  for (int step = 0; step < 16 && !input.Empty(); ++step) {
    const std::uint8_t op = input.Byte();
    if (op % 4 == 0) {
      // A foreign edit: some bytes replaced, cut off or added.
      const std::size_t at = text.empty() ? 0 : input.Byte() % (text.size() + 1);
      const std::string bytes = input.Bytes(input.Byte() % 8);
      if (op & 4) text.resize(at);
      text.insert(std::min(at, text.size()), bytes);
      index = Build(text, input);
      CheckPreparedAgrees(text);
    } else {
      // A store under the next free key, of a value made from the input.
      if (!index.Modelled()) continue;
      std::string value = input.Bytes(input.Byte() % 24);
      if (op & 8) value = "G" + std::to_string(op) + ":m" + std::to_string(step) + ":2";
      if (value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) continue;
      CheckBatchAgrees(text, value);
      const std::uint64_t key = index.NextFreeKey();
      const std::optional<std::string> lines = index.RecordLines(key, value);
      if (!lines) continue;  // GBK that the file's UTF-8 cannot hold
      std::string stored;
      if (const std::optional<std::string> appended = index.AppendFor(key, value)) {
        stored = text + *appended;
        index.Feed(*appended);
      } else {
        // The rewrite: the planned pieces, each ended, then the new lines.
        const std::optional<std::vector<CopyRange>> plan = index.RewritePlan();
        if (!plan) continue;
        for (const CopyRange& range : *plan) {
          Check(range.from <= range.to && range.to <= text.size());
          stored += text.substr(range.from, range.to - range.from);
          if (!stored.empty() && stored.back() != '\n' && stored.back() != '\r') stored += "\r\n";
        }
        stored += *lines;
        RecordIndex added{RecordIndex::WithDigest{}};
        added.Feed(std::string(index.Utf8() ? "\xEF\xBB\xBF" : "") + (index.HasMatchingSection() ? "[msgid]\r\n" : "") +
                   *lines);
        added.Finish();
        // As the plugin checks a rewrite: the old file read once more, with its digest.
        RecordIndex source{RecordIndex::WithDigest{}};
        source.Feed(text);
        source.Finish();
        Check(source.RecordCount() == index.RecordCount());
        const std::uint64_t digest = *source.Digest() + *added.Digest();
        const std::size_t records = index.RecordCount() + 1;
        index = Build(stored, input);
        Check(index.Appendable());
        Check(index.Digest() == digest);
        Check(index.RecordCount() == records);
      }
      CheckStored(text, stored, key, value);
      Check(index.HoldsValue(key));
      text = stored;
    }
    CheckAgrees(index, text, input);
    if (op & 32) CheckPreparedAgrees(text);
    if (op & 16) {
      CheckSnapshot(index, text, input);
      CheckAgrees(index, text, input);
    }
  }
  return 0;
}
