/*
 * Checks audit log files as one hash chain and reports the result as text. A single verifier takes
 * the files in argument order and holds the chain state, counts and notes for the whole run. Each
 * whole line goes through it until the first problem; the notes, then the summary or an error,
 * follow once reading stops.
 */
#include "cli/audit.h"

#include <cerrno>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

#include "log/chain.h"

namespace tarnwell::cli {

namespace {

// The system's reason in the lower-case form used in error texts.
std::string reason(int err) {
  // Only the first letter is lowered, so "No such file or directory" becomes "no such file or
  // directory" and the rest of the text keeps its case.
  std::string s = std::generic_category().message(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string describe(const log::ChainVerifier::Problem& p) {
  return "audit chain broken at " + p.file + ":" + std::to_string(p.line) + ": " + p.message;
}

// The files in the order given (oldest first), as one chain.
Result<void> verifyFiles(const Invocation& inv, const Streams& streams) {
  if (inv.args.empty()) {
    return Error("audit verify takes the audit files to check, oldest first (for example audit.log.1 audit.log)");
  }
  // Created once, outside the loop, so its state carries from the end of one file into the next.
  log::ChainVerifier verifier;
  std::optional<log::ChainVerifier::Problem> problem;
  for (const std::string& path : inv.args) {
    // Binary mode passes the bytes on as stored, with no line-end translation before they are
    // checked.
    std::ifstream in(path, std::ios::binary);
    if (!in) return Error("open " + path + ": " + reason(errno));
    verifier.BeginFile(path);
    std::string line;
    bool complete = true;
    // For a file ending in a line break, the last getline reads nothing and fails, so complete
    // stays true; an empty file ends the same way.
    while (!problem && std::getline(in, line)) {
      // A piece after the last line break: not a whole line.
      if (in.eof()) {
        complete = false;
        break;
      }
      problem = verifier.CheckLine(line);
    }
    // A read failure ends the loop just as end of file does, so it is ruled out before EndFile
    // judges how the file ended.
    if (!problem && in.bad()) return Error("read " + path + ": " + reason(errno));
    if (!problem) problem = verifier.EndFile(complete);
    if (problem) break;
  }
  std::string out;
  for (const std::string& note : verifier.Notes()) out += "note: " + note + "\n";
  // Notes gathered before the break are still printed; the problem itself is returned as the
  // error.
  if (problem) {
    streams.out(out);
    return Error(describe(*problem));
  }
  // Without this case, a log with only unchained records would be reported as intact with 0
  // records.
  if (verifier.Records() == 0 && verifier.Skipped() > 0) {
    streams.out(out);
    return Error("no chained record in the files given (" + std::to_string(verifier.Skipped()) +
                 " record(s) without seq): is audit.chain on?");
  }
  out += "chain intact: " + std::to_string(verifier.Records()) + " records\n";
  if (verifier.Records() > 0) {
    out += "last record: seq " + std::to_string(verifier.Head().seq) + ", sha256 " + verifier.Head().digest + "\n";
  }
  streams.out(out);
  return Ok();
}

}  // namespace

std::unique_ptr<Command> NewAuditCommand() {
  auto audit = std::make_unique<Command>("audit", "Work on audit log files",
                                         "Check audit log files that the gateway wrote with audit.chain on.");
  // Checking files needs no configuration: this group skips loading it.
  audit->SetPersistentPreRun([](const Invocation&, const Streams&) -> Result<void> { return Ok(); });
  auto verify = std::make_unique<Command>(
      "verify FILE...", "Check the hash chain of audit log files",
      "Check the hash chain of audit log files written with audit.chain on. Give the files oldest first\n"
      "(for example audit.log.1 audit.log). Each record must carry the next seq and the SHA-256 of the\n"
      "line before it. Prints \"chain intact: N records\" and the last record's seq and digest (compare\n"
      "them with a digest kept elsewhere), or names the file and line where the chain breaks and exits 1.\n"
      "A changed record shows at the line after it (its successor no longer names its digest); a removed\n"
      "line as a gap in seq; moved lines as a seq out of order. Records without seq at the start of the\n"
      "first file (written before chaining was turned on) are skipped with a note.");
  // Any count is accepted here because verifyFiles rejects an empty list with its own message.
  verify->SetArgs(Command::Args::kAny);
  verify->SetAction([](const Invocation& inv, const Streams& streams) { return verifyFiles(inv, streams); });
  audit->AddCommand(std::move(verify));
  return audit;
}

}  // namespace tarnwell::cli
