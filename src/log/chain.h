// The hash chain of a JSON-lines log: each record carries its place in the
// log and the digest of the record before it, so that a changed, removed or
// moved line shows.
//
// A chained record is the encoded JSON object with two members added at its
// end: "seq" (1, 2, 3, ... over the life of the log, across rotated files
// and restarts) and "prev_sha256", the lower-case hex SHA-256 of the
// previous record's line exactly as written (its bytes without the line
// break). The first record of a new log names 64 zeros. A record is still
// one JSON object per line.
//
// ChainedSink adds the two members where the line is written, under the
// sink's own lock, so concurrent writers cannot interleave the chain; the
// chain's head advances only when the line was written. Rotation is seamless:
// the head lives in the sink, not in the file, so the first record of a new
// file names the last record of the old one.
//
// ChainVerifier checks a chain line by line (the lines of several files in
// order), as `tarnwell audit verify` does.
//
// Thread-safety: ChainedSink is safe from many threads (see sink.h);
// ReadChainHead is a plain function; a ChainVerifier belongs to one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "log/sink.h"

namespace tarnwell::log {

// The digest a chain's first record names as its predecessor.
inline constexpr std::string_view kChainGenesis = "0000000000000000000000000000000000000000000000000000000000000000";

// Where a chain stands: the last record's seq (0: none yet) and the digest
// the next record names.
struct ChainHead {
  uint64_t seq = 0;
  std::string digest{kChainGenesis};
};

// The lower-case hex SHA-256 of `bytes`.
std::string Sha256Hex(std::string_view bytes);

// The head to continue from when appending to the log at `path`: nothing
// there (or not a regular file, such as "stdout"): a new chain. Otherwise its
// last line: its "seq" (0 when it has none: written before chaining was on)
// and the digest of the line. Fails, naming the path, when the file cannot be
// read, its last line is incomplete (no line break at its end: appending
// would join two records) or is longer than 64 MiB.
Result<ChainHead> ReadChainHead(const std::string& path);

// A sink that chains the JSON-object lines written to it (each "{...}\n", as
// the logger writes them) before handing them to `inner`. A write that is not
// one such line is refused, and nothing is written. `head` is where the chain
// continues. The records must not carry "seq" or "prev_sha256" members of their
// own (the logger's records never do): the sink appends those without looking
// inside the record, which would cost a parse of every line.
std::shared_ptr<Sink> NewChainedSink(std::shared_ptr<Sink> inner, ChainHead head);

// Checks a chain one line at a time. Lines are numbered from 1 in each file;
// `file` names them in reports.
//
// What it reports, at the line where the chain first breaks:
// - a line that is not a JSON object, or a chained record whose "seq" or
//   "prev_sha256" is missing or malformed;
// - a seq that is not the previous seq + 1: a missing line (a gap) or lines
//   out of order;
// - a prev_sha256 that is not the digest of the line before: that line was
//   changed (an edited record shows at the line after it, unless the edit
//   touched its own seq or prev_sha256), or lines were removed or moved;
// - a new chain (seq 1 after genesis) in the middle: records before it are
//   not linked to it;
// - an incomplete last line.
// Lines before the first chained record of the first file (written before
// chaining was turned on) are skipped and counted; the first chained record's
// predecessor is checked when that line is among them, otherwise the chain is
// taken to continue from files not given, and a note says so.
class ChainVerifier {
 public:
  struct Problem {
    std::string file;
    uint64_t line = 0;
    std::string message;
  };

  // Starts the lines of another file.
  void BeginFile(std::string file);
  // Checks the next line (without its line break). Returns the problem, if
  // this line breaks the chain; after a problem the verifier stays broken and
  // checks nothing more.
  std::optional<Problem> CheckLine(std::string_view line);
  // The end of the current file; `complete` false: its last line had no line
  // break.
  std::optional<Problem> EndFile(bool complete);

  uint64_t Records() const { return records_; }
  uint64_t Skipped() const { return skipped_; }
  // What the report adds: skipped records, where the chain starts.
  const std::vector<std::string>& Notes() const { return notes_; }
  // The last chained record's seq and the digest of its line, for comparing
  // with a digest kept elsewhere.
  const ChainHead& Head() const { return head_; }

 private:
  Problem fail(std::string message);

  std::string file_;
  uint64_t files_ = 0;
  uint64_t line_ = 0;
  uint64_t records_ = 0;
  uint64_t skipped_ = 0;
  bool broken_ = false;
  // A line before the first chained record (first file only), whose digest
  // the first record must name.
  std::optional<std::string> unchained_digest_;
  std::string prev_place_;  // "file:line" of the last chained record
  ChainHead head_;
  std::vector<std::string> notes_;
};

}  // namespace tarnwell::log
