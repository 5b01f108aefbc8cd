// The record index fed pieces prepared on other threads reaches the very
// index that feeding the bytes reaches: every table, count and answer, in
// every form of file the plugin meets, at every cut into pieces. And a batch
// of stores appends the very bytes, under the very keys, that the stores one
// after another would.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/RecordIndex.h"

namespace {

// Both ends are included, so Lines(1, 3000, f) joins 3000 results, and a `from` above `to` gives
// an empty string.
std::string Lines(int from, int to, const std::function<std::string(int)>& line) {
  std::string text;
  for (int i = from; i <= to; ++i) text += line(i);
  return text;
}

// Key 7 gives "7=G1:MSG100007:2" and CR LF. The added 100000 keeps the number at six digits for
// the keys used here, so a line's length depends only on its key's digits: 21 bytes for a
// four-digit key.
std::string Record(int key) { return std::to_string(key) + "=G1:MSG" + std::to_string(100000 + key) + ":2\r\n"; }

struct FileCase {
  const char* name;
  std::string text;
  // Checked only for pieces of 4096 bytes and more. A 0 asks nothing of the prepared runs, only
  // that the resulting index is the same.
  int percentTakenWhole;  // at least this share of its records comes whole from prepared runs
};

std::vector<FileCase> Cases() {
  const std::string header = "[msgid]\r\n";
  // Texts with NULs inside are built with an explicit length, since a plain literal would end at
  // its first NUL.
  return {
      {"plain", header + Lines(1, 3000, Record), 99},
      {"values with = everywhere", header + Lines(1, 3000, [](int i) {
         // Key 3 becomes "3=G1:===Zm9v3====" with a bare line feed: 3 % 4 signs before the text,
         // one fixed and 3 % 5 more after it. Multiples of three thus end in a run of "=" right at
         // the line end.
         return std::to_string(i) + "=G1:" + std::string(i % 4, '=') + "Zm9v" + std::to_string(i) + "=" +
                std::string(i % 5, '=') + (i % 3 ? ":2\r\n" : "\n");
       }), 99},
      {"line feeds only", "[msgid]\n" + Lines(1, 3000, [](int i) {
         return std::to_string(i) + "=G1:M" + std::to_string(i) + "\n";
       }), 99},
      {"byte order mark", "\xEF\xBB\xBF" + header + Lines(1, 3000, Record), 99},
      {"a last line of two \"=\" ended by a line feed alone", header + Lines(1, 3000, Record) + "3001=G1=M3001\n", 99},
      {"comments", "; ids\r\n" + header + Lines(1, 3000, [](int i) {
         // The comment line comes before the record and doesn't replace it, so all 3000 keys are
         // still there.
         return (i % 7 == 0 ? "; kept since " + std::to_string(i) + "\r\n" : std::string()) + Record(i);
       }), 99},
      {"values with =", header + Lines(1, 3000, [](int i) {
         return i % 5 == 0 ? std::to_string(i) + "=G1:Zm9v" + std::to_string(i) + "+/Q==:2\r\n" : Record(i);
       }), 99},
      // The first of equal keys wins, whichever piece holds either.
      {"keys again later", header + Lines(1, 2000, Record) + Lines(10, 1500, [](int i) {
         return std::to_string(i) + "=again" + std::to_string(i) + "\r\n";
       }) + Lines(2001, 2500, Record), 90},
      {"keys going back", header + Lines(1000, 2000, Record) + Lines(1, 1200, Record), 45},
      {"gaps", header + Lines(1, 100, Record) + Lines(300, 400, Record) + Lines(70000, 70100, Record) +
                  Lines(200000, 200050, Record), 50},
      {"sections between", "[other]\r\n" + Lines(1, 500, Record) + header + Lines(1, 1000, Record) +
                               "[Other]\r\nx=1\r\n" + Lines(1001, 1500, Record) + "[MSGID]\r\n" +
                               Lines(1501, 2000, Record),
       0},
      {"no header", Lines(1, 2000, Record), 0},
      {"header in other case", "[MsgId]\r\n" + Lines(1, 2000, Record), 99},
      {"spaces, quotes and empty values", header + Lines(1, 2000, [](int i) {
         // Only remainder 5 gives an ordinary record. The others put a space, a quote or nothing
         // where the value or key starts, and remainder 4 also ends with a line feed alone.
         switch (i % 6) {
           case 0: return std::to_string(i) + "= G1:M" + std::to_string(i) + "\r\n";
           case 1: return std::to_string(i) + "=\"G1:M" + std::to_string(i) + "\"\r\n";
           case 2: return std::to_string(i) + "=\r\n";
           case 3: return " " + std::to_string(i) + "=v\r\n";
           case 4: return std::to_string(i) + "='q'\n";
           default: return Record(i);
         }
       }), 60},
      {"two-byte characters", header + Lines(1, 2000, [](int i) {
         // Key 117 divides by both 9 and 13, and this test, coming first, decides it.
         if (i % 9 == 0) return std::to_string(i) + "=\xC4\xE3\xBA\xC3\r\n";
         // The \x81 is a GBK lead byte standing right before the CR: a reader that took the two as
         // one character would miss the line end.
         return i % 13 == 0 ? std::to_string(i) + "=x\x81\r\n" : Record(i);
       }), 80},
      {"NULs inside and a torn end", header + Lines(1, 1000, Record) + std::string("77=\0\0x\r\n", 8) +
                                         Lines(1001, 2000, Record) + std::string("2001=G1:M\0\0\0", 12), 95},
      {"a line longer than a piece", header + Lines(1, 500, Record) + "501=" + std::string(9000, 'v') + "\r\n" +
                                          Lines(502, 1000, Record), 95},
      {"leading zeros and long keys", header + Lines(1, 1000, [](int i) {
         // Key 4 is written "04", and key 1 becomes "10000000001", which no longer fits in 32
         // bits.
         return i % 4 == 0 ? "0" + Record(i) : i % 4 == 1 ? "1000000000" + Record(i) : Record(i);
       }), 0},
      {"a far key first", header + "99999999=far\r\n1500=early\r\n" + Lines(1, 3000, Record), 45},
      {"line ends of CR alone", header + Lines(1, 2000, [](int i) {
         // "10=a" and its CR are followed directly by "11=", with no line feed between them.
         return i % 10 == 0 ? std::to_string(i) + "=a\r" : Record(i);
       }), 75},
      // The count falls by one once a line end closes the "[": the next key is then a lower one.
      {"a bracket in a last line without its end", header + Lines(1, 3000, Record) + "3001=a[0=b", 99},
      {"a bar and a bracket", header + Lines(1, 1000, Record) + "1001=a|b\r\n1002=[x]\r\n|=1\r\n" +
                                  Lines(1003, 2000, Record), 95},
      {"no line end at all", std::string(5000, 'x'), 0},
      {"UTF-16", std::string("\xFF\xFE[\0m\0", 6) + Lines(1, 500, Record), 0},
  };
}

std::string SnapshotOf(const RecordIndex& index) {
  std::string bytes;
  // The name and the last two values are the same for each call, so two snapshots can differ only
  // through what the indexes themselves hold.
  const SnapshotOrigin origin{"record.ini", index.Size(), 1, 2};
  index.WriteSnapshot(origin, [&](std::string_view piece) {
    bytes.append(piece);
    return true;
  });
  return bytes;
}

// With the digest, as a rewrite's check reads a file, and without, as the
// plugin reads it otherwise.
TEST(PreparedPieces, ReachTheIndexThatTheBytesReach) {
  for (const FileCase& file : Cases()) {
    // One byte at a time cuts at every possible place, inside CR LF and two-byte characters too.
    // At 65536 the plain file, 61902 bytes, is a single piece.
    for (const std::size_t pieceBytes : {1u, 7u, 64u, 333u, 4096u, 65536u}) {
      // Odd sizes (1, 7, 333) run with the digest, even ones without.
      const bool withDigest = pieceBytes % 2 == 1;
      SCOPED_TRACE(std::string(file.name) + ", pieces of " + std::to_string(pieceBytes));
      const auto make = [&] { return withDigest ? RecordIndex(RecordIndex::WithDigest{}) : RecordIndex(); };
      RecordIndex fed = make(), prepared = make();
      std::size_t takenWhole = 0;
      for (std::size_t at = 0; at < file.text.size(); at += pieceBytes) {
        const std::string piece = file.text.substr(at, pieceBytes);
        fed.Feed(piece);
        RecordIndex::PreparedPiece ready;
        ready.bytes = piece;
        // Prepare gets only the piece, its offset in the file and the digest choice, nothing from
        // the index. Order matters only at FeedPrepared, which this loop calls from the file's
        // start to its end.
        ready.Prepare(at, withDigest);
        takenWhole += prepared.FeedPrepared(ready);
      }
      fed.Finish();
      prepared.Finish();

      EXPECT_EQ(prepared.Size(), fed.Size());
      EXPECT_EQ(prepared.Tail(), fed.Tail());
      EXPECT_EQ(prepared.Modelled(), fed.Modelled());
      EXPECT_EQ(prepared.ScanCount(), fed.ScanCount());
      EXPECT_EQ(prepared.RecordCount(), fed.RecordCount());
      EXPECT_EQ(prepared.Digest(), fed.Digest());
      // Without this, two indexes that both lacked a digest would pass the comparison above.
      EXPECT_EQ(prepared.Digest().has_value(), withDigest);
      EXPECT_EQ(prepared.Appendable(), fed.Appendable());
      EXPECT_EQ(prepared.NextFreeKey(), fed.NextFreeKey());
      // Covers key 0, the consecutive keys and some absent ones past 3000. Far keys such as 70000
      // are not looked up here; the snapshots compare the indexes beyond this range.
      for (int key = 0; key <= 3100; ++key) {
        const IndexedValue a = fed.Look(std::to_string(key)), b = prepared.Look(std::to_string(key));
        // An ASSERT, so that one wrong table doesn't print thousands of failures; it ends the
        // whole test, later files included.
        ASSERT_TRUE(a.kind == b.kind && a.offset == b.offset && a.length == b.length) << "key " << key;
      }
      if (fed.Modelled()) {
        EXPECT_TRUE(SnapshotOf(prepared) == SnapshotOf(fed));
      }
      // Small pieces seldom or never hold a whole line. At 4096 bytes the plain file has 15 cuts,
      // so losing one line at each leaves 2985 of 3000, above the 2970 that 99 percent asks for.
      if (pieceBytes >= 4096) {
        EXPECT_GE(takenWhole * 100, fed.RecordCount() * file.percentTakenWhole);
      }
    }
  }
}

// Values that move the key count by one, by more ("=", "|" and two-byte
// characters count as the reader counts keys), or not at all (GBK that a
// UTF-8 file cannot hold: "\x81" alone is no character).
TEST(StoreBatches, AppendWhatStoresInTurnWould) {
  const std::vector<std::vector<std::string>> batches = {
      {"G1:M1:2"},
      {"G1:M1:2", "G1:M2:2", "G1:M3:2", "G1:M4:2"},
      {"G1:Zm9v+/==:2", "G1:M2:2", "a|b|c", "G1:M4:2", "x=y=z"},
      {"\xC4\xE3\xBA\xC3", "G1:\xC4\xE3:2", "G1:M3:2"},
      {"\x81", "G1:M2:2", "\x81", "", "G1:M5:2"},
  };
  for (const FileCase& file : Cases()) {
    for (const std::vector<std::string>& values : batches) {
      SCOPED_TRACE(std::string(file.name) + ", a batch of " + std::to_string(values.size()) + " from " + values[0]);
      RecordIndex batched, inTurn;
      batched.Feed(file.text);
      batched.Finish();
      inTurn.Feed(file.text);
      inTurn.Finish();
      const std::vector<std::string_view> views(values.begin(), values.end());
      const std::optional<RecordIndex::Appends> appends = batched.AppendForEach(views);
      // A batch is refused exactly where a single store would be; such files have nothing more to
      // compare.
      ASSERT_EQ(appends.has_value(), inTurn.Appendable());
      if (!appends) continue;
      std::string bytes;
      std::vector<std::uint64_t> keys;
      for (const std::string& value : values) {
        // Asked anew for each value, because the lines fed just before may have moved the count by
        // more than one.
        const std::uint64_t key = inTurn.NextFreeKey();
        const std::optional<std::string> lines = inTurn.AppendFor(key, value);
        // Key 0 marks a value that could not be stored, and the batch must report it the same way.
        // Nothing is fed for it, so the next value starts from the same free key.
        keys.push_back(lines ? key : 0);
        if (!lines) continue;
        inTurn.Feed(*lines);
        bytes += *lines;
      }
      EXPECT_EQ(appends->keys, keys);
      EXPECT_EQ(appends->bytes, bytes);
      // The whole batch goes in with one Feed, after Finish, while the other index took its lines
      // store by store; both must end alike.
      batched.Feed(appends->bytes);
      EXPECT_EQ(batched.ScanCount(), inTurn.ScanCount());
      EXPECT_EQ(batched.RecordCount(), inTurn.RecordCount());
      EXPECT_EQ(batched.NextFreeKey(), inTurn.NextFreeKey());
      for (const std::uint64_t key : keys) {
        const IndexedValue a = batched.Look(std::to_string(key)), b = inTurn.Look(std::to_string(key));
        EXPECT_TRUE(a.kind == b.kind && a.offset == b.offset && a.length == b.length) << "key " << key;
      }
    }
  }
}

TEST(PreparedPieces, RoomIsMadeForTheKeysTheLastLinesTell) {
  // Starts in the middle of a line, as the end of a file read from an arbitrary offset does.
  const std::string tail = "MSG1999:2\r\n" + Lines(1990, 2000, Record);
  // 21 bytes, so the file size given below is 42000, room for about 2000 such lines.
  const std::uint64_t lineBytes = Record(2000).size();
  struct Case {
    const char* name;
    std::string tail;
    std::uint64_t fileSize;
    // Reserving is an estimate, so a range is accepted: up to twice the real 2000 keys. Where both
    // bounds are 0, the answer must be exactly 0.
    std::size_t atLeast, atMost;
  };
  const Case cases[] = {
      {"a file of consecutive keys", tail, 2000 * lineBytes, 2000, 4000},
      // A foreign last key is never believed beyond what the file's lines can hold.
      {"a far last key", tail + "999999999=x\r\n", 2000 * lineBytes, 1, 4000},
      {"a section after the records", tail + "[other]\r\nkept=1\r\n", 2000 * lineBytes, 2000, 4000},
      {"no key in any line", "x\r\n; one\r\n[other]\r\nkept=1\r\n", 2000 * lineBytes, 0, 0},
      {"no whole line", "MSG1999:2", 2000 * lineBytes, 0, 0},
      {"no line end at all", "", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t keys = RecordIndex::KeysToReserve(c.tail, c.fileSize);
    EXPECT_GE(keys, c.atLeast);
    EXPECT_LE(keys, c.atMost);
  }
}

}  // namespace
