// Pin files: what a gateway has seen and what an operator has approved of
// one downstream server's tools, prompts and resource templates.
//
// One JSON file per server in the pin directory (PinStore::PathOf):
//   {"version": 1, "server": "NAME",
//    "items": {"tools/echo": {"kind": "tools", "name": "echo",
//                             "pinned":   {"digest": "sha256:...", "definition": {...}},
//                             "observed": {"digest": "sha256:...", "definition": {...}}}}}
// `pinned` is the approved definition (recorded on first sight, or by
// `tarnwell pins approve`); `observed` is a definition seen since that
// differs from it (or, for an item never approved, the one seen). Both keep
// the definition itself so that a change can be shown, and each digest must
// match its definition: a file edited by hand into disagreement is refused.
//
// A file is always replaced whole: written to a temporary file in the same
// directory (mode 0600), flushed, and renamed over the old one, so a reader
// never sees half a file. PinStore::Update holds an advisory lock on a
// companion ".lock" file around read-modify-write, so the gateway and the
// `pins` commands do not lose each other's updates.
//
// A file that cannot be read or parsed is an error naming the file; nothing
// here ever replaces such a file with a fresh one (the caller must fail
// closed: the file may be the only record of what was approved).
//
// Thread-safety: PinFile is a plain value. PinStore holds only its directory
// and may be used from any thread; the lock file serialises writers across
// threads and processes.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace tarnwell::pinning {

// A definition and its digest (canonical.h).
struct PinRecord {
  std::string digest;
  nlohmann::json definition;
};

// Where an item stands with respect to its approval.
enum class PinState {
  kPinned,   // approved, and nothing different seen since
  kChanged,  // approved, but the server has since offered a different definition
  kNew,      // seen, never approved (only under require_approved)
};

struct PinEntry {
  std::string kind;  // "tools", "prompts" or "resourceTemplates"
  std::string name;  // the server's own name for it (not prefixed)
  std::optional<PinRecord> pinned;
  std::optional<PinRecord> observed;

  PinState State() const;
};

// The key of an item in PinFile::items: "<kind>/<name>".
std::string PinKey(const std::string& kind, const std::string& name);

struct PinFile {
  std::string server;
  std::map<std::string, PinEntry> items;  // by PinKey

  // Parses a file's text; `path` names it in errors ("pin file PATH: ...").
  static Result<PinFile> Parse(std::string_view text, const std::string& path);
  // The file's text (pretty-printed, keys sorted, newline at the end).
  std::string Serialize() const;
};

// Largest pin file read; a larger one is refused as corrupt.
inline constexpr size_t kMaxPinFileBytes = 64 * 1024 * 1024;

class PinStore {
 public:
  explicit PinStore(std::string dir) : dir_(std::move(dir)) {}

  const std::string& dir() const { return dir_; }
  // DIR/<server>.json; characters outside [A-Za-z0-9._-] of the name are
  // written as %XX so that any server name is one file name.
  std::string PathOf(const std::string& server) const;

  // Creates the directory (mode 0700) when it does not exist.
  Result<void> EnsureDir() const;
  // The server's file; nullopt when there is none.
  Result<std::optional<PinFile>> Load(const std::string& server) const;
  // Under the server's lock: reads its file (an empty one when there is
  // none), lets `change` edit it, and writes it back when `change` returns
  // true. Returns the file as it stands afterwards.
  Result<PinFile> Update(const std::string& server, const std::function<bool(PinFile&)>& change) const;
  // Removes the server's file (no error when there is none).
  Result<void> Reset(const std::string& server) const;
  // The servers with a file in the directory, sorted.
  Result<std::vector<std::string>> Servers() const;
  // What identifies the file's present version (inode, modification time,
  // size; empty when there is no file), for noticing that another process
  // replaced it.
  std::string Signature(const std::string& server) const;

 private:
  Result<void> Write(const std::string& server, const PinFile& file) const;

  std::string dir_;
};

}  // namespace tarnwell::pinning
