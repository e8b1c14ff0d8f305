/*
 * Links the records of a JSON log into a hash chain and checks such chains later. ReadChainHead
 * recovers the last seq and digest from an existing file, and that head seeds the sink, which adds
 * seq and prev_sha256 to each record, passes it on and advances the head under a lock.
 * ChainVerifier takes the files line by line in order, recomputes each digest and stops judging at
 * the first break. A digest covers a line without its line break, and writer, head reader and
 * verifier must all agree on that.
 */
#include "log/chain.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include "base/json.h"

namespace tarnwell::log {
namespace {

constexpr size_t kMaxHeadLine = 64u << 20;

// Lowers the first letter because the text follows a colon inside a longer message.
std::string Reason(int err) {
  std::string s = std::generic_category().message(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string Hex(const unsigned char* md, unsigned len) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(size_t{len} * 2, '0');
  for (unsigned i = 0; i < len; ++i) {
    out[2 * i] = kDigits[md[i] >> 4];
    out[2 * i + 1] = kDigits[md[i] & 0xf];
  }
  return out;
}

// Fetched once: an implicit fetch on every digest costs as much as hashing a
// short record.
const EVP_MD* Sha256Md() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

// Accepts only the lower-case form that Hex writes, so digests can be compared as plain strings.
bool IsDigest(std::string_view s) {
  if (s.size() != kChainGenesis.size()) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads exactly `len` bytes at `offset`.
bool ReadAt(int fd, char* out, size_t len, off_t offset) {
  // pread may return fewer bytes than asked for or be interrupted by a signal, so this loops.
  // Reaching the end of the file before len bytes counts as failure.
  while (len > 0) {
    ssize_t n = ::pread(fd, out, len, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    len -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

class ChainedSink final : public Sink {
 public:
  ChainedSink(std::shared_ptr<Sink> inner, ChainHead head)
      : inner_(std::move(inner)), head_(std::move(head)), ctx_(EVP_MD_CTX_new()) {}
  ~ChainedSink() override { EVP_MD_CTX_free(ctx_); }
  ChainedSink(const ChainedSink&) = delete;
  ChainedSink& operator=(const ChainedSink&) = delete;

  // Turns {"a":1} into {"a":1,"seq":1,"prev_sha256":"..."} for the first record of a new chain.
  // The shortest input accepted is {} with its line break, which is three bytes.
  Result<void> Write(std::string_view bytes) override {
    // One object on one line, as the encoder writes it; anything else would
    // put bytes into the log that the chain cannot account for.
    if (bytes.size() < 3 || bytes.front() != '{' || bytes.substr(bytes.size() - 2) != "}\n" ||
        std::memchr(bytes.data(), '\n', bytes.size() - 1) != nullptr) {
      return Error("chained log: refused a write that is not one JSON object on one line");
    }
    // Held from reading the head until it is updated, inner write included. Otherwise two writers
    // could use the same seq, or their records could reach the inner sink out of order.
    std::lock_guard<std::mutex> lock(mu_);
    line_.assign(bytes.data(), bytes.size() - 2);
    // A member before ours needs a comma; an empty object ("{}", or "{ }"
    // with whitespace inside) must not get one.
    if (const size_t last = line_.find_last_not_of(" \t\r"); last != std::string::npos && line_[last] != '{') {
      line_ += ',';
    }
    line_ += "\"seq\":";
    line_ += std::to_string(head_.seq + 1);
    line_ += ",\"prev_sha256\":\"";
    line_ += head_.digest;
    line_ += "\"}";
    const size_t record_len = line_.size();
    line_ += '\n';
    // Returns before the head moves, so a failed write uses up no seq and the next record links to
    // the last one that succeeded.
    if (auto written = inner_->Write(line_); !written) return written;
    ++head_.seq;
    head_.digest = digest(std::string_view(line_).substr(0, record_len));
    // Gives the buffer back after an unusually large record, so that one record does not hold its
    // memory from then on.
    if (line_.capacity() > 64 * 1024) line_ = std::string();
    return Ok();
  }

  Result<void> Sync() override { return inner_->Sync(); }
  // Leaves the head alone, so the chain runs on across a reopen: the next record still names the
  // one written before it.
  Result<void> Reopen() override { return inner_->Reopen(); }

 private:
  // Needs mu_ held, because ctx_ is shared between calls. If the context is missing or a step
  // fails, the one-shot function does the work.
  std::string digest(std::string_view bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    if (ctx_ != nullptr && EVP_DigestInit_ex2(ctx_, Sha256Md(), nullptr) == 1 &&
        EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) == 1 && EVP_DigestFinal_ex(ctx_, md, &len) == 1) {
      return Hex(md, len);
    }
    return Sha256Hex(bytes);
  }

  std::mutex mu_;
  const std::shared_ptr<Sink> inner_;
  ChainHead head_;
  EVP_MD_CTX* ctx_;
  std::string line_;  // reused: a steady stream of records does not allocate
};

}  // namespace

std::string Sha256Hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, Sha256Md(), nullptr);
  return Hex(md, len);
}

Result<ChainHead> ReadChainHead(const std::string& path) {
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) {
    if (errno == ENOENT) return ChainHead{};
    return Error("open " + path + ": " + Reason(errno));
  }
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return Error("stat " + path + ": " + Reason(errno));
  // An empty file has no last line, and something like a pipe cannot be read back, so both start a
  // new chain.
  if (!S_ISREG(st.st_mode) || st.st_size == 0) return ChainHead{};
  const off_t size = st.st_size;
  char last = 0;
  if (!ReadAt(file.fd, &last, 1, size - 1)) return Error("read " + path + ": " + Reason(errno));
  if (last != '\n') {
    return Error(path + ": its last line is incomplete (no line break at its end), so the next record " +
                 "would join it; move the file away (keep it for inspection) and start again");
  }
  // Back from the final line break to the one before it, a block at a time.
  std::string tail;
  // Leaves out the final line break, so the search finds the one before it. For "a\nb\n" the size
  // is 4 and start is 3; the bytes read are "a\nb", and the tail becomes "b".
  off_t start = size - 1;
  constexpr off_t kBlock = 64 * 1024;
  for (;;) {
    const size_t found = tail.rfind('\n');
    if (found != std::string::npos) {
      tail.erase(0, found + 1);
      break;
    }
    if (start == 0) break;
    if (tail.size() > kMaxHeadLine) {
      return Error(path + ": its last line is longer than 64 MiB; move the file away and start again");
    }
    // In a file of 100,000 bytes start is 99,999, so the first block begins at 34,463 and the next
    // one, if needed, at 0.
    const off_t from = start > kBlock ? start - kBlock : 0;
    std::string block(static_cast<size_t>(start - from), '\0');
    if (!ReadAt(file.fd, block.data(), block.size(), from)) return Error("read " + path + ": " + Reason(errno));
    tail.insert(0, block);
    start = from;
  }
  ChainHead head;
  // Hashes the bytes as they stand in the file, not a re-encoded form of the parsed JSON, which
  // could differ in spacing or key order.
  head.digest = Sha256Hex(tail);
  // A last line without a seq (written before chaining was on) is linked by
  // its digest; the chain's seq starts at 1.
  if (auto parsed = ParseJson<nlohmann::json>(tail); parsed && parsed->is_object()) {
    auto seq = parsed->find("seq");
    if (seq != parsed->end() && seq->is_number_unsigned()) head.seq = seq->get<uint64_t>();
  }
  return head;
}

// The head should describe the last line of the log that inner appends to; otherwise the first new
// record will not match the line before it.
std::shared_ptr<Sink> NewChainedSink(std::shared_ptr<Sink> inner, ChainHead head) {
  return std::make_shared<ChainedSink>(std::move(inner), std::move(head));
}

// Restarts only the line count. The head and the record count carry over, so a chain may span
// several files given in order.
void ChainVerifier::BeginFile(std::string file) {
  file_ = std::move(file);
  line_ = 0;
  ++files_;
}

// After this CheckLine and EndFile report nothing more, so only the first problem comes out.
ChainVerifier::Problem ChainVerifier::fail(std::string message) {
  broken_ = true;
  return Problem{file_, line_, std::move(message)};
}

// Takes a line without its line break. An empty result means no new problem, which after a break
// says nothing about the line.
std::optional<ChainVerifier::Problem> ChainVerifier::CheckLine(std::string_view line) {
  if (broken_) return std::nullopt;
  ++line_;
  // Lines without a seq are accepted only in the first file, ahead of its first chained record.
  const bool before_chain = records_ == 0 && files_ == 1;
  auto parsed = ParseJson<nlohmann::json>(line);
  const nlohmann::json* record = parsed && parsed->is_object() ? &*parsed : nullptr;
  auto seq_it = record != nullptr ? record->find("seq") : nlohmann::json::const_iterator();
  // The null test comes first, so the default-made iterator is never compared.
  const bool chained = record != nullptr && seq_it != record->end();
  if (!chained && before_chain) {
    // Written before chaining was turned on; the first chained record names
    // the last of these.
    ++skipped_;
    unchained_digest_ = Sha256Hex(line);
    return std::nullopt;
  }
  if (record == nullptr) return fail("not a JSON object");
  if (!chained) return fail("record has no seq: it was written without chaining, or edited");
  if (!seq_it->is_number_unsigned() || seq_it->get<uint64_t>() == 0) return fail("seq is not a positive integer");
  const uint64_t seq = seq_it->get<uint64_t>();
  auto prev_it = record->find("prev_sha256");
  if (prev_it == record->end() || !prev_it->is_string() || !IsDigest(prev_it->get_ref<const std::string&>())) {
    return fail("prev_sha256 is missing or not 64 lower-case hex digits");
  }
  const std::string& prev = prev_it->get_ref<const std::string&>();
  const std::string here = file_ + ":" + std::to_string(line_);

  // The first chained record has no checked record before it. It must match the last unchained
  // line if there was one; otherwise its starting point is only noted.
  if (records_ == 0) {
    if (unchained_digest_) {
      if (prev != *unchained_digest_) {
        return fail("prev_sha256 does not match the line before it (the last record written before chaining was "
                    "turned on): that line was changed, or lines were removed or moved");
      }
      notes_.push_back("skipped " + std::to_string(skipped_) + " record(s) written before chaining was turned on");
    } else if (seq == 1 && prev == kChainGenesis) {
      notes_.push_back("the chain starts at " + here + " (seq 1)");
    } else {
      notes_.push_back("the chain starts at " + here + " with seq " + std::to_string(seq) +
                       ": it continues a record not among the files given (sha256 " + prev + ")");
    }
  } else {
    // Tested before the seq comparison, which would report a restarted chain as lines out of
    // order.
    if (seq == 1 && prev == kChainGenesis) {
      return fail("a new chain starts here after seq " + std::to_string(head_.seq) + " at " + prev_place_ +
                  ": the gateway started without the earlier audit file, or the records before were replaced; "
                  "the records before are not linked to this one");
    }
    if (seq != head_.seq + 1) {
      if (seq > head_.seq + 1) {
        // If seq 9 follows seq 5, then 9 - 5 - 1 gives 3 missing records.
        const uint64_t missing = seq - head_.seq - 1;
        return fail("seq " + std::to_string(seq) + " follows seq " + std::to_string(head_.seq) + " at " + prev_place_ +
                    ": " + std::to_string(missing) + " record(s) missing before this line, or lines out of order");
      }
      return fail("seq " + std::to_string(seq) + " follows seq " + std::to_string(head_.seq) + " at " + prev_place_ +
                  ": lines out of order or repeated");
    }
    if (prev != head_.digest) {
      return fail("prev_sha256 does not match the record before it at " + prev_place_ +
                  ": that line was changed, or lines were removed or moved");
    }
  }
  ++records_;
  // The head moves only after the line has passed every check, and its digest is what the next
  // line must name.
  head_.seq = seq;
  head_.digest = Sha256Hex(line);
  prev_place_ = here;
  return std::nullopt;
}

std::optional<ChainVerifier::Problem> ChainVerifier::EndFile(bool complete) {
  if (broken_ || complete) return std::nullopt;
  // Counts the unfinished line here, so that the problem gives its number; the caller should not
  // pass that line to CheckLine as well.
  ++line_;
  return fail("the last line is incomplete (no line break at its end)");
}

}  // namespace tarnwell::log
