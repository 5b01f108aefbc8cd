#pragma once
// The in-memory index of one short-ID file, built from the file's bytes in
// pieces and kept in step with every line appended to it. Portable: no file
// access here, so that it is built and fuzzed natively too.
//
// It models two readers of the same bytes exactly:
//  - the key scan, which numbers new records: the body of the first "[msgid]"
//    (case and bytes exact) cut at every "=", as the numbering has always
//    counted, and
//  - the reader of ProfileText.h, which finds a record: the first section
//    "msgid" in any case, lines split at CR or LF, trimmed, the first of equal
//    keys winning, quotes dropped, a UTF-8 mark meaning UTF-8.
// It also knows how a store keeps the file readable: a line appended when the
// matching section is the file's last, or else one rewrite that makes it so.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "storage/ProfileText.h"

class SnapshotWriter;
class SnapshotReader;

// The key scan of section "msgid", fed the file's bytes in order; Count() is
// how many keys the scan finds in everything fed so far: the body after the
// first "[msgid]" and its line end, up to the next "[" (or the text's last
// byte but one), cut at every "="; each chunk's key the text after its last
// CR LF; the keys joined with "|" and cut at "|" again. A NUL ends the text
// it sees. A few dozen bytes of state.
class KeyScan {
public:
  void Feed(std::string_view bytes);
  // The same as Feed of a whole line of that length, "key=value" and CR LF
  // or LF, printable ASCII other than "=", "[" and "|" around the one "=",
  // when the scan stands right after a line end outside any two-byte
  // character; false, with nothing fed, when not.
  bool FeedSimpleLine(bool emptyKey, std::size_t length, bool endsInCrLf, bool emptyValue);
  // A line of a key of digits, "=", and a value of printable ASCII other
  // than "[" and "|" that may hold more "=", each of which ends one more key.
  struct QuietLine {
    std::uint32_t length = 0;
    bool endsInCrLf = false;
    bool emptyLast = false;        // nothing after the value's last "=" (or in it, without one)
    std::uint32_t extraKeys = 0;   // the "=" in the value
    std::uint8_t extraEmpty = 0;   // of the keys they end, the last three: bit 0 the last, set when empty
  };
  // The keys that lines after the first of a run end: how many, and the last
  // three as extraEmpty tells them.
  struct LaterKeys {
    std::uint64_t count = 0;
    std::uint8_t empty = 0;
  };
  // The same as feeding count such lines of `bytes` bytes in all when the
  // scan stands right after a line end outside any two-byte character;
  // false, with nothing fed, when not.
  bool FeedQuietLines(std::size_t count, std::uint64_t bytes, const QuietLine& first, const QuietLine& last,
                      const LaterKeys& later);
  std::size_t Count() const;

  void Save(SnapshotWriter& out) const;
  bool Load(SnapshotReader& in);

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
  // Keys ended by "=" in a value: neither "|" nor a two-byte character in them.
  void CompleteQuietKeys(std::uint64_t count, std::uint8_t emptyOfLastThree);
  const KeyStats& Completed(std::size_t fromLast) const { return lastKeys_[(keys_ + 2 - fromLast) % 3]; }

  bool frozen_ = false;  // a NUL ends the text the scan sees
  bool hasPending_ = false;
  unsigned char pending_ = 0;  // the text's last byte: the body never holds it
  // The text's last byte, and "\r" or "=" for whether the one before is a
  // CR: all that Count() asks, the same however the bytes were fed.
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

// What the reader gives for a key, as far as the index can tell.
struct IndexedValue {
  enum class Kind { Missing, Found, Unreadable } kind = Kind::Missing;
  std::uint64_t offset = 0;  // of the bytes to read
  std::uint32_t length = 0;  // at most 10239, as the read buffer holds
  bool utf8 = false;         // the bytes are UTF-8, to be converted to GBK
};

// The record file a snapshot of its index was taken of, as it then stood: its
// name and the size, last write time and change time it had.
struct SnapshotOrigin {
  std::string name;
  std::uint64_t size = 0, written = 0, changed = 0;
};

// The pieces of the old file, in order, that a rewrite copies.
struct CopyRange {
  std::uint64_t from = 0, to = 0;
};

class RecordIndex {
public:
  static constexpr std::uint32_t kReadLimit = 10239;
  class PreparedPiece;  // below

  RecordIndex() = default;
  // An index that also sums the digest of its keys and values (Digest()),
  // which checks a copy of the file; hashing every value makes it dearer to
  // build, so that only such a check asks for it.
  struct WithDigest {};
  explicit RecordIndex(WithDigest) : keepsDigest_(true) {}

  // Feeds the file's bytes in order, in pieces of any size; Finish() after the
  // last one. Appended lines are fed the same way.
  void Feed(std::string_view piece);
  void Finish();
  // The same as Feed(piece.bytes), for a piece prepared apart (on another
  // thread), which must be the next bytes of the file. Says how many records
  // it took whole from the prepared runs.
  std::size_t FeedPrepared(const PreparedPiece& piece);
  // Room for that many short IDs from the start, so that the table is not
  // moved while the file is read; ignored once finished.
  void ReserveKeys(std::size_t keys);
  // Faults in up to `bytes` more of the room made for keys not yet read, for
  // a thread that would otherwise wait for the next piece; false when none is left.
  bool TouchRoomAhead(std::size_t bytes) { return !finished_ && dense_.TouchAhead(bytes); }
  // How many short IDs to make room for in a file of that size, told by its
  // last bytes (its last lines' length and key); 0 when they tell nothing.
  static std::size_t KeysToReserve(std::string_view fileTail, std::uint64_t fileSize);

  std::uint64_t Size() const { return size_; }
  // The file's last bytes (up to 16), which a foreign change would most likely move.
  std::string Tail() const { return std::string(tail_, tailLength_); }
  std::size_t ScanCount() const { return scan_.Count(); }
  // False when the file is in a form the reader does not read (UTF-16, with or
  // without its mark, a line beyond 1 MiB, 4 GiB or more): nothing in it is
  // found, and it is never written. A line that holds a NUL is not read.
  bool Modelled() const { return modelled_; }
  // Short IDs, as decimal keys, that hold a record in the matching section.
  std::size_t RecordCount() const { return records_; }
  // A sum over every key of the matching section and its raw value: two files
  // with the same keys and values have the same digest, whatever their order.
  // Only an index made WithDigest has one.
  std::optional<std::uint64_t> Digest() const {
    return keepsDigest_ ? std::optional<std::uint64_t>(digest_) : std::nullopt;
  }
  bool KeepsDigest() const { return keepsDigest_; }
  bool Utf8() const { return utf8_; }
  bool HasMatchingSection() const { return seenMatching_; }

  // The value the reader gives for the key text (trimmed and matched as it
  // matches), but for a name of more than 64 bytes or one that starts with
  // ";" (a comment), which no short ID is: missing.
  IndexedValue Look(std::string_view keyText) const;
  // Whether the decimal key holds a value, as the reader sees it.
  bool HoldsValue(std::uint64_t key) const;
  // The lowest key from the scan's count plus one on up that no line names.
  std::uint64_t NextFreeKey();

  // The line that stores the value under the key, in the file's form (with the
  // section's header when the file has none); nothing when the form cannot
  // hold the value (GBK that does not convert to the file's UTF-8).
  std::optional<std::string> RecordLines(std::uint64_t key, std::string_view value) const;
  // Whether appending serves: the matching section, if any, is the file's
  // last, and the file is not torn. A last line without its line end is
  // ended by the append itself.
  bool Appendable() const;
  // The bytes to append for RecordLines; nothing unless Appendable.
  std::optional<std::string> AppendFor(std::uint64_t key, std::string_view value) const;
  // The bytes that store the values one after another, just as that many
  // stores in turn would append them (each under NextFreeKey of the index with
  // the lines before it fed), and each value's key: 0 for one that the file's
  // UTF-8 cannot hold, which takes none. Nothing unless Appendable.
  struct Appends {
    std::string bytes;
    std::vector<std::uint64_t> keys;
  };
  std::optional<Appends> AppendForEach(const std::vector<std::string_view>& values);
  // The old file's pieces that a rewrite copies, in order, so that the copy
  // is appendable: the matching section moved to the end, later sections of
  // the same name (which no reader sees) left out, a torn last line dropped.
  // Each piece gets a line end if it lacks one. Nothing when the file has too
  // many sections to plan.
  std::optional<std::vector<CopyRange>> RewritePlan() const;

  // A snapshot: the whole index as bytes, to be read back instead of the
  // file's bytes while the file stays exactly as it was. Its front (fixed
  // length) names the file it was taken of and holds the record count, with
  // its own checksum; the rest holds the tables, with checksums of their own.
  static constexpr std::size_t kSnapshotFrontBytes = 128;
  // Whether the index can be taken as a snapshot: finished, no line under way.
  bool Snapshottable() const;
  // The snapshot's bytes, in order, to the sink (which says whether it took
  // them); the records go straight from memory. False when the sink refused.
  bool WriteSnapshot(const SnapshotOrigin& origin, const std::function<bool(std::string_view)>& sink) const;
  // The index a snapshot of `bytes` bytes holds, read through `read` (which
  // fills the whole buffer or says false), when it was taken of a file that
  // matches `now` in everything and ends with `tail` (the file's last 16 bytes
  // or all of a shorter one), and every checksum and count holds; nothing on
  // any doubt. The records are read straight into the index's own table.
  static std::unique_ptr<RecordIndex> ReadSnapshot(const SnapshotOrigin& now, std::string_view tail,
                                                   std::uint64_t bytes,
                                                   const std::function<bool(char*, std::size_t)>& read);
  // The record count from a snapshot's front alone, on the same terms.
  static std::optional<std::size_t> SnapshotRecordCount(const SnapshotOrigin& now, std::string_view tail,
                                                        std::uint64_t bytes, std::string_view front);

private:
  struct Slot {
    std::uint32_t offsetPlusOne = 0;  // 0: no such key
    std::uint32_t info = 0;           // value length, and the flags below
  };
  static constexpr std::uint32_t kNameOnly = 1u << 31;  // a line with no "=": reads as missing
  static constexpr std::uint32_t kQuoted = 1u << 30;    // read without its quotes
  static constexpr std::uint32_t kLengthMask = (1u << 29) - 1;

  // The table of decimal keys. Its room comes zeroed from the system and is
  // kept zero past the size, so that growing writes nothing and the room can
  // be touched in (its pages faulted) ahead of use, while the thread that
  // feeds the index would wait anyway.
  class SlotTable {
  public:
    SlotTable() = default;
    SlotTable(SlotTable&& other) noexcept { Swap(other); }
    SlotTable& operator=(SlotTable&& other) noexcept {
      SlotTable moved(std::move(other));
      Swap(moved);
      return *this;
    }
    SlotTable(const SlotTable&) = delete;
    SlotTable& operator=(const SlotTable&) = delete;
    ~SlotTable();

    std::size_t Size() const { return size_; }
    std::size_t Capacity() const { return capacity_; }
    const Slot* Data() const { return slots_; }
    Slot* Data() { return slots_; }
    const Slot& operator[](std::size_t i) const { return slots_[i]; }
    Slot& operator[](std::size_t i) { return slots_[i]; }
    // Room for that many in all (never less than the size), the entries kept.
    void MoveToRoomFor(std::size_t capacity);
    void Reserve(std::size_t capacity) {
      if (capacity > capacity_) MoveToRoomFor(capacity);
    }
    // Entries past the old size are zero (no key).
    void Resize(std::size_t size);
    void Append(const Slot* slots, std::size_t count);
    // Faults in up to `bytes` more of the room past the size, in order; false
    // when all of it is in.
    bool TouchAhead(std::size_t bytes);

  private:
    void Swap(SlotTable& other) noexcept;
    Slot* slots_ = nullptr;
    std::size_t size_ = 0, capacity_ = 0;
    std::size_t touched_ = 0;  // entries below it are in memory
  };

public:
  // A piece of a record file read apart from its index, its whole lines
  // prepared on the reading thread: the runs of lines "digits=value" with
  // consecutive keys (KeyScan::QuietLine), which make the bulk of a file the
  // plugin wrote, taken apart into the index's own entries. The rest is left
  // to FeedPrepared.
  class PreparedPiece {
  public:
    std::string bytes;
    // Prepares the bytes, which lie at the offset in the file, for an index
    // with a digest or for one without.
    void Prepare(std::uint64_t offset, bool withDigest);

  private:
    friend class RecordIndex;
    KeyScan::QuietLine LineAt(std::size_t at) const;
    struct Run {
      std::size_t from = 0, to = 0;  // in bytes
      std::uint64_t firstKey = 0;
      std::size_t count = 0;
      std::size_t slotsAt = 0;  // in slots_
      std::uint64_t digest = 0;
      KeyScan::QuietLine first, last;
      KeyScan::LaterKeys later;  // of the lines after the first
    };
    // What is left of a run once its first lines were fed one by one.
    struct Rest {
      std::size_t line = 0;  // of the run
      std::size_t from = 0;  // in bytes
      std::uint64_t digest = 0;
      KeyScan::QuietLine first;  // this line
      KeyScan::LaterKeys later;  // of the lines after this one
    };
    // Where the bytes prepared lie in the file, and how many they were.
    std::uint64_t offset_ = 0;
    std::size_t preparedBytes_ = 0;
    bool withDigest_ = false;  // the runs' digests were summed
    std::vector<Run> runs_;
    std::vector<Slot> slots_;  // one per line of the runs
  };

private:
  // Takes the rest of the run whole and says 0, or says how many of its
  // lines to feed one by one before it can be.
  std::size_t TakeRun(const PreparedPiece& piece, const PreparedPiece::Run& run, const PreparedPiece::Rest& rest);

  // Names other than short IDs, in the order first seen, all in one text and
  // one table: a file may hold many (a comment every hundred records), and
  // each would otherwise cost allocations to make and to free.
  class NameTable {
  public:
    const Slot* Find(std::string_view name) const;
    // False, with nothing changed, when the name is held already.
    bool Insert(std::string_view name, const Slot& slot);
    std::size_t Size() const { return entries_.size(); }
    std::string_view NameAt(std::size_t i) const {
      return std::string_view(text_).substr(entries_[i].at, entries_[i].length);
    }
    const Slot& SlotAt(std::size_t i) const { return entries_[i].slot; }

  private:
    struct Entry {
      std::uint32_t at = 0, length = 0, hash = 0;
      Slot slot;
    };
    // The bucket that holds the name, or the empty one where it would go.
    std::size_t Probe(std::string_view name, std::uint32_t hash) const;
    void Grow();
    std::string text_;
    std::vector<Entry> entries_;
    std::vector<std::uint32_t> buckets_;  // an entry's place plus one, 0 for none; at most half full
  };

  // A line from its start up to its LF (or the end of the bytes, for a line not
  // ended yet); simple when it is quiet bytes around one "=" and ends in CR LF.
  struct LineShapeView {
    const char* end;
    const char* equals;
    bool simple;
  };
  struct SectionMark {
    std::uint64_t start;  // of the header's line
    bool matching;
  };
  static LineShapeView ShapeOf(const char* p, const char* end);
  void NoteTail(std::string_view piece);
  void FeedText(std::string_view piece, std::uint64_t at);
  void NoteNulRun(std::string_view piece, std::size_t i, std::uint64_t at);
  void StartLines();
  void StopModelling();
  void ParseLines(std::string_view bytes, std::uint64_t offset);
  void CompleteLine(const char* line, std::size_t length, std::uint64_t offset, const LineShapeView& shape);
  // One line up to its LF (or the file's end), and one line as the reader
  // splits them (at CR too).
  void Line(const char* line, std::size_t length, std::uint64_t offset);
  void ReaderLine(const char* line, std::size_t length, std::uint64_t offset);
  void AddKey(std::string_view name, const char* value, std::size_t valueLength, std::uint64_t valueOffset,
              bool hasValue);
  const Slot* FindNumber(std::uint64_t key) const;
  // The line that stores the value under the key, after a line end and the
  // section's header when asked; nothing when the form cannot hold the value.
  std::optional<std::string> LinesFor(std::uint64_t key, std::string_view value, bool lineEndFirst,
                                      bool withHeader) const;
  bool AtLineStart() const;  // no text yet past the mark, or its last byte ends a line
  std::string SnapshotFront(const SnapshotOrigin& origin, const std::string& tables) const;
  void SaveTables(SnapshotWriter& out) const;
  bool LoadTables(SnapshotReader& in);

  KeyScan scan_;
  std::uint64_t size_ = 0;
  char tail_[16] = {};
  std::size_t tailLength_ = 0;
  bool modelled_ = true;
  bool finished_ = false;
  bool encodingKnown_ = false;
  bool utf8_ = false;
  bool torn_ = false;             // the file ends in NULs: the line they start in is torn
  std::uint64_t tornAt_ = 0;      // where that line starts
  std::uint64_t nulRunLine_ = 0;  // the start of the line of the latest run of NULs
  char lastByte_ = 0;             // the file's, for whether it ends with a line end
  std::uint64_t textStart_ = 0;  // after a mark
  std::string start_;            // the first bytes, until the encoding is known
  std::string carry_;            // a line not yet ended
  std::uint64_t carryOffset_ = 0;

  enum class Section : std::uint8_t { None, Matching, Other };
  Section section_ = Section::None;
  bool seenMatching_ = false;
  bool sectionAfterMatching_ = false;
  bool tooManySections_ = false;
  std::vector<SectionMark> sections_;  // from the matching one on

  SlotTable dense_;  // decimal keys: dense_[key]
  std::unordered_map<std::uint64_t, Slot> farNumbers_;  // keys too far beyond the table
  NameTable names_;  // other names, ASCII letters in lower case
  std::size_t records_ = 0;
  bool keepsDigest_ = false;
  std::uint64_t digest_ = 0;
  std::uint64_t freeFrom_ = 0, freeAt_ = 0;  // every key in [freeFrom_, freeAt_) is named by a line
};

// The key text as a decimal key without leading zeros (at most 18 digits); 0 otherwise.
std::uint64_t DecimalKey(std::string_view text);
