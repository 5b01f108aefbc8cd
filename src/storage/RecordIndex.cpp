#include "storage/RecordIndex.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "support/CodePage.h"

#if (defined(__i386__) || defined(__x86_64__)) && defined(__GNUC__)
#include <emmintrin.h>
#define LUMARET_SSE2_SCAN 1
// Every processor that runs the host has SSE2, whatever the compiler assumes
// by default; a function that scans with it inline must be compiled for it.
#define LUMARET_SSE2 __attribute__((target("sse2")))
#else
#define LUMARET_SSE2
#endif

namespace {

constexpr char kHeader[] = "[msgid]";
constexpr std::size_t kHeaderLength = sizeof(kHeader) - 1;
constexpr std::size_t kLongestLine = 1 << 20;
constexpr std::size_t kMostSections = 1 << 16;
constexpr std::size_t kLongestName = 64;

bool IsLead(unsigned char b) { return b >= 0x81 && b <= 0xFE; }

// A byte that changes nothing in the key scan's body but that it is there:
// printable ASCII other than "=", "[" and "|".
bool IsQuiet(unsigned char b) { return b >= 0x20 && b <= 0x7E && b != '=' && b != '[' && b != '|'; }

// A name that starts with ";": no short ID does.
bool IsComment(std::string_view name) { return !name.empty() && name.front() == ';'; }

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsAscii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

std::string LowerAsciiText(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = LowerAscii(c);
  return lower;
}

// A cheap hash of a key's value, for the digest: two 32-bit lanes, which a
// 32-bit processor multiplies side by side, eight bytes a step.
std::uint64_t HashBytes(const char* p, std::size_t n, std::uint64_t seed) {
  constexpr std::uint32_t kFirst = 0x9E3779B1u, kSecond = 0x85EBCA77u;
  std::uint32_t a = (static_cast<std::uint32_t>(seed) ^ static_cast<std::uint32_t>(n)) * kFirst;
  std::uint32_t b = (static_cast<std::uint32_t>(seed >> 32) + static_cast<std::uint32_t>(n)) * kSecond;
  const auto step = [&](std::uint32_t x, std::uint32_t y) {
    a = (a ^ x) * kFirst;
    a ^= a >> 15;
    b = (b ^ y) * kSecond;
    b ^= b >> 13;
  };
  for (; n >= 8; p += 8, n -= 8) {
    std::uint32_t words[2];
    std::memcpy(words, p, 8);
    step(words[0], words[1]);
  }
  // The last bytes as two little-endian words, zero-padded, in registers: a
  // copy of a length unknown until now made a third of a short hash's time.
  const auto gather = [](const char* q, std::size_t count) {
    std::uint32_t word = 0;
    for (std::size_t i = 0; i < count; ++i) {
      word |= static_cast<std::uint32_t>(static_cast<unsigned char>(q[i])) << (8 * i);
    }
    return word;
  };
  std::uint32_t low = 0, high = 0;
  if (n >= 4) {
    std::memcpy(&low, p, 4);
    high = gather(p + 4, n - 4);
  } else {
    low = gather(p, n);
  }
  step(low, high);
  a ^= b * 0xC2B2AE35u;
  b ^= a * 0x27D4EB2Fu;
  return (static_cast<std::uint64_t>(a ^ (a >> 16)) << 32) | (b ^ (b >> 16));
}

#ifdef LUMARET_SSE2_SCAN
// memchr, sixteen bytes at a time: the C library's may go byte by byte, and
// every byte of a record file is searched for NUL once.
LUMARET_SSE2 const char* FindByte(const char* p, std::size_t n, char c) {
  const char* end = p + n;
  const __m128i wanted = _mm_set1_epi8(c);
  for (; end - p >= 16; p += 16) {
    const int mask = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), wanted));
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
  }
  for (; p < end; ++p) {
    if (*p == c) return p;
  }
  return nullptr;
}
#else
const char* FindByte(const char* p, std::size_t n, char c) { return static_cast<const char*>(std::memchr(p, c, n)); }
#endif

}  // namespace

std::uint64_t DecimalKey(std::string_view text) {
  if (text.empty() || text.size() > 18 || text.front() == '0') return 0;
  // Nine digits at most in 32 bits, which a 32-bit processor multiplies in one step.
  const std::size_t head = text.size() < 9 ? text.size() : 9;
  std::uint32_t high = 0;
  for (std::size_t i = 0; i < head; ++i) {
    const unsigned digit = static_cast<unsigned char>(text[i]) - static_cast<unsigned>('0');
    if (digit > 9) return 0;
    high = high * 10 + digit;
  }
  std::uint64_t number = high;
  for (std::size_t i = head; i < text.size(); ++i) {
    const unsigned digit = static_cast<unsigned char>(text[i]) - static_cast<unsigned>('0');
    if (digit > 9) return 0;
    number = number * 10 + digit;
  }
  return number;
}

// ---- the key scan ----

void KeyScan::Feed(std::string_view bytes) {
  const unsigned char* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t size = bytes.size();
  for (std::size_t i = 0; i < size && !frozen_;) {
    // The bulk of a record file: runs of quiet bytes inside the body, which only
    // mark the current chunk and key as not empty.
    if (hasPending_ && phase_ == Phase::Body && !globalTrail_ && !bodyTrail_ && !candidate_.trail &&
        IsQuiet(pending_) && IsQuiet(data[i])) {
      std::size_t j = i + 1;
      while (j < size && IsQuiet(data[j])) ++j;
      bodyBytes_ += j - i;
      chunkNonEmpty_ = true;
      previousWasCr_ = false;
      candidate_.empty = false;
      candidate_.endsInLead = false;
      candidate_.endsInBar = false;
      lastTwo_[0] = '=';  // not a CR: all that the byte but last tells
      lastTwo_[1] = data[j - 1];
      pending_ = data[j - 1];
      size_ += j - i;
      i = j;
      continue;
    }
    const unsigned char b = data[i++];
    if (b == 0) {
      frozen_ = true;
      break;
    }
    if (hasPending_) Step(pending_);
    pending_ = b;
    hasPending_ = true;
    lastTwo_[0] = lastTwo_[1] == '\r' ? '\r' : '=';
    lastTwo_[1] = b;
    ++size_;
  }
}

bool KeyScan::FeedSimpleLine(bool emptyKey, std::size_t length, bool endsInCrLf, bool emptyValue) {
  if (frozen_) return true;  // a NUL ended the text the scan sees
  if (!hasPending_ || pending_ != '\n' || globalTrail_) return false;
  // What the last two bytes tell Count(): only whether they are CR LF.
  const auto noteLineEnd = [&] {
    lastTwo_[0] = endsInCrLf ? '\r' : '=';
    lastTwo_[1] = '\n';
    size_ += length;
  };
  if (phase_ == Phase::SeekHeader || phase_ == Phase::Ended) {
    // Without a "[" such a line matches no header, and after the body nothing counts.
    if (phase_ == Phase::SeekHeader) headerMatched_ = 0;
    noteLineEnd();
    return true;
  }
  // In the body only outside any two-byte character.
  if (phase_ != Phase::Body || bodyTrail_ || candidate_.trail) return false;
  noteLineEnd();
  // The pending LF starts a new key after a CR LF, and else joins the one
  // under way; the line's "=" ends it; value and line end start the next.
  bodyBytes_ += length;
  bodyHasEquals_ = true;
  KeyStats key;
  key.empty = previousWasCr_ && emptyKey;
  key.bars = previousWasCr_ ? 0 : candidate_.bars;
  lastKeys_[keys_ % 3] = key;
  ++keys_;
  bars_ += key.bars;
  ++notInLead_;
  candidate_ = KeyStats{};
  candidate_.empty = !endsInCrLf && emptyValue;
  chunkNonEmpty_ = endsInCrLf || !emptyValue;
  previousWasCr_ = endsInCrLf;
  pending_ = '\n';
  return true;
}

void KeyScan::CompleteQuietKeys(std::uint64_t count, std::uint8_t emptyOfLastThree) {
  for (std::uint64_t k = count > 3 ? count - 3 : 0; k < count; ++k) {
    KeyStats key;
    key.empty = (emptyOfLastThree >> (count - 1 - k)) & 1;
    lastKeys_[(keys_ + k) % 3] = key;
  }
  keys_ += count;
  notInLead_ += count;
}

bool KeyScan::FeedQuietLines(std::size_t count, std::uint64_t bytes, const QuietLine& first, const QuietLine& last,
                             const LaterKeys& later) {
  if (count == 0) return false;
  if (frozen_) return true;  // a NUL ended the text the scan sees
  if (!FeedSimpleLine(false, first.length, first.endsInCrLf, first.emptyLast)) return false;
  // Outside the body an "=" ends no key.
  if (phase_ == Phase::Body) CompleteQuietKeys(first.extraKeys, first.extraEmpty);
  if (count == 1) return true;
  // After the first, each line leaves the same state but for its keys, and
  // the last one's line end and value.
  const std::uint64_t rest = bytes - first.length;
  lastTwo_[0] = last.endsInCrLf ? '\r' : '=';
  lastTwo_[1] = '\n';
  size_ += rest;
  if (phase_ != Phase::Body) {
    if (phase_ == Phase::SeekHeader) headerMatched_ = 0;
    return true;
  }
  bodyBytes_ += rest;
  CompleteQuietKeys(later.count, later.empty);
  candidate_ = KeyStats{};
  candidate_.empty = !last.endsInCrLf && last.emptyLast;
  chunkNonEmpty_ = last.endsInCrLf || !last.emptyLast;
  previousWasCr_ = last.endsInCrLf;
  return true;
}

void KeyScan::Step(unsigned char b) {
  const bool boundary = !globalTrail_;
  globalTrail_ = boundary && IsLead(b);
  switch (phase_) {
    case Phase::SeekHeader:
      if (!boundary) {
        headerMatched_ = 0;
      } else if (b == static_cast<unsigned char>(kHeader[headerMatched_])) {
        if (++headerMatched_ == kHeaderLength) {
          phase_ = Phase::SkipLineEnd;
          skipLeft_ = 2;
        }
      } else {
        headerMatched_ = b == '[' ? 1 : 0;
      }
      return;
    case Phase::SkipLineEnd:
      // The two bytes after the header's "]" belong to no key, but a "[" there still ends the body.
      if (boundary && b == '[') {
        phase_ = Phase::Ended;
      } else if (--skipLeft_ == 0) {
        phase_ = Phase::Body;
      }
      return;
    case Phase::Body: {
      if (boundary && b == '[') {
        phase_ = Phase::Ended;
        return;
      }
      ++bodyBytes_;
      const bool bodyBoundary = !bodyTrail_;
      bodyTrail_ = bodyBoundary && IsLead(b);
      if (b == '=') bodyHasEquals_ = true;
      if (bodyBoundary && b == '=') {
        CompleteKey();
        return;
      }
      chunkNonEmpty_ = true;
      if (previousWasCr_ && b == '\n') {  // the key is what follows the chunk's last CR LF
        candidate_ = KeyStats{};
        previousWasCr_ = false;
        return;
      }
      previousWasCr_ = b == '\r';
      const bool keyBoundary = !candidate_.trail;
      candidate_.trail = keyBoundary && IsLead(b);
      candidate_.empty = false;
      candidate_.endsInBar = keyBoundary && b == '|';
      if (candidate_.endsInBar) ++candidate_.bars;
      candidate_.endsInLead = candidate_.trail;
      return;
    }
    case Phase::Ended:
      return;
  }
}

void KeyScan::CompleteKey() {
  lastKeys_[keys_ % 3] = candidate_;
  ++keys_;
  bars_ += candidate_.bars;
  if (!candidate_.endsInLead) ++notInLead_;
  candidate_ = KeyStats{};
  chunkNonEmpty_ = false;
  previousWasCr_ = false;
}

std::size_t KeyScan::Count() const {
  if (phase_ != Phase::Body && phase_ != Phase::Ended) return 0;
  if (bodyBytes_ == 0 || !bodyHasEquals_) return 0;
  const std::uint64_t completed = keys_;
  const std::uint64_t chunks = completed + (chunkNonEmpty_ ? 1 : 0);
  const bool endsWithLineBreak = size_ >= 2 && lastTwo_[0] == '\r' && lastTwo_[1] == '\n';
  // A file that ends with CR LF ends with the last key's value, which is no key.
  const std::uint64_t keys = endsWithLineBreak ? std::max<std::uint64_t>(1, chunks - 1) : chunks;
  // The key at a 1-based position near the end of the list.
  const auto key = [&](std::uint64_t position) -> const KeyStats& {
    return position == completed + 1 ? candidate_ : Completed(static_cast<std::size_t>(completed - position));
  };
  // "|" found: those inside the keys, and the ones joining a key to the next
  // unless the key's last byte takes it along.
  std::uint64_t found = 0;
  if (keys == completed + 1) {
    found = bars_ + candidate_.bars + notInLead_;
  } else if (keys == completed) {
    found = bars_ + notInLead_ - (Completed(0).endsInLead ? 0 : 1);
  } else {
    found = bars_ - Completed(0).bars + notInLead_ - (Completed(0).endsInLead ? 0 : 1) -
            (Completed(1).endsInLead ? 0 : 1);
  }
  const KeyStats& last = key(keys);
  if (keys == 1 && last.empty) return 0;
  // A "|" as the joined text's last byte makes no last piece.
  const bool endsInBar = last.endsInBar || (last.empty && keys >= 2 && !key(keys - 1).endsInLead);
  return static_cast<std::size_t>(1 + found - (endsInBar ? 1 : 0));
}

// ---- the index ----

void RecordIndex::Feed(std::string_view piece) {
  if (piece.empty()) return;
  const std::uint64_t at = size_;
  size_ += piece.size();
  NoteTail(piece);
  if (size_ >= 0xFFFFFFF0u && modelled_) StopModelling();
  // The start of every run of NULs is noted with the start of its line: if
  // the file ends in that run, the line is torn (a power cut leaves NULs
  // where data was never written), and a rewrite drops it.
  for (const char* p = modelled_ ? FindByte(piece.data(), piece.size(), '\0') : nullptr;
       p;) {
    const std::size_t i = static_cast<std::size_t>(p - piece.data());
    if (i > 0 || lastByte_ != '\0') NoteNulRun(piece, i, at);
    const char* next = p;
    while (next < piece.data() + piece.size() && *next == '\0') ++next;
    p = FindByte(next, static_cast<std::size_t>(piece.data() + piece.size() - next), '\0');
  }
  // NULs among the first two bytes: UTF-16 without its mark, or no text at all.
  if (at < 2 && std::memchr(piece.data(), '\0', std::min<std::size_t>(piece.size(), 2 - at)) && modelled_) {
    StopModelling();
  }
  FeedText(piece, at);
  lastByte_ = piece.back();
}

void RecordIndex::NoteTail(std::string_view piece) {
  if (piece.size() >= sizeof(tail_)) {
    std::memcpy(tail_, piece.data() + piece.size() - sizeof(tail_), sizeof(tail_));
    tailLength_ = sizeof(tail_);
  } else {
    std::string joined = std::string(tail_, tailLength_) + std::string(piece);
    if (joined.size() > sizeof(tail_)) joined.erase(0, joined.size() - sizeof(tail_));
    std::memcpy(tail_, joined.data(), joined.size());
    tailLength_ = joined.size();
  }
}

void RecordIndex::NoteNulRun(std::string_view piece, std::size_t i, std::uint64_t at) {
  std::size_t j = i;
  while (j > 0 && piece[j - 1] != '\n' && piece[j - 1] != '\r') --j;
  if (j > 0) {
    nulRunLine_ = at + j;
  } else if (!carry_.empty()) {
    const std::size_t cr = carry_.rfind('\r');
    nulRunLine_ = cr == std::string::npos ? carryOffset_ : carryOffset_ + cr + 1;
  } else if (!start_.empty()) {
    const std::size_t end = start_.find_last_of("\r\n");
    nulRunLine_ = end == std::string::npos ? 0 : end + 1;
  } else {
    nulRunLine_ = at;
  }
}

void RecordIndex::FeedText(std::string_view piece, std::uint64_t at) {
  if (!modelled_) {
    scan_.Feed(piece);
    return;
  }
  if (!encodingKnown_) {
    start_.append(piece);
    if (start_.size() < 3) return;
    StartLines();
    return;
  }
  ParseLines(piece, at);
}

void RecordIndex::StartLines() {
  encodingKnown_ = true;
  const std::string start = std::move(start_);
  start_.clear();
  std::size_t skip = 0;
  if (start.size() >= 3 && start.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    utf8_ = true;
    skip = 3;
    textStart_ = 3;
    scan_.Feed(std::string_view(start).substr(0, skip));
  } else if (start.size() >= 2 && (start.compare(0, 2, "\xFF\xFE") == 0 || start.compare(0, 2, "\xFE\xFF") == 0)) {
    modelled_ = false;  // UTF-16: not read, never written
  }
  ParseLines(std::string_view(start).substr(skip), skip);
}

void RecordIndex::StopModelling() {
  modelled_ = false;
  // The key scan still sees every byte: those held back until the encoding was known, or a line's.
  scan_.Feed(start_);
  start_.clear();
  scan_.Feed(carry_);
  carry_.clear();
}

namespace {

// Whether none of the four bytes is special to either reader: all printable
// ASCII other than "=", "[" and "|".
bool FourQuiet(std::uint32_t w) {
  const auto hasZero = [](std::uint32_t v) { return (v - 0x01010101u) & ~v & 0x80808080u; };
  const std::uint32_t below20 = (w - 0x20202020u) & ~w & 0x80808080u;
  return !((w & 0x80808080u) | below20 | hasZero(w ^ 0x7F7F7F7Fu) | hasZero(w ^ 0x3D3D3D3Du) |
           hasZero(w ^ 0x5B5B5B5Bu) | hasZero(w ^ 0x7C7C7C7Cu));
}

#ifdef LUMARET_SSE2_SCAN
// Of sixteen bytes, those that are not quiet: below 0x20, 0x7F and every
// byte from 0x80 on (the byte plus one below 0x21, signed), "=", "[" and "|".
LUMARET_SSE2 inline unsigned NotQuiet(__m128i x) {
  const __m128i outside = _mm_cmpgt_epi8(_mm_set1_epi8(0x21), _mm_add_epi8(x, _mm_set1_epi8(1)));
  const __m128i equals = _mm_cmpeq_epi8(x, _mm_set1_epi8('=')), bracket = _mm_cmpeq_epi8(x, _mm_set1_epi8('['));
  const __m128i named = _mm_or_si128(_mm_or_si128(equals, bracket), _mm_cmpeq_epi8(x, _mm_set1_epi8('|')));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(outside, named)));
}

// The first byte from p on that is not quiet, thirty-two at a time; at most
// 15 bytes before the end are left to the caller.
LUMARET_SSE2 inline const char* SkipQuiet(const char* p, const char* end) {
  const __m128i* block = reinterpret_cast<const __m128i*>(p);
  for (; end - p >= 32; p += 32, block += 2) {
    const unsigned mask = NotQuiet(_mm_loadu_si128(block)) | (NotQuiet(_mm_loadu_si128(block + 1)) << 16);
    if (mask != 0) return p + __builtin_ctz(mask);
  }
  if (end - p >= 16) {
    const unsigned mask = NotQuiet(_mm_loadu_si128(block));
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 16;
  }
  return p;
}
#else
const char* SkipQuiet(const char* p, const char*) { return p; }
#endif

}  // namespace

RecordIndex::LineShapeView RecordIndex::ShapeOf(const char* p, const char* end) {
  LineShapeView shape{nullptr, nullptr, true};
  while (p < end) {
    p = SkipQuiet(p, end);
    while (end - p >= 4) {
      std::uint32_t word;
      std::memcpy(&word, p, 4);
      if (!FourQuiet(word)) break;
      p += 4;
    }
    while (p < end && IsQuiet(static_cast<unsigned char>(*p))) ++p;
    if (p == end) break;
    const char c = *p;
    if (c == '\n') {
      shape.end = p;
      return shape;
    }
    if (c == '=' && !shape.equals) {
      shape.equals = p;
    } else if (!(c == '\r' && p + 1 < end && p[1] == '\n')) {
      shape.simple = false;
    }
    ++p;
  }
  shape.end = end;
  return shape;
}

void RecordIndex::ParseLines(std::string_view bytes, std::uint64_t offset) {
  const char* data = bytes.data();
  const char* end = data + bytes.size();
  for (const char* p = data; p < end;) {
    if (!modelled_) {
      scan_.Feed(std::string_view(p, static_cast<std::size_t>(end - p)));
      return;
    }
    if (!carry_.empty()) {
      const char* lineEnd = FindByte(p, static_cast<std::size_t>(end - p), '\n');
      const char* stop = lineEnd ? lineEnd + 1 : end;
      carry_.append(p, static_cast<std::size_t>(stop - p));
      p = stop;
      if (!lineEnd) {
        if (carry_.size() > kLongestLine) StopModelling();
        return;
      }
      const std::string line = std::move(carry_);
      carry_.clear();
      CompleteLine(line.data(), line.size(), carryOffset_, ShapeOf(line.data(), line.data() + line.size()));
      continue;
    }
    const LineShapeView shape = ShapeOf(p, end);
    if (shape.end == end) {
      carryOffset_ = offset + static_cast<std::uint64_t>(p - data);
      carry_.assign(p, static_cast<std::size_t>(end - p));
      if (carry_.size() > kLongestLine) StopModelling();
      return;
    }
    CompleteLine(p, static_cast<std::size_t>(shape.end + 1 - p), offset + static_cast<std::uint64_t>(p - data), shape);
    p = shape.end + 1;
  }
}

void RecordIndex::CompleteLine(const char* line, std::size_t length, std::uint64_t offset, const LineShapeView& shape) {
  // length counts the LF. The common line, "key=value" and CR LF or LF, with
  // nothing to trim, is taken whole by both readers.
  const char* equals = shape.equals;
  const bool simple = shape.simple && equals;
  const bool endsInCrLf = length >= 2 && line[length - 2] == '\r';
  const char* valueStart = simple ? equals + 1 : line;
  const char* valueEnd = line + length - (endsInCrLf ? 2 : 1);
  if (!simple || !scan_.FeedSimpleLine(equals == line, length, endsInCrLf, valueStart == valueEnd)) {
    scan_.Feed(std::string_view(line, length));
  }
  if (simple) {
    const bool trimmed = line[0] == ' ' || (equals > line && equals[-1] == ' ') ||
                         (valueStart < valueEnd && (*valueStart == ' ' || valueEnd[-1] == ' '));
    if (!trimmed) {
      if (section_ == Section::Matching) {
        AddKey(std::string_view(line, static_cast<std::size_t>(equals - line)), valueStart,
               static_cast<std::size_t>(valueEnd - valueStart), offset + static_cast<std::uint64_t>(valueStart - line),
               true);
      }
      return;
    }
  }
  Line(line, length - 1, offset);
}

namespace {

// The keys a line's value ends with its "=", added to those before them.
void AddLaterKeys(KeyScan::LaterKeys& later, const KeyScan::QuietLine& line) {
  later.count += 1 + line.extraKeys;  // the line's own key is not empty
  const unsigned shift = line.extraKeys < 3 ? line.extraKeys : 3;
  later.empty = static_cast<std::uint8_t>(((later.empty << (shift + 1)) | line.extraEmpty) & 7);
}

// The value of a quiet line from after its "=": quiet bytes and more "=",
// and its line end, with no space at either end of the value. The line
// after it, and where the value ends, or nothing when the line is not
// quiet. The last LF of the bytes stops every scan.
LUMARET_SSE2 inline const char* QuietValue(const char* value, const char* end, KeyScan::QuietLine& line,
                                           const char*& valueEnd) {
  valueEnd = value;
  const char* segment = value;
  for (;;) {
    valueEnd = SkipQuiet(valueEnd, end);
    // Sixteen bytes or more before the end, SkipQuiet stopped at the byte itself.
    if (end - valueEnd < 16) {
      while (IsQuiet(static_cast<unsigned char>(*valueEnd))) ++valueEnd;
    }
    if (*valueEnd != '=') break;
    ++line.extraKeys;
    line.extraEmpty = static_cast<std::uint8_t>(((line.extraEmpty << 1) | (valueEnd == segment ? 1 : 0)) & 7);
    segment = ++valueEnd;
  }
  line.emptyLast = valueEnd == segment;
  const char* next = nullptr;
  if (*valueEnd == '\n') {
    next = valueEnd + 1;
  } else if (*valueEnd == '\r' && valueEnd[1] == '\n') {
    next = valueEnd + 2;
    line.endsInCrLf = true;
  }
  if (valueEnd > value && (*value == ' ' || valueEnd[-1] == ' ')) return nullptr;
  return next;
}

// The decimal text of the key a run expects next, with its "=", as the
// little-endian words a line's first twelve bytes are read as: a line that
// starts with it is the run's next, with no number read. Kept in words
// only, as a byte written and then read as part of a word stalls the processor.
class ExpectedKey {
public:
  // Nothing is expected beyond nine digits, which a prepared line never has.
  void Expect(std::uint32_t key) {
    words_[0] = words_[1] = words_[2] = 0;
    if (key > 999999999u) {
      mask_[0] = mask_[1] = mask_[2] = 0xFFFFFFFFu;  // twelve NULs start no quiet line
      length_ = 1;
      lastDigit_ = 9;
      return;
    }
    lastDigit_ = key % 10;
    char digits[10];
    std::size_t n = 0;
    for (; key > 0; key /= 10) digits[n++] = static_cast<char>('0' + key % 10);
    for (std::size_t i = 0; i < n; ++i) SetByte(i, static_cast<unsigned char>(digits[n - 1 - i]));
    SetByte(n, '=');
    length_ = n + 1;
    for (std::size_t i = 0; i < 3; ++i) {
      const std::size_t bytes = length_ > 4 * i ? std::min<std::size_t>(4, length_ - 4 * i) : 0;
      mask_[i] = bytes == 4 ? 0xFFFFFFFFu : (1u << (8 * bytes)) - 1;
    }
  }
  // Whether the line at p (with 12 bytes to read) starts with the text.
  bool StartsLine(const char* p) const {
    std::uint32_t w[3];
    std::memcpy(w, p, sizeof(w));
    return (((w[0] ^ words_[0]) & mask_[0]) | ((w[1] ^ words_[1]) & mask_[1]) | ((w[2] ^ words_[2]) & mask_[2])) == 0;
  }
  std::size_t Length() const { return length_; }
  // On to the next key when only its last digit moves; false when more do
  // (to Expect the next key anew), one time in ten.
  bool Next() {
    if (lastDigit_ == 9) return false;
    ++lastDigit_;
    words_[(length_ - 2) / 4] += 1u << (8 * ((length_ - 2) % 4));
    return true;
  }

private:
  void SetByte(std::size_t i, unsigned byte) {
    const unsigned shift = 8 * (i % 4);
    words_[i / 4] = (words_[i / 4] & ~(0xFFu << shift)) | (byte << shift);
  }
  std::uint32_t words_[3] = {};
  std::uint32_t mask_[3] = {};
  std::size_t length_ = 0;
  unsigned lastDigit_ = 9;
};

}  // namespace

LUMARET_SSE2 void RecordIndex::PreparedPiece::Prepare(std::uint64_t offset, bool withDigest) {
  offset_ = offset;
  preparedBytes_ = bytes.size();
  withDigest_ = withDigest;
  runs_.clear();
  slots_.clear();
  // Whole lines only: from after the first LF to after the last.
  const char* const data = bytes.data();
  const char* const firstEnd = FindByte(data, bytes.size(), '\n');
  if (!firstEnd) return;
  const char* const end = data + bytes.rfind('\n') + 1;
  // Up to where the next line's first twelve bytes can be read at once.
  const char* const wordsEnd = bytes.size() >= 12 ? data + bytes.size() - 12 : data;
  const std::uint32_t offsetPlusOne = static_cast<std::uint32_t>(offset + 1);
  // The run being prepared, kept apart from runs_ until it ends; its last
  // line is taken apart again then.
  Run run;
  bool inRun = false;
  std::size_t lastLineAt = 0;
  const auto endRun = [&] {
    if (inRun) {
      run.last = run.count == 1 ? run.first : LineAt(lastLineAt);
      runs_.push_back(run);
    }
    inRun = false;
  };
  ExpectedKey expected;
  for (const char* p = firstEnd + 1; p < end;) {
    // A key of one to nine digits without a leading zero, "=", quiet bytes
    // and "=" that need no trimming, and the line end. Within a run, the
    // line most often starts with the next key's text.
    std::uint32_t key = 0;
    const char* q = p;
    const bool expectedNext = inRun && p <= wordsEnd && expected.StartsLine(p);
    if (expectedNext) {
      key = static_cast<std::uint32_t>(run.firstKey + run.count);
      q = p + expected.Length() - 1;
    } else if (*q >= '1' && *q <= '9') {
      for (; q - p < 9 && static_cast<unsigned>(*q - '0') <= 9; ++q) key = key * 10 + static_cast<unsigned>(*q - '0');
    }
    KeyScan::QuietLine line;
    const char* valueEnd = nullptr;
    const char* const value = q + 1;
    const char* const next = q > p && *q == '=' ? QuietValue(value, end, line, valueEnd) : nullptr;
    if (!next) {
      endRun();
      p = FindByte(p, static_cast<std::size_t>(end - p), '\n') + 1;
      continue;
    }
    line.length = static_cast<std::uint32_t>(next - p);
    const std::size_t valueLength = static_cast<std::size_t>(valueEnd - value);
    Slot slot;
    slot.offsetPlusOne = offsetPlusOne + static_cast<std::uint32_t>(value - data);
    slot.info = static_cast<std::uint32_t>(valueLength) & kLengthMask;
    if (valueLength >= 2 && (value[0] == '\'' || value[0] == '"') && valueEnd[-1] == value[0]) slot.info |= kQuoted;
    if (expectedNext || (inRun && run.firstKey + run.count == key)) {
      AddLaterKeys(run.later, line);
    } else {
      endRun();
      run = Run{};
      run.from = static_cast<std::size_t>(p - data);
      run.firstKey = key;
      run.slotsAt = slots_.size();
      run.first = line;
      inRun = true;
    }
    slots_.push_back(slot);
    ++run.count;
    lastLineAt = static_cast<std::size_t>(p - data);
    run.to = static_cast<std::size_t>(next - data);
    if (withDigest) run.digest += HashBytes(value, valueLength, (std::uint64_t{key} << 2) | 1);
    if (!expectedNext || !expected.Next()) expected.Expect(key + 1);
    p = next;
  }
  endRun();
}

// The quiet line that starts at byte `at`, as Prepare found it.
LUMARET_SSE2 KeyScan::QuietLine RecordIndex::PreparedPiece::LineAt(std::size_t at) const {
  const char* const p = bytes.data() + at;
  const char* const end = bytes.data() + bytes.rfind('\n') + 1;
  KeyScan::QuietLine line;
  const char* valueEnd = nullptr;
  const char* const equals = static_cast<const char*>(std::memchr(p, '=', static_cast<std::size_t>(end - p)));
  line.length = static_cast<std::uint32_t>(QuietValue(equals + 1, end, line, valueEnd) - p);
  return line;
}

std::size_t RecordIndex::FeedPrepared(const PreparedPiece& piece) {
  const std::string_view bytes(piece.bytes);
  if (piece.offset_ != size_ || piece.preparedBytes_ != bytes.size() || piece.withDigest_ != keepsDigest_) {
    Feed(bytes);
    return 0;
  }
  std::size_t at = 0, taken = 0;
  for (const PreparedPiece::Run& run : piece.runs_) {
    Feed(bytes.substr(at, run.from - at));
    // Where the run cannot be taken whole from its start (the key scan just
    // past the header, say, or keys the table already holds), its first
    // lines are fed one by one, and then the rest taken whole if it can be.
    PreparedPiece::Rest rest{0, run.from, run.digest, run.first, run.later};
    while (rest.line < run.count) {
      std::size_t feed = TakeRun(piece, run, rest);
      if (feed == 0) {
        taken += run.count - rest.line;
        break;
      }
      for (; feed > 0 && rest.line < run.count; --feed) {
        const char* line = bytes.data() + rest.from;
        if (keepsDigest_) {
          const char* value = static_cast<const char*>(std::memchr(line, '=', rest.first.length)) + 1;
          const std::uint32_t valueLength = piece.slots_[run.slotsAt + rest.line].info & kLengthMask;
          rest.digest -= HashBytes(value, valueLength, ((run.firstKey + rest.line) << 2) | 1);
        }
        Feed(std::string_view(line, rest.first.length));
        rest.from += rest.first.length;
        if (++rest.line == run.count) break;
        // The next line leaves the later ones: its keys are no longer among
        // them, nor, when fewer than three are left, the bits of any before.
        rest.first = piece.LineAt(rest.from);
        rest.later.count -= 1 + rest.first.extraKeys;
        if (rest.later.count < 3) rest.later.empty &= static_cast<std::uint8_t>((1u << rest.later.count) - 1);
      }
    }
    at = run.to;
  }
  Feed(bytes.substr(at));
  return taken;
}

// The rest of a run of prepared lines taken whole, as Feed would have taken
// each: only at a line start inside the matching section, while the file is
// read, with keys above every key the table holds, and the key scan outside
// any two-byte character.
std::size_t RecordIndex::TakeRun(const PreparedPiece& piece, const PreparedPiece::Run& run,
                                 const PreparedPiece::Rest& rest) {
  const std::uint64_t bytes = run.to - rest.from;
  const std::size_t count = run.count - rest.line;
  if (!modelled_ || !encodingKnown_ || finished_ || !carry_.empty() || section_ != Section::Matching ||
      size_ + bytes >= 0xFFFFFFF0u) {
    return count;
  }
  const std::uint64_t first = run.firstKey + rest.line, past = run.firstKey + run.count;
  if (first < dense_.Size()) return static_cast<std::size_t>(std::min<std::uint64_t>(count, dense_.Size() - first));
  if (first > dense_.Size() + 65536 && first / 2 > dense_.Size()) return count;
  if (!farNumbers_.empty()) {
    if (farNumbers_.size() > 64) return count;
    for (const auto& entry : farNumbers_) {
      if (entry.first >= first && entry.first < past) return count;
    }
  }
  if (!scan_.FeedQuietLines(count, bytes, rest.first, run.last, rest.later)) return 1;
  NoteTail(std::string_view(piece.bytes).substr(rest.from, run.to - rest.from));
  size_ += bytes;
  lastByte_ = '\n';
  if (past > dense_.Capacity()) dense_.Reserve(std::max<std::size_t>(past, 2 * dense_.Capacity() + 4096));
  dense_.Resize(first);
  dense_.Append(piece.slots_.data() + run.slotsAt + rest.line, count);
  records_ += count;
  digest_ += rest.digest;
  return 0;
}

RecordIndex::SlotTable::~SlotTable() { std::free(slots_); }

void RecordIndex::SlotTable::Swap(SlotTable& other) noexcept {
  std::swap(slots_, other.slots_);
  std::swap(size_, other.size_);
  std::swap(capacity_, other.capacity_);
  std::swap(touched_, other.touched_);
}

void RecordIndex::SlotTable::MoveToRoomFor(std::size_t capacity) {
  if (capacity < size_) capacity = size_;
  if (capacity > SIZE_MAX / sizeof(Slot)) throw std::bad_alloc();
  // calloc: a large block comes straight from the system, zeroed and not yet in memory.
  auto* moved = static_cast<Slot*>(std::calloc(capacity == 0 ? 1 : capacity, sizeof(Slot)));
  if (!moved) throw std::bad_alloc();
  if (size_ > 0) std::memcpy(static_cast<void*>(moved), slots_, size_ * sizeof(Slot));
  std::free(slots_);
  slots_ = moved;
  capacity_ = capacity;
  touched_ = size_;
}

void RecordIndex::SlotTable::Resize(std::size_t size) {
  if (size > capacity_) MoveToRoomFor(size);
  if (size < size_) std::memset(static_cast<void*>(slots_ + size), 0, (size_ - size) * sizeof(Slot));
  size_ = size;
  if (touched_ < size_) touched_ = size_;
}

void RecordIndex::SlotTable::Append(const Slot* slots, std::size_t count) {
  const std::size_t at = size_;
  Resize(size_ + count);
  std::memcpy(static_cast<void*>(slots_ + at), slots, count * sizeof(Slot));
}

bool RecordIndex::SlotTable::TouchAhead(std::size_t bytes) {
  constexpr std::size_t kPageSlots = 4096 / sizeof(Slot);
  if (touched_ < size_) touched_ = size_;
  const std::size_t end = std::min(capacity_, touched_ + bytes / sizeof(Slot));
  // A write of the zero already there: the page is faulted in, nothing changes.
  for (std::size_t i = touched_; i < end; i += kPageSlots) slots_[i].offsetPlusOne = 0;
  touched_ = end;
  return touched_ < capacity_;
}

void RecordIndex::ReserveKeys(std::size_t keys) {
  if (!finished_) dense_.Reserve(keys);
}

std::size_t RecordIndex::KeysToReserve(std::string_view fileTail, std::uint64_t fileSize) {
  // The whole lines of the tail, and the key of the last one that starts with one.
  const std::size_t firstEnd = fileTail.find('\n');
  const std::size_t lastEnd = fileTail.rfind('\n');
  if (firstEnd == std::string_view::npos || lastEnd == firstEnd) return 0;
  const std::string_view lines = fileTail.substr(firstEnd + 1, lastEnd - firstEnd);
  const std::size_t lineCount = static_cast<std::size_t>(std::count(lines.begin(), lines.end(), '\n'));
  std::uint64_t lastKey = 0;
  for (std::size_t end = lines.size() - 1; lastKey == 0;) {
    const std::size_t start = end == 0 ? std::string_view::npos : lines.rfind('\n', end - 1);
    const std::size_t from = start == std::string_view::npos ? 0 : start + 1;
    const std::string_view line = lines.substr(from, end - from);
    const std::size_t equals = line.find('=');
    if (equals != std::string_view::npos) lastKey = DecimalKey(line.substr(0, equals));
    if (start == std::string_view::npos) break;
    end = start;
  }
  if (lastKey == 0) return 0;
  // Never beyond what lines of that length could hold: a foreign last key
  // may be anything.
  const std::uint64_t linesInFile = fileSize / std::max<std::size_t>(1, lines.size() / lineCount);
  const std::uint64_t keys = std::min<std::uint64_t>(lastKey, linesInFile + linesInFile / 8);
  if (keys > (std::uint64_t{1} << 26)) return 0;
  return static_cast<std::size_t>(keys + keys / 8 + 1024);
}

void RecordIndex::Finish() {
  finished_ = true;
  if (!encodingKnown_ && modelled_) StartLines();
  // A line that starts in the mark starts after it, however the pieces fell.
  nulRunLine_ = std::max(nulRunLine_, textStart_);
  if (size_ > 0 && lastByte_ == '\0') {
    torn_ = true;
    tornAt_ = nulRunLine_;
  }
  if (!carry_.empty()) {
    // A last line without its line end: read as it stands, ended by the next append.
    scan_.Feed(carry_);
    const std::string line = std::move(carry_);
    carry_.clear();
    Line(line.data(), line.size(), carryOffset_);
  }
  if (dense_.Capacity() > dense_.Size() + dense_.Size() / 8 + 4096) {
    dense_.MoveToRoomFor(dense_.Size() + dense_.Size() / 8 + 1024);
  }
}

void RecordIndex::Line(const char* line, std::size_t length, std::uint64_t offset) {
  for (;;) {
    const char* cr = FindByte(line, length, '\r');
    if (!cr) break;
    const std::size_t part = static_cast<std::size_t>(cr - line);
    ReaderLine(line, part, offset);
    line += part + 1;
    offset += part + 1;
    length -= part + 1;
  }
  ReaderLine(line, length, offset);
}

void RecordIndex::ReaderLine(const char* s, std::size_t n, std::uint64_t offset) {
  const std::string_view raw(s, n);
  // A line with a NUL is torn or garbled: neither its name nor its value is whole.
  if (FindByte(s, n, '\0')) return;
  const ProfileLine parsed = ParseProfileLine(raw);
  if (parsed.kind == ProfileLine::Kind::Blank) return;
  if (parsed.kind == ProfileLine::Kind::Section) {
    const bool matches = EqualNamesNoCase(parsed.name, "msgid");
    if (matches && !seenMatching_) {
      section_ = Section::Matching;
      seenMatching_ = true;
    } else {
      if (seenMatching_) sectionAfterMatching_ = true;
      section_ = Section::Other;
    }
    if (seenMatching_) {
      if (sections_.size() >= kMostSections) {
        tooManySections_ = true;
      } else {
        sections_.push_back(SectionMark{offset, matches});
      }
    }
    return;
  }
  if (section_ != Section::Matching) return;
  const std::uint64_t valueOffset = offset + static_cast<std::uint64_t>(parsed.value.data() - s);
  AddKey(parsed.name, parsed.value.data(), parsed.value.size(), valueOffset, parsed.hasValue);
}

void RecordIndex::AddKey(std::string_view name, const char* value, std::size_t valueLength, std::uint64_t valueOffset,
                         bool hasValue) {
  Slot slot;
  if (hasValue) {
    slot.offsetPlusOne = static_cast<std::uint32_t>(valueOffset + 1);
    slot.info = static_cast<std::uint32_t>(valueLength) & kLengthMask;
    if (valueLength >= 2 && (value[0] == '\'' || value[0] == '"') && value[valueLength - 1] == value[0]) {
      slot.info |= kQuoted;
    }
  } else {
    slot.offsetPlusOne = 1;
    slot.info = kNameOnly;
  }
  if (const std::uint64_t number = DecimalKey(name)) {
    if (FindNumber(number)) return;  // the first of equal keys wins
    if (number < dense_.Size() || number <= dense_.Size() + 65536 || number / 2 <= dense_.Size()) {
      if (number >= dense_.Size()) {
        if (number >= dense_.Capacity()) {
          // Doubling while the file is read, then cut to size; a quarter more at a time after that.
          const std::size_t grown = finished_ ? dense_.Capacity() + dense_.Capacity() / 4 + 1024
                                              : 2 * dense_.Capacity() + 4096;
          dense_.Reserve(std::max<std::size_t>(static_cast<std::size_t>(number) + 1, grown));
        }
        dense_.Resize(static_cast<std::size_t>(number) + 1);
      }
      dense_[static_cast<std::size_t>(number)] = slot;
    } else {
      farNumbers_.emplace(number, slot);
    }
    if (hasValue) ++records_;
    // One hash of the value, seeded with its key (a line without "=" has none).
    if (keepsDigest_) {
      digest_ += HashBytes(hasValue ? value : "", hasValue ? valueLength : 0, (number << 2) | (hasValue ? 1 : 2));
    }
    return;
  }
  // Longer names are never looked up: a short ID is at most 18 digits. Nor
  // are comments, which a file may hold by the hundred thousand.
  if (name.size() > kLongestName || IsComment(name)) return;
  char lower[kLongestName];
  for (std::size_t i = 0; i < name.size(); ++i) lower[i] = LowerAscii(name[i]);
  if (!names_.Insert(std::string_view(lower, name.size()), slot) || !keepsDigest_) return;
  const std::uint64_t valueHash = hasValue ? HashBytes(value, valueLength, 1) : 0;
  digest_ += HashBytes(lower, name.size(), valueHash ^ 2);
}

namespace {

std::uint32_t TableHash(std::string_view name) {
  return static_cast<std::uint32_t>(HashBytes(name.data(), name.size(), 0x4E414D45u));
}

}  // namespace

std::size_t RecordIndex::NameTable::Probe(std::string_view name, std::uint32_t hash) const {
  const std::size_t mask = buckets_.size() - 1;
  std::size_t i = hash & mask;
  for (; buckets_[i] != 0; i = (i + 1) & mask) {
    if (entries_[buckets_[i] - 1].hash == hash && NameAt(buckets_[i] - 1) == name) break;
  }
  return i;
}

const RecordIndex::Slot* RecordIndex::NameTable::Find(std::string_view name) const {
  if (buckets_.empty()) return nullptr;
  const std::uint32_t held = buckets_[Probe(name, TableHash(name))];
  return held == 0 ? nullptr : &entries_[held - 1].slot;
}

bool RecordIndex::NameTable::Insert(std::string_view name, const Slot& slot) {
  if ((entries_.size() + 1) * 2 > buckets_.size()) Grow();
  const std::uint32_t hash = TableHash(name);
  const std::size_t i = Probe(name, hash);
  if (buckets_[i] != 0) return false;
  Entry entry;
  entry.at = static_cast<std::uint32_t>(text_.size());
  entry.length = static_cast<std::uint32_t>(name.size());
  entry.hash = hash;
  entry.slot = slot;
  text_.append(name.data(), name.size());
  entries_.push_back(entry);
  buckets_[i] = static_cast<std::uint32_t>(entries_.size());
  return true;
}

void RecordIndex::NameTable::Grow() {
  std::vector<std::uint32_t> grown(std::max<std::size_t>(64, buckets_.size() * 2), 0);
  const std::size_t mask = grown.size() - 1;
  for (std::size_t e = 0; e < entries_.size(); ++e) {
    std::size_t i = entries_[e].hash & mask;
    while (grown[i] != 0) i = (i + 1) & mask;
    grown[i] = static_cast<std::uint32_t>(e + 1);
  }
  buckets_.swap(grown);
}

const RecordIndex::Slot* RecordIndex::FindNumber(std::uint64_t key) const {
  if (key < dense_.Size() && dense_[static_cast<std::size_t>(key)].offsetPlusOne != 0) {
    return &dense_[static_cast<std::size_t>(key)];
  }
  if (farNumbers_.empty()) return nullptr;
  const auto found = farNumbers_.find(key);
  return found == farNumbers_.end() ? nullptr : &found->second;
}

bool RecordIndex::HoldsValue(std::uint64_t key) const {
  const Slot* slot = FindNumber(key);
  return slot && !(slot->info & kNameOnly);
}

IndexedValue RecordIndex::Look(std::string_view keyText) const {
  IndexedValue result;
  if (!modelled_) {
    result.kind = IndexedValue::Kind::Unreadable;
    return result;
  }
  keyText = TrimProfileSpace(keyText);
  if (IsComment(keyText)) return result;
  const Slot* slot = nullptr;
  if (const std::uint64_t number = DecimalKey(keyText)) {
    slot = FindNumber(number);
  } else {
    // A UTF-8 file names its keys in UTF-8.
    const std::string name = utf8_ && !IsAscii(keyText) ? GbkToUtf8(keyText) : std::string(keyText);
    if (name.size() <= kLongestName) {
      slot = names_.Find(LowerAsciiText(name));
    }
  }
  if (!slot || (slot->info & kNameOnly)) return result;
  result.kind = IndexedValue::Kind::Found;
  result.utf8 = utf8_;
  result.offset = slot->offsetPlusOne - 1;
  std::uint32_t length = slot->info & kLengthMask;
  if (slot->info & kQuoted) {
    ++result.offset;
    length -= 2;
  }
  result.length = std::min(length, kReadLimit);
  return result;
}

std::uint64_t RecordIndex::NextFreeKey() {
  const std::uint64_t start = static_cast<std::uint64_t>(ScanCount()) + 1;
  const bool known = start >= freeFrom_ && start <= freeAt_;
  std::uint64_t key = known ? freeAt_ : start;
  // A line of that name, even one without "=", would stand before the new one.
  while (FindNumber(key)) ++key;
  if (!known) freeFrom_ = start;
  freeAt_ = key;
  return key;
}

std::optional<std::string> RecordIndex::LinesFor(std::uint64_t key, std::string_view value, bool lineEndFirst,
                                                 bool withHeader) const {
  if (!modelled_ || !IsStorableText(value)) return std::nullopt;
  std::string fileValue(value);
  if (utf8_ && !IsAscii(value)) {
    fileValue = GbkToUtf8(value);
    if (Utf8ToGbk(fileValue) != value) return std::nullopt;
  }
  std::string bytes;
  bytes.reserve(fileValue.size() + 32);
  if (lineEndFirst) bytes += "\r\n";
  if (withHeader) bytes += "[msgid]\r\n";
  bytes += std::to_string(key);
  bytes += '=';
  bytes += WritableValue(fileValue);
  bytes += "\r\n";
  return bytes;
}

std::optional<std::string> RecordIndex::RecordLines(std::uint64_t key, std::string_view value) const {
  return LinesFor(key, value, false, !seenMatching_);
}

bool RecordIndex::Appendable() const {
  return modelled_ && encodingKnown_ && carry_.empty() && !torn_ && !sectionAfterMatching_;
}

bool RecordIndex::AtLineStart() const { return size_ <= textStart_ || lastByte_ == '\n' || lastByte_ == '\r'; }

std::optional<std::string> RecordIndex::AppendFor(std::uint64_t key, std::string_view value) const {
  if (!Appendable() || FindNumber(key)) return std::nullopt;
  return LinesFor(key, value, !AtLineStart(), !seenMatching_);
}

std::optional<RecordIndex::Appends> RecordIndex::AppendForEach(const std::vector<std::string_view>& values) {
  if (!Appendable()) return std::nullopt;
  Appends appends;
  appends.keys.assign(values.size(), 0);
  // The count as the lines before each would leave it: the scan is a few
  // dozen bytes, fed a copy of them.
  KeyScan scan = scan_;
  std::vector<std::uint64_t> given;
  std::uint64_t lastKey = 0, lastStart = 0;
  const auto taken = [&](std::uint64_t key) {
    return FindNumber(key) || std::find(given.begin(), given.end(), key) != given.end();
  };
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::uint64_t start = static_cast<std::uint64_t>(scan.Count()) + 1;
    const bool first = given.empty();
    std::uint64_t key = 0;
    if (first) {
      key = NextFreeKey();
    } else {
      // Every key from the last search's start up to the key it found is
      // taken. The count seldom moves back (a last line without its end may
      // count keys that the line end then joins), and then the search starts over.
      key = start >= lastStart ? std::max(start, lastKey + 1) : start;
      while (taken(key)) ++key;
    }
    // After the first line given, the section's header and a line end are behind us.
    const std::optional<std::string> lines =
        LinesFor(key, values[i], first && !AtLineStart(), first && !seenMatching_);
    if (!lines) continue;
    scan.Feed(*lines);
    given.push_back(key);
    appends.keys[i] = lastKey = key;
    lastStart = start;
    appends.bytes += *lines;
  }
  return appends;
}

std::optional<std::vector<CopyRange>> RecordIndex::RewritePlan() const {
  if (!modelled_ || tooManySections_) return std::nullopt;
  const std::uint64_t end = torn_ ? tornAt_ : size_;
  std::vector<CopyRange> plan;
  if (sections_.empty()) {
    plan.push_back(CopyRange{0, end});
    return plan;
  }
  const auto sectionEnd = [&](std::size_t i) { return i + 1 < sections_.size() ? sections_[i + 1].start : end; };
  plan.push_back(CopyRange{0, sections_[0].start});
  for (std::size_t i = 1; i < sections_.size(); ++i) {
    if (!sections_[i].matching) plan.push_back(CopyRange{sections_[i].start, sectionEnd(i)});
  }
  plan.push_back(CopyRange{sections_[0].start, sectionEnd(0)});
  return plan;
}

// ---- snapshots ----

// Fixed-width numbers, least significant byte first, and runs of bytes.
class SnapshotWriter {
public:
  void Put(std::uint64_t value, int bytes = 8) {
    for (int i = 0; i < bytes; ++i) text_ += static_cast<char>((value >> (8 * i)) & 0xFF);
  }
  void PutFlag(bool flag) { Put(flag ? 1 : 0, 1); }
  void PutBytes(std::string_view bytes) { text_.append(bytes.data(), bytes.size()); }
  std::string& Text() { return text_; }

private:
  std::string text_;
};

class SnapshotReader {
public:
  explicit SnapshotReader(std::string_view text) : text_(text) {}
  std::uint64_t Get(int bytes = 8) {
    if (text_.size() - at_ < static_cast<std::size_t>(bytes)) {
      failed_ = true;
      return 0;
    }
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) {
      value |= static_cast<std::uint64_t>(static_cast<unsigned char>(text_[at_ + i])) << (8 * i);
    }
    at_ += static_cast<std::size_t>(bytes);
    return value;
  }
  bool GetFlag() {
    const std::uint64_t value = Get(1);
    if (value > 1) failed_ = true;
    return value == 1;
  }
  std::string_view GetBytes(std::size_t count) {
    if (text_.size() - at_ < count) {
      failed_ = true;
      return {};
    }
    const std::string_view bytes = text_.substr(at_, count);
    at_ += count;
    return bytes;
  }
  bool Ok() const { return !failed_; }
  bool AtEnd() const { return at_ == text_.size(); }

private:
  std::string_view text_;
  std::size_t at_ = 0;
  bool failed_ = false;
};

namespace {

constexpr char kSnapshotMagic[8] = {'L', 'M', 'R', 'I', 'D', 'X', '\x1A', '\0'};
// Moves with any change of what a snapshot holds or how the index reads a file.
constexpr std::uint32_t kSnapshotVersion = 2;
constexpr std::uint32_t kByteOrder = 0x01020304u;
constexpr std::size_t kSnapshotPiece = 1 << 20;

// A running checksum of a stream of bytes, fed in pieces of any size: two
// lanes of 64-bit words, each with its sum and its sum of sums, so that any
// changed, lost or moved word shows. Near memory speed, as the records' table
// of a large file is tens of megabytes.
class StreamChecksum {
public:
  void Add(const char* p, std::size_t n) {
    if (n == 0) return;
    length_ += n;
    if (held_ > 0) {
      const std::size_t take = std::min(n, sizeof(block_) - held_);
      std::memcpy(block_ + held_, p, take);
      held_ += take;
      p += take;
      n -= take;
      if (held_ < sizeof(block_)) return;
      Blocks(block_, 1);
      held_ = 0;
    }
    const std::size_t whole = n / sizeof(block_);
    Blocks(p, whole);
    p += whole * sizeof(block_);
    n -= whole * sizeof(block_);
    std::memcpy(block_, p, n);
    held_ = n;
  }
  std::uint64_t Value() {
    if (held_ > 0) {
      std::memset(block_ + held_, 0, sizeof(block_) - held_);
      Blocks(block_, 1);
      held_ = 0;
    }
    return HashBytes(reinterpret_cast<const char*>(sums_), sizeof(sums_), length_);
  }

private:
  void Blocks(const char* p, std::size_t count);

  std::uint64_t sums_[4] = {0, 0, 0, 0};  // the two lanes' sums, then their sums of sums
  std::uint64_t length_ = 0;
  char block_[16] = {};
  std::size_t held_ = 0;
};

#ifdef LUMARET_SSE2_SCAN
LUMARET_SSE2 void SseBlocks(const char* p, std::size_t count, std::uint64_t* sums) {
  __m128i sum = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sums));
  __m128i sumOfSums = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sums + 2));
  for (std::size_t i = 0; i < count; ++i, p += 16) {
    sum = _mm_add_epi64(sum, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    sumOfSums = _mm_add_epi64(sumOfSums, sum);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(sums), sum);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(sums + 2), sumOfSums);
}
#endif

void StreamChecksum::Blocks(const char* p, std::size_t count) {
#ifdef LUMARET_SSE2_SCAN
  SseBlocks(p, count, sums_);
#else
  for (std::size_t i = 0; i < count; ++i, p += 16) {
    for (int lane = 0; lane < 2; ++lane) {
      std::uint64_t word = 0;
      for (int b = 7; b >= 0; --b) word = (word << 8) | static_cast<unsigned char>(p[lane * 8 + b]);
      sums_[lane] += word;
      sums_[2 + lane] += sums_[lane];
    }
  }
#endif
}

std::uint64_t ChecksumOf(std::string_view bytes) {
  StreamChecksum sum;
  sum.Add(bytes.data(), bytes.size());
  return sum.Value();
}

// What a snapshot's front says.
struct SnapshotFrontFields {
  std::uint64_t records = 0, denseCount = 0, tablesLength = 0, tablesChecksum = 0, denseChecksum = 0;
};

std::uint64_t NameHash(std::string_view name) { return HashBytes(name.data(), name.size(), 0x4C4D52ull); }

// The front's fields, when it is whole, of this version and byte order, and was
// taken of a file that matches `now` and `tail` in every respect.
std::optional<SnapshotFrontFields> CheckFront(const SnapshotOrigin& now, std::string_view tail, std::uint64_t bytes,
                                              std::string_view front) {
  if (front.size() != RecordIndex::kSnapshotFrontBytes || bytes < front.size()) return std::nullopt;
  // A file system that tells no change time cannot show a same-size edit whose write time was put back.
  if (now.changed == 0 || tail.size() > 16) return std::nullopt;
  if (front.compare(0, sizeof(kSnapshotMagic), std::string_view(kSnapshotMagic, sizeof(kSnapshotMagic))) != 0) {
    return std::nullopt;
  }
  SnapshotReader in(front);
  in.GetBytes(sizeof(kSnapshotMagic));
  const std::uint64_t version = in.Get(4);
  std::uint32_t byteOrder = 0;
  std::memcpy(&byteOrder, in.GetBytes(4).data(), 4);
  const std::uint64_t nameHash = in.Get(), size = in.Get(), written = in.Get(), changed = in.Get();
  const std::uint64_t tailLength = in.Get(1);
  const std::string_view recordedTail = in.GetBytes(16).substr(0, std::min<std::uint64_t>(tailLength, 16));
  in.GetBytes(7);
  SnapshotFrontFields fields;
  fields.records = in.Get();
  fields.denseCount = in.Get();
  fields.tablesLength = in.Get();
  fields.tablesChecksum = in.Get();
  fields.denseChecksum = in.Get();
  in.Get();
  const std::uint64_t frontChecksum = in.Get();
  if (!in.Ok() || !in.AtEnd() || frontChecksum != HashBytes(front.data(), front.size() - 8, kSnapshotVersion)) {
    return std::nullopt;
  }
  if (version != kSnapshotVersion || byteOrder != kByteOrder || nameHash != NameHash(now.name) || size != now.size ||
      written != now.written || changed != now.changed || tailLength > 16 || recordedTail != tail) {
    return std::nullopt;
  }
  // The counts must add up to the snapshot's length, and no table can outgrow the file many times over.
  const std::uint64_t bound = 16 * size + (std::uint64_t{1} << 20);
  if (fields.denseCount > bound / 8 || fields.tablesLength > bound || fields.records > size) return std::nullopt;
  if (bytes != front.size() + fields.tablesLength + fields.denseCount * 8) return std::nullopt;
  return fields;
}

}  // namespace

void KeyScan::Save(SnapshotWriter& out) const {
  const auto stats = [&](const KeyStats& key) {
    out.Put(key.bars, 4);
    out.PutFlag(key.empty);
    out.PutFlag(key.endsInLead);
    out.PutFlag(key.endsInBar);
    out.PutFlag(key.trail);
  };
  out.PutFlag(frozen_);
  out.PutFlag(hasPending_);
  out.Put(pending_, 1);
  out.Put(lastTwo_[0], 1);
  out.Put(lastTwo_[1], 1);
  out.Put(size_);
  out.Put(static_cast<std::uint8_t>(phase_), 1);
  out.PutFlag(globalTrail_);
  out.Put(headerMatched_, 1);
  out.Put(skipLeft_, 1);
  out.PutFlag(bodyTrail_);
  out.Put(bodyBytes_);
  out.PutFlag(bodyHasEquals_);
  out.PutFlag(chunkNonEmpty_);
  out.PutFlag(previousWasCr_);
  stats(candidate_);
  out.Put(keys_);
  out.Put(bars_);
  out.Put(notInLead_);
  for (const KeyStats& key : lastKeys_) stats(key);
}

bool KeyScan::Load(SnapshotReader& in) {
  const auto stats = [&](KeyStats& key) {
    key.bars = static_cast<std::uint32_t>(in.Get(4));
    key.empty = in.GetFlag();
    key.endsInLead = in.GetFlag();
    key.endsInBar = in.GetFlag();
    key.trail = in.GetFlag();
  };
  frozen_ = in.GetFlag();
  hasPending_ = in.GetFlag();
  pending_ = static_cast<unsigned char>(in.Get(1));
  lastTwo_[0] = static_cast<unsigned char>(in.Get(1));
  lastTwo_[1] = static_cast<unsigned char>(in.Get(1));
  size_ = in.Get();
  const std::uint64_t phase = in.Get(1);
  if (phase > static_cast<std::uint8_t>(Phase::Ended)) return false;
  phase_ = static_cast<Phase>(phase);
  globalTrail_ = in.GetFlag();
  headerMatched_ = static_cast<std::uint8_t>(in.Get(1));
  skipLeft_ = static_cast<std::uint8_t>(in.Get(1));
  bodyTrail_ = in.GetFlag();
  bodyBytes_ = in.Get();
  bodyHasEquals_ = in.GetFlag();
  chunkNonEmpty_ = in.GetFlag();
  previousWasCr_ = in.GetFlag();
  stats(candidate_);
  keys_ = in.Get();
  bars_ = in.Get();
  notInLead_ = in.Get();
  for (KeyStats& key : lastKeys_) stats(key);
  return in.Ok() && headerMatched_ <= kHeaderLength && skipLeft_ <= 2;
}

bool RecordIndex::Snapshottable() const { return finished_ && carry_.empty() && start_.empty(); }

void RecordIndex::SaveTables(SnapshotWriter& out) const {
  scan_.Save(out);
  out.Put(size_);
  out.Put(tailLength_, 1);
  out.PutBytes(std::string_view(tail_, sizeof(tail_)));
  out.PutFlag(modelled_);
  out.PutFlag(encodingKnown_);
  out.PutFlag(utf8_);
  out.PutFlag(torn_);
  out.Put(tornAt_);
  out.Put(nulRunLine_);
  out.Put(static_cast<unsigned char>(lastByte_), 1);
  out.Put(textStart_);
  out.Put(static_cast<std::uint8_t>(section_), 1);
  out.PutFlag(seenMatching_);
  out.PutFlag(sectionAfterMatching_);
  out.PutFlag(tooManySections_);
  out.Put(records_);
  out.Put(freeFrom_);
  out.Put(freeAt_);
  out.Put(sections_.size());
  for (const SectionMark& mark : sections_) {
    out.Put(mark.start);
    out.PutFlag(mark.matching);
  }
  out.Put(farNumbers_.size());
  for (const auto& [key, slot] : farNumbers_) {
    out.Put(key);
    out.Put(slot.offsetPlusOne, 4);
    out.Put(slot.info, 4);
  }
  out.Put(names_.Size());
  for (std::size_t i = 0; i < names_.Size(); ++i) {
    const std::string_view name = names_.NameAt(i);
    out.Put(name.size(), 1);
    out.PutBytes(name);
    out.Put(names_.SlotAt(i).offsetPlusOne, 4);
    out.Put(names_.SlotAt(i).info, 4);
  }
}

bool RecordIndex::LoadTables(SnapshotReader& in) {
  if (!scan_.Load(in)) return false;
  size_ = in.Get();
  tailLength_ = static_cast<std::size_t>(in.Get(1));
  const std::string_view tail = in.GetBytes(sizeof(tail_));
  if (!in.Ok() || tailLength_ > sizeof(tail_)) return false;
  std::memcpy(tail_, tail.data(), sizeof(tail_));
  modelled_ = in.GetFlag();
  encodingKnown_ = in.GetFlag();
  utf8_ = in.GetFlag();
  torn_ = in.GetFlag();
  tornAt_ = in.Get();
  nulRunLine_ = in.Get();
  lastByte_ = static_cast<char>(in.Get(1));
  textStart_ = in.Get();
  const std::uint64_t section = in.Get(1);
  if (section > static_cast<std::uint8_t>(Section::Other)) return false;
  section_ = static_cast<Section>(section);
  seenMatching_ = in.GetFlag();
  sectionAfterMatching_ = in.GetFlag();
  tooManySections_ = in.GetFlag();
  records_ = static_cast<std::size_t>(in.Get());
  freeFrom_ = in.Get();
  freeAt_ = in.Get();
  // Every entry takes some bytes: a count beyond what is left is a broken table.
  const auto count = [&](std::size_t entryBytes) -> std::optional<std::uint64_t> {
    const std::uint64_t n = in.Get();
    if (!in.Ok() || n > (std::uint64_t{1} << 32) / entryBytes) return std::nullopt;
    return n;
  };
  const std::optional<std::uint64_t> sections = count(9);
  if (!sections) return false;
  for (std::uint64_t i = 0; i < *sections && in.Ok(); ++i) {
    SectionMark mark;
    mark.start = in.Get();
    mark.matching = in.GetFlag();
    if (mark.start > size_) return false;
    sections_.push_back(mark);
  }
  const std::optional<std::uint64_t> far = count(16);
  if (!far) return false;
  for (std::uint64_t i = 0; i < *far && in.Ok(); ++i) {
    const std::uint64_t key = in.Get();
    Slot slot;
    slot.offsetPlusOne = static_cast<std::uint32_t>(in.Get(4));
    slot.info = static_cast<std::uint32_t>(in.Get(4));
    farNumbers_.emplace(key, slot);
  }
  const std::optional<std::uint64_t> names = count(9);
  if (!names) return false;
  for (std::uint64_t i = 0; i < *names && in.Ok(); ++i) {
    const std::size_t length = static_cast<std::size_t>(in.Get(1));
    const std::string_view name = in.GetBytes(length);
    Slot slot;
    slot.offsetPlusOne = static_cast<std::uint32_t>(in.Get(4));
    slot.info = static_cast<std::uint32_t>(in.Get(4));
    names_.Insert(name, slot);
  }
  finished_ = true;
  return in.Ok() && in.AtEnd();
}

std::string RecordIndex::SnapshotFront(const SnapshotOrigin& origin, const std::string& tables) const {
  SnapshotWriter out;
  out.PutBytes(std::string_view(kSnapshotMagic, sizeof(kSnapshotMagic)));
  out.Put(kSnapshotVersion, 4);
  char byteOrder[4];
  std::memcpy(byteOrder, &kByteOrder, 4);
  out.PutBytes(std::string_view(byteOrder, 4));
  out.Put(NameHash(origin.name));
  out.Put(origin.size);
  out.Put(origin.written);
  out.Put(origin.changed);
  out.Put(tailLength_, 1);
  out.PutBytes(std::string_view(tail_, sizeof(tail_)));
  out.PutBytes(std::string_view("\0\0\0\0\0\0\0", 7));
  out.Put(records_);
  out.Put(dense_.Size());
  out.Put(tables.size());
  out.Put(ChecksumOf(tables));
  out.Put(ChecksumOf(std::string_view(reinterpret_cast<const char*>(dense_.Data()), dense_.Size() * sizeof(Slot))));
  out.Put(0);
  out.Put(HashBytes(out.Text().data(), out.Text().size(), kSnapshotVersion));
  return std::move(out.Text());
}

bool RecordIndex::WriteSnapshot(const SnapshotOrigin& origin, const std::function<bool(std::string_view)>& sink) const {
  static_assert(sizeof(Slot) == 8, "a snapshot's records are eight bytes each");
  if (!Snapshottable()) return false;
  SnapshotWriter tables;
  SaveTables(tables);
  const std::string front = SnapshotFront(origin, tables.Text());
  if (!sink(front) || !sink(tables.Text())) return false;
  const char* dense = reinterpret_cast<const char*>(dense_.Data());
  const std::size_t denseBytes = dense_.Size() * sizeof(Slot);
  for (std::size_t at = 0; at < denseBytes; at += kSnapshotPiece) {
    if (!sink(std::string_view(dense + at, std::min(kSnapshotPiece, denseBytes - at)))) return false;
  }
  return true;
}

std::optional<std::size_t> RecordIndex::SnapshotRecordCount(const SnapshotOrigin& now, std::string_view tail,
                                                            std::uint64_t bytes, std::string_view front) {
  const std::optional<SnapshotFrontFields> fields = CheckFront(now, tail, bytes, front);
  if (!fields) return std::nullopt;
  return static_cast<std::size_t>(fields->records);
}

std::unique_ptr<RecordIndex> RecordIndex::ReadSnapshot(const SnapshotOrigin& now, std::string_view tail,
                                                       std::uint64_t bytes,
                                                       const std::function<bool(char*, std::size_t)>& read) {
  std::string front(kSnapshotFrontBytes, '\0');
  if (bytes < front.size() || !read(&front[0], front.size())) return nullptr;
  const std::optional<SnapshotFrontFields> fields = CheckFront(now, tail, bytes, front);
  if (!fields) return nullptr;
  std::string tables(static_cast<std::size_t>(fields->tablesLength), '\0');
  if (!tables.empty() && !read(&tables[0], tables.size())) return nullptr;
  if (ChecksumOf(tables) != fields->tablesChecksum) return nullptr;
  auto index = std::make_unique<RecordIndex>();
  SnapshotReader in(tables);
  if (!index->LoadTables(in) || index->records_ != fields->records || index->size_ != now.size ||
      index->Tail() != tail) {
    return nullptr;
  }
  // Straight into the table, a piece at a time, each summed while it is fresh in the cache.
  // With the room a built index keeps, so that the next stores do not move the whole table.
  const std::size_t denseCount = static_cast<std::size_t>(fields->denseCount);
  index->dense_.Reserve(denseCount + denseCount / 8 + 1024);
  // Its pages faulted in first: a read into pages not yet in memory costs more than both.
  index->dense_.TouchAhead(denseCount * sizeof(Slot));
  index->dense_.Resize(denseCount);
  char* dense = reinterpret_cast<char*>(index->dense_.Data());
  const std::size_t denseBytes = index->dense_.Size() * sizeof(Slot);
  StreamChecksum sum;
  for (std::size_t at = 0; at < denseBytes; at += kSnapshotPiece) {
    const std::size_t piece = std::min(kSnapshotPiece, denseBytes - at);
    if (!read(dense + at, piece)) return nullptr;
    sum.Add(dense + at, piece);
  }
  if (sum.Value() != fields->denseChecksum) return nullptr;
  return index;
}
