/*
 * Turns pin files into checked in-memory values and back, and manages those files in one
 * directory. Text read from disk goes through a size check, JSON parsing and a check of each
 * record's digest before a caller sees it. An update takes the server's lock, loads, lets the
 * callback edit, and writes through a temporary file and a rename. The directory must exist before
 * the first update, because the lock file is created in it. Failures come back as error results,
 * and a missing pin file counts as a normal state rather than a failure.
 */
#include "gateway/pinning/pin_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "gateway/pinning/canonical.h"

namespace tarnwell::pinning {

namespace {

constexpr int kVersion = 1;
constexpr char kSuffix[] = ".json";

// The error number is a parameter so that callers can save errno before cleanup calls that may
// change it.
Error errnoError(const std::string& what, int err) { return Error(what + ": " + std::strerror(err)); }

bool knownKind(const std::string& kind) {
  return kind == "tools" || kind == "prompts" || kind == "resourceTemplates";
}

// `where` is the path inside the document, such as items[tools/echo].pinned, and starts each
// message. The digest's form is checked before the definition is hashed, so a malformed digest is
// reported as such and not as a mismatch.
Result<PinRecord> parseRecord(const nlohmann::json& j, const std::string& where) {
  if (!j.is_object()) return Error(where + " is not an object");
  auto digest = j.find("digest");
  auto definition = j.find("definition");
  if (digest == j.end() || !digest->is_string() || !WellFormedDigest(digest->get_ref<const std::string&>())) {
    return Error(where + ".digest is missing or not a sha256:<hex> digest");
  }
  if (definition == j.end() || !definition->is_object()) return Error(where + ".definition is missing or not an object");
  PinRecord record{digest->get<std::string>(), *definition};
  // An edit that changed one without the other is not trusted either way.
  if (DefinitionDigest(record.definition) != record.digest) {
    return Error(where + ".digest does not match its definition");
  }
  return record;
}

nlohmann::json recordJson(const PinRecord& r) {
  return nlohmann::json{{"digest", r.digest}, {"definition", r.definition}};
}

// Reverses the escaping of PathOf: "a%2Fb" gives "a/b". A '%' not followed by two characters that
// strtol reads in full as hex is kept literally, so "%2G" stays "%2G".
std::string decodeName(std::string_view file) {
  std::string out;
  for (size_t i = 0; i < file.size(); ++i) {
    if (file[i] == '%' && i + 2 < file.size()) {
      const std::string hex(file.substr(i + 1, 2));
      char* end = nullptr;
      const long v = std::strtol(hex.c_str(), &end, 16);
      if (end == hex.c_str() + 2) {
        out.push_back(static_cast<char>(v));
        i += 2;
        continue;
      }
    }
    out.push_back(file[i]);
  }
  return out;
}

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// Compares digests only, not definitions. An observed record equal to the pinned one still counts
// as pinned, and without a pinned record the item is new whatever was observed.
PinState PinEntry::State() const {
  if (!pinned) return PinState::kNew;
  if (observed && observed->digest != pinned->digest) return PinState::kChanged;
  return PinState::kPinned;
}

std::string PinKey(const std::string& kind, const std::string& name) { return kind + "/" + name; }

Result<PinFile> PinFile::Parse(std::string_view text, const std::string& path) {
  auto fail = [&](const std::string& problem) { return Error("pin file " + path + ": " + problem); };
  // Checked before parsing, so an oversized text never costs a JSON tree. Load relies on this
  // check to refuse a file whose reading it cut short.
  if (text.size() > kMaxPinFileBytes) return fail("larger than " + std::to_string(kMaxPinFileBytes) + " bytes");
  // With exceptions off, a syntax error gives a discarded value, which must be tested before the
  // value is used.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return fail("not valid JSON");
  if (!doc.is_object()) return fail("not a JSON object");
  auto version = doc.find("version");
  // The number must be written as an integer: 1 is accepted, 1.0 is not.
  if (version == doc.end() || !version->is_number_integer() || version->get<int64_t>() != kVersion) {
    return fail("unsupported version (this gateway reads version " + std::to_string(kVersion) + ")");
  }
  auto server = doc.find("server");
  if (server == doc.end() || !server->is_string()) return fail("server is missing or not a string");
  auto items = doc.find("items");
  if (items == doc.end() || !items->is_object()) return fail("items is missing or not an object");
  PinFile out;
  out.server = server->get<std::string>();
  for (auto it = items->begin(); it != items->end(); ++it) {
    const std::string where = "items[" + it.key() + "]";
    const nlohmann::json& e = it.value();
    if (!e.is_object()) return fail(where + " is not an object");
    PinEntry entry;
    auto kind = e.find("kind");
    auto name = e.find("name");
    if (kind == e.end() || !kind->is_string() || !knownKind(kind->get_ref<const std::string&>())) {
      return fail(where + ".kind is not one of tools, prompts, resourceTemplates");
    }
    if (name == e.end() || !name->is_string()) return fail(where + ".name is missing or not a string");
    entry.kind = kind->get<std::string>();
    entry.name = name->get<std::string>();
    // The key repeats kind and name, so the two must agree: an entry under "tools/x" whose name is
    // "echo" is refused. Otherwise a lookup by key would return another item's record.
    if (PinKey(entry.kind, entry.name) != it.key()) return fail(where + " does not match its kind and name");
    for (const char* part : {"pinned", "observed"}) {
      auto p = e.find(part);
      // An explicit null means the same as a missing member; Serialize leaves absent records out
      // instead of writing null.
      if (p == e.end() || p->is_null()) continue;
      auto record = parseRecord(*p, where + "." + part);
      if (!record) return fail(record.error().Text());
      (std::string_view(part) == "pinned" ? entry.pinned : entry.observed) = std::move(*record);
    }
    if (!entry.pinned && !entry.observed) return fail(where + " has neither a pinned nor an observed definition");
    out.items.emplace(it.key(), std::move(entry));
  }
  return out;
}

std::string PinFile::Serialize() const {
  nlohmann::json items_json = nlohmann::json::object();
  for (const auto& [key, entry] : items) {
    nlohmann::json e{{"kind", entry.kind}, {"name", entry.name}};
    if (entry.pinned) e["pinned"] = recordJson(*entry.pinned);
    if (entry.observed) e["observed"] = recordJson(*entry.observed);
    items_json[key] = std::move(e);
  }
  nlohmann::json doc{{"version", kVersion}, {"server", server}, {"items", std::move(items_json)}};
  // Bytes that are not valid UTF-8 are written as the replacement character; the library's default
  // handler would throw here.
  return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// A '%' in the name is itself escaped, as %25, so two different names never give the same path. A
// dot is escaped only in first place, which rules out hidden files and "..": "../up" becomes
// "%2E.%2Fup.json".
std::string PinStore::PathOf(const std::string& server) const {
  std::string file;
  // The byte must be unsigned: a signed char above 0x7F would give a negative index into kHex
  // below.
  for (unsigned char c : server) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
        (c == '.' && !file.empty())) {
      file.push_back(static_cast<char>(c));
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      file += '%';
      file += kHex[c >> 4];
      file += kHex[c & 15];
    }
  }
  return dir_ + "/" + file + kSuffix;
}

Result<void> PinStore::EnsureDir() const {
  // EEXIST also covers a plain file of that name, hence the stat. An existing directory keeps its
  // mode.
  if (::mkdir(dir_.c_str(), 0700) == 0 || errno == EEXIST) {
    struct stat st {};
    if (::stat(dir_.c_str(), &st) != 0) return errnoError("pin directory " + dir_, errno);
    if (!S_ISDIR(st.st_mode)) return Error("pin directory " + dir_ + " is not a directory");
    return Ok();
  }
  return errnoError("cannot create pin directory " + dir_, errno);
}

Result<std::optional<PinFile>> PinStore::Load(const std::string& server) const {
  const std::string path = PathOf(server);
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) {
    // Only ENOENT means that there is no file. Reporting any other failure as absence would let
    // Update start an empty file over one that exists.
    if (errno == ENOENT) return std::optional<PinFile>();
    return errnoError("pin file " + path + " cannot be read", errno);
  }
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errnoError("pin file " + path + " cannot be read", errno);
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // Stops at most one buffer past the limit, which is enough for Parse to refuse the text by
    // size.
    if (text.size() > kMaxPinFileBytes) break;
  }
  auto parsed = PinFile::Parse(text, path);
  if (!parsed) return parsed.error();
  // Catches a pin file copied or renamed to another server's path, which would otherwise apply one
  // server's approvals to another.
  if (parsed->server != server) {
    return Error("pin file " + path + ": it records server \"" + parsed->server + "\", not \"" + server + "\"");
  }
  return std::optional<PinFile>(std::move(*parsed));
}

Result<void> PinStore::Write(const std::string& server, const PinFile& file) const {
  const std::string path = PathOf(server);
  // The process id keeps processes apart but not threads of one process; those are kept apart by
  // the lock that Update holds during this call.
  const std::string tmp = path + ".tmp." + std::to_string(::getpid());
  const std::string text = file.Serialize();
  {
    Fd f{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
    if (f.fd < 0) return errnoError("cannot write pin file " + tmp, errno);
    // The mode is the file's whatever the umask says.
    (void)::fchmod(f.fd, 0600);
    size_t done = 0;
    // A write may take only part of the text, so the loop goes on from the bytes already accepted.
    while (done < text.size()) {
      const ssize_t n = ::write(f.fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return errnoError("cannot write pin file " + tmp, err);
      }
      done += static_cast<size_t>(n);
    }
    // The flush must come before the rename: otherwise a crash could leave the final name on a
    // file whose contents never reached the disk.
    if (::fsync(f.fd) != 0) {
      const int err = errno;
      ::unlink(tmp.c_str());
      return errnoError("cannot write pin file " + tmp, err);
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return errnoError("cannot replace pin file " + path, err);
  }
  return Ok();
}

// `change` must not call Update for the same server: flock on a second descriptor of the lock file
// would wait for this one forever. When it returns false it should leave the file as it was, since
// the edited copy is returned but not written.
Result<PinFile> PinStore::Update(const std::string& server, const std::function<bool(PinFile&)>& change) const {
  // The lock is on a companion file because Write replaces the pin file's inode; a lock on the old
  // inode would not stop a process that opens the new one.
  const std::string lock_path = PathOf(server) + ".lock";
  Fd lock{::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)};
  if (lock.fd < 0) return errnoError("cannot open pin lock file " + lock_path, errno);
  while (::flock(lock.fd, LOCK_EX) != 0) {
    if (errno != EINTR) return errnoError("cannot lock pin file " + lock_path, errno);
  }
  auto loaded = Load(server);
  // Returns before `change` runs, so a file that fails to load is never written over.
  if (!loaded) return loaded.error();
  PinFile file;
  if (*loaded) {
    file = std::move(**loaded);
  } else {
    file.server = server;
  }
  if (change(file)) {
    if (auto w = Write(server, file); !w) return w.error();
  }
  return file;  // the lock is released with its descriptor
}

// Only the pin file is removed; the companion ".lock" file stays.
Result<void> PinStore::Reset(const std::string& server) const {
  const std::string path = PathOf(server);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errnoError("cannot remove pin file " + path, errno);
  return Ok();
}

Result<std::vector<std::string>> PinStore::Servers() const {
  DIR* d = ::opendir(dir_.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return std::vector<std::string>();
    return errnoError("cannot read pin directory " + dir_, errno);
  }
  std::vector<std::string> out;
  constexpr size_t kSuffixLen = sizeof(kSuffix) - 1;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    // Lock and temporary files end in ".lock" or ".tmp.<pid>", so the suffix test drops them. The
    // size test drops a bare ".json", which holds no server name.
    if (name.size() <= kSuffixLen || name.substr(name.size() - kSuffixLen) != kSuffix) continue;
    out.push_back(decodeName(name.substr(0, name.size() - kSuffixLen)));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// Each Write renames a new file into place, so the inode normally changes; time and size help when
// an inode number is reused. Any stat failure, not just a missing file, gives the empty string.
std::string PinStore::Signature(const std::string& server) const {
  struct stat st {};
  if (::stat(PathOf(server).c_str(), &st) != 0) return std::string();
  return std::to_string(st.st_ino) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec) + ":" + std::to_string(st.st_size);
}

}  // namespace tarnwell::pinning
