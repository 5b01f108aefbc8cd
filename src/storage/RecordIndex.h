#pragma once
// The in-memory index of one short-ID file, built from the file's bytes in
// pieces and kept in step with every line appended to it. Portable: no file
// access here, so that it is built and fuzzed natively too.
//
// It models two readers of the same bytes exactly:
//  - the key scan (ListSectionKeysInText), which numbers new records, and
//  - the profile functions, which find a record: the first matching section
//    "msgid" in any case, lines split at CR or LF, keys and values trimmed of
//    tab, VT, FF, CR, LF, Ctrl-Z and space, keys in any ASCII case, the first of
//    equal keys winning, a value in matching quotes read without them.
// It also knows whether appending a line gives the very bytes that
// WritePrivateProfileStringA would leave: true for a file already in the form
// those functions write (lines ended by CR LF, nothing to trim, the matching
// section last), which is what the rewrite path turns most files into. Wine
// writes a whole file anew in that form; Windows edits the file where the key
// goes, which for such a file is after its last line as well. Every other file
// is left to the profile functions themselves (on a copy), so that each system
// gets exactly what its own functions write.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// The key scan of section "msgid", fed the file's bytes in order; Count() is
// CountSectionKeysInText of everything fed so far. A few dozen bytes of state.
class KeyScan {
public:
  void Feed(std::string_view bytes);
  // The same as Feed of a whole line of that length, "key=value" CR LF of
  // printable ASCII other than "=", "[" and "|" around the one "=", when the
  // scan stands right after a CR LF in the body; false, with nothing fed, when not.
  bool FeedSimpleLine(bool emptyKey, std::size_t length);
  std::size_t Count() const;

private:
  struct KeyStats {
    std::uint32_t bars = 0;  // "|" the split of the joined keys finds inside the key
    bool empty = true;
    bool endsInLead = false;  // the key's last byte starts a GBK character: it takes the next "|"
    bool endsInBar = false;   // the key's last byte is such a "|"
    bool trail = false;       // the next byte is the second of a character
  };
  enum class Phase : std::uint8_t { SeekHeader, SkipLineEnd, Body, Ended };
  void Step(unsigned char byte);
  void CompleteKey();
  const KeyStats& Completed(std::size_t fromLast) const { return lastKeys_[(keys_ + 2 - fromLast) % 3]; }

  bool frozen_ = false;  // a NUL ends the text the scan sees
  bool hasPending_ = false;
  unsigned char pending_ = 0;  // the text's last byte: the body never holds it
  unsigned char lastTwo_[2] = {0, 0};
  std::uint64_t size_ = 0;

  Phase phase_ = Phase::SeekHeader;
  bool globalTrail_ = false;
  std::uint8_t headerMatched_ = 0;
  std::uint8_t skipLeft_ = 0;
  bool bodyTrail_ = false;
  std::uint64_t bodyBytes_ = 0;
  bool bodyHasEquals_ = false;
  bool chunkNonEmpty_ = false;
  bool previousWasCr_ = false;
  KeyStats candidate_;
  std::uint64_t keys_ = 0;       // chunks ended by "="
  std::uint64_t bars_ = 0;       // their "|" in all
  std::uint64_t notInLead_ = 0;  // how many of them leave the "|" after them found
  KeyStats lastKeys_[3];
};

// What the profile functions give for a key, as far as the index can tell.
struct IndexedValue {
  enum class Kind { Missing, Found, AskProfile } kind = Kind::Missing;
  std::uint64_t offset = 0;  // of the bytes to read
  std::uint32_t length = 0;  // at most 10239, as the read buffer holds
};

class RecordIndex {
public:
  static constexpr std::uint32_t kReadLimit = 10239;

  // Wine's profile functions take a leading UTF-8 byte order mark as the file's
  // encoding, reading and writing UTF-8 behind it; profile functions that do
  // not are served as well: the mark is then three bytes of the first line.
  explicit RecordIndex(bool utf8MarkIsEncoding = true) : utf8MarkIsEncoding_(utf8MarkIsEncoding) {}

  // Feeds the file's bytes in order, in pieces of any size; Finish() after the
  // last one. Appended lines are fed the same way.
  void Feed(std::string_view piece);
  void Finish();

  std::uint64_t Size() const { return size_; }
  // The file's last bytes (up to 16), which a foreign change would most likely move.
  std::string Tail() const { return std::string(tail_, tailLength_); }
  std::size_t ScanCount() const { return scan_.Count(); }
  // False when the file is in a form the index does not model (UTF-16, a NUL,
  // a line beyond 64 KiB, 4 GiB or more): ask the profile functions then.
  bool Modelled() const { return modelled_; }
  // Short IDs, as decimal keys, that hold a record in the matching section.
  std::size_t RecordCount() const { return records_; }

  // The value the profile functions read for the key text (trimmed and matched as they match).
  IndexedValue Look(std::string_view keyText) const;
  // Whether the decimal key holds a value, as the profile functions see it.
  bool HoldsValue(std::uint64_t key) const;
  // The lowest key from the scan's count plus one on up that holds no value.
  std::uint64_t NextFreeKey();
  // The bytes to append so that the file becomes what WritePrivateProfileStringA
  // of that key and value would leave; nothing when an append cannot give that.
  std::optional<std::string> AppendFor(std::uint64_t key, std::string_view value) const;

  // Bytes of memory the index holds beyond its fixed part.
  std::size_t MemoryBytes() const;

private:
  struct Slot {
    std::uint32_t offsetPlusOne = 0;  // 0: no such key
    std::uint32_t info = 0;           // value length, and the flags below
  };
  static constexpr std::uint32_t kNameOnly = 1u << 31;     // a line with no "=": reads as missing
  static constexpr std::uint32_t kQuoted = 1u << 30;       // read without its quotes
  static constexpr std::uint32_t kAskProfile = 1u << 29;   // bytes the profile functions convert
  static constexpr std::uint32_t kLengthMask = (1u << 29) - 1;

  // A line from its start up to its LF (or the end of the bytes, for a line not
  // ended yet); simple when it is quiet bytes around one "=" and ends in CR LF.
  struct LineShapeView {
    const char* end;
    const char* equals;
    bool simple;
  };
  static LineShapeView ShapeOf(const char* p, const char* end);
  void StartLines();
  void StopModelling();
  void ParseLines(std::string_view bytes, std::uint64_t offset);
  void CompleteLine(const char* line, std::size_t length, std::uint64_t offset, const LineShapeView& shape);
  // One line up to its LF (or the file's end), and one line as the profile
  // functions split them (at CR too).
  void Line(const char* line, std::size_t length, std::uint64_t offset, bool endedByLf);
  void WineLine(const char* line, std::size_t length, std::uint64_t offset, bool canonical);
  void AddKey(std::string_view name, const char* value, std::size_t valueLength, std::uint64_t valueOffset,
              bool hasValue, bool validCharacters);
  const Slot* FindNumber(std::uint64_t key) const;

  bool utf8MarkIsEncoding_;
  KeyScan scan_;
  std::uint64_t size_ = 0;
  char tail_[16] = {};
  std::size_t tailLength_ = 0;
  bool modelled_ = true;
  bool canonical_ = true;  // every line so far as the profile functions write it
  bool finished_ = false;
  bool encodingKnown_ = false;
  bool utf8_ = false;
  std::string start_;  // the first bytes, until the encoding is known
  std::string carry_;  // a line not yet ended
  std::uint64_t carryOffset_ = 0;

  enum class Section : std::uint8_t { None, Matching, Other };
  Section section_ = Section::None;
  bool seenMatching_ = false;
  bool sectionAfterMatching_ = false;
  bool oddNames_ = false;  // names the index cannot match as the profile functions do

  std::vector<Slot> dense_;  // decimal keys: dense_[key]
  std::unordered_map<std::uint64_t, Slot> farNumbers_;
  std::unordered_map<std::string, Slot> names_;  // other ASCII names, lower case
  std::size_t records_ = 0;
  std::uint64_t freeFrom_ = 0, freeAt_ = 0;  // every key in [freeFrom_, freeAt_) holds a value
};

// Wine's and Windows' trimming set of the profile functions.
bool IsProfileSpace(char c);
// The key text as a decimal key without leading zeros (at most 18 digits); 0 otherwise.
std::uint64_t DecimalKey(std::string_view text);
