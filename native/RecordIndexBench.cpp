// Nanoseconds per line of the record index, built natively: each form of a
// short-ID file the plugin meets in the field, made in memory and fed in the
// pieces the file reader hands over (1 MiB).
//   record_index_bench [records]   (10^6 by default)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "storage/RecordIndex.h"

namespace {

const char* const kForms[] = {"plain", "bom", "base64", "comments", "lf", "after"};

// In the base64 form every fiftieth ID carries +, / and =, so its line holds more = than the one
// that ends the key. Adding 100000000 keeps the digits at a fixed width: i = 7 gives MSG100000007.
std::string MessageId(int i, const std::string& form) {
  if (form == "base64" && i % 50 == 0) return "Zm9vYmFy" + std::to_string(100000000 + i) + "+/QQ==";
  return "MSG" + std::to_string(100000000 + i);
}

// Each line appended is also counted in lines, the divisor of the ns/line columns, so the two must
// change together. With 1000 records the comments form has 1012 lines: the opening comment, the
// header, ten comments and the records.
std::string Records(int count, const std::string& form, std::size_t& lines) {
  const char* const lineEnd = form == "lf" ? "\n" : "\r\n";
  std::string text = std::string(form == "bom" ? "\xEF\xBB\xBF[msgid]" : "[msgid]") + lineEnd;
  lines = 1;
  if (form == "comments") {
    text = "; short IDs of forwarded messages\r\n" + text;
    ++lines;
  }
  for (int i = 1; i <= count; ++i) {
    if (form == "comments" && i % 100 == 0) {
      text += "; kept since " + std::to_string(i) + "\r\n";
      ++lines;
    }
    text += std::to_string(i) + "=GROUPB00000000000000000000000002:" + MessageId(i, form) + ":2" + lineEnd;
    ++lines;
  }
  // The key of this second section must not count as a record: main compares the index's count
  // with the number of records asked for.
  if (form == "after") {
    text += "[other]\r\nkept=1\r\n";
    lines += 2;
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 1000000;
  constexpr std::size_t kPiece = 1 << 20;
  std::printf("%-9s %10s %12s %10s %10s | prepared apart, ns/line: %8s %8s\n", "form", "lines", "bytes", "ms",
              "ns/line", "prepare", "feed");
  for (const char* form : kForms) {
    std::size_t lines = 0;
    const std::string text = Records(count, form, lines);
    // Starts above any real time, so the first round replaces it; the fastest round is kept, as
    // the one least disturbed by other work.
    double best = 1e300;
    std::size_t records = 0;
    for (int round = 0; round < 5; ++round) {
      const auto start = std::chrono::steady_clock::now();
      // A new index each round, so building it up from empty is timed; its destruction falls after
      // the clock is read.
      RecordIndex index;
      for (std::size_t at = 0; at < text.size(); at += kPiece) index.Feed(std::string_view(text).substr(at, kPiece));
      index.Finish();
      const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
      if (ns < best) best = ns;
      records = index.RecordCount();
    }
    // The same pieces prepared first (as the reading threads do, each on its
    // own), then fed in order (as the one thread that builds the index does).
    double prepareNs = 1e300, feedNs = 1e300;
    for (int round = 0; round < 3; ++round) {
      // Rounded up so that a partial last piece gets its own entry: 2500000 bytes make 3 pieces.
      // Allocated before the clock starts.
      std::vector<RecordIndex::PreparedPiece> pieces((text.size() + kPiece - 1) / kPiece);
      const auto start = std::chrono::steady_clock::now();
      for (std::size_t i = 0; i < pieces.size(); ++i) {
        // The copy into the piece is part of the prepare time.
        pieces[i].bytes = text.substr(i * kPiece, kPiece);
        pieces[i].Prepare(i * kPiece, false);
      }
      const auto prepared = std::chrono::steady_clock::now();
      RecordIndex index;
      // Reserving from the file's tail and total size comes after the prepared timestamp, so its
      // cost belongs to the feed time.
      index.ReserveKeys(RecordIndex::KeysToReserve(std::string_view(text).substr(text.size() - 4096), text.size()));
      for (const RecordIndex::PreparedPiece& piece : pieces) index.FeedPrepared(piece);
      index.Finish();
      const auto fed = std::chrono::steady_clock::now();
      prepareNs = std::min(prepareNs, std::chrono::duration<double, std::nano>(prepared - start).count());
      feedNs = std::min(feedNs, std::chrono::duration<double, std::nano>(fed - prepared).count());
      // The prepared path must find as many records as the direct path found in the rounds above.
      if (index.RecordCount() != records) std::printf("(prepared miscounted) ");
    }
    std::printf("%-9s %10zu %12zu %10.1f %10.1f | %33.1f %8.1f %s\n", form, lines, text.size(), best / 1e6,
                best / static_cast<double>(lines), prepareNs / static_cast<double>(lines),
                feedNs / static_cast<double>(lines), records == static_cast<std::size_t>(count) ? "" : "(miscounted)");
  }
  return 0;
}
