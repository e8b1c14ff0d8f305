/*
 * Keeps the installation config and the metrics state as JSON files. ResolveDir picks a directory
 * and creates it through MakeDirs, ReadFile and WriteFileAtomic move whole files, and the Encode
 * and Decode functions turn structs into text and back. These steps don't call each other, so the
 * caller joins them: resolve, read and decode, or encode and write. Failures come back as Error
 * values, with system errors worded as operation, path and reason.
 */
#include "metrics/state_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace tarnwell::metrics::internal {
namespace {

using Json = nlohmann::ordered_json;

// The system's reason in the lower-case form error chains use.
std::string Reason(int err) {
  std::string text = std::strerror(err);
  // Lowers the first letter only if the second isn't a capital: "Permission denied" becomes
  // "permission denied", while a message opening with an acronym keeps its case.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || text[1] < 'A' || text[1] > 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error SysError(std::string_view op, const std::string& path, int err) {
  return Error(std::string(op) + " " + path + ": " + Reason(err));
}

// An empty dir yields the bare name, and a dir already ending in '/' gets no second one.
std::string Join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

// Folds ASCII capitals in key only, so want must be passed in lower case. "Gateway_Starts" matches
// "gateway_starts".
bool KeyMatches(std::string_view key, std::string_view want) {
  if (key.size() != want.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    char a = key[i], b = want[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

Result<Json> ParseObject(std::string_view text) {
  auto parsed = ParseJson<Json>(text);
  if (!parsed) return Error::Wrap(parsed.error(), "invalid JSON");
  Json j = std::move(*parsed);
  // A null document is let through as well as an object; both decoders answer it with a default
  // struct.
  if (!j.is_object() && !j.is_null()) return Error(std::string("cannot decode JSON ") + j.type_name() + " into an object");
  return j;
}

Result<int64_t> DecodeInt(const Json& value, std::string_view key) {
  // The unsigned case must come first, because is_number_integer is also true for unsigned values.
  // Without the range check 9223372036854775808 would turn negative in the cast. Floating-point
  // numbers, even 3.0, are refused below.
  if (value.is_number_unsigned()) {
    if (value.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Error("value of \"" + std::string(key) + "\" out of range");
    }
    return static_cast<int64_t>(value.get<uint64_t>());
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  return Error("cannot decode JSON " + std::string(value.type_name()) + " into the integer \"" + std::string(key) + "\"");
}

}  // namespace

Result<void> MakeDirs(const std::string& path) {
  if (path.empty()) return Error("mkdir : no such file or directory");
  // Walk the components from the top; each missing one is created.
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 steps over a leading '/'. "/a/b" gives "/a", then find returns npos
    // and substr yields the whole path, after which the loop ends.
    pos = path.find('/', pos + 1);
    const std::string part = path.substr(0, pos);
    if (part.empty() || part == "/") continue;
    // Creating first and examining EEXIST afterwards tolerates another process making the
    // directory at the same moment. Mode 0700 applies just to directories created here; existing
    // ones keep theirs.
    if (::mkdir(part.c_str(), 0700) == 0) continue;
    const int err = errno;
    struct stat st {};
    // stat follows symbolic links, so a link to a directory counts as one.
    if (err == EEXIST && ::stat(part.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      return SysError("mkdir", part, ENOTDIR);
    }
    return SysError("mkdir", part, err);
  }
  return Ok();
}

// Tries the environment variable, then HOME, then the fallback. An unset, empty or uncreatable
// candidate silently gives way to the next, so the error returned is about the fallback alone. The
// fallback is used as given, without a "tarnwell" component.
Result<std::string> ResolveDir(const char* env_var, std::string_view home_subdir, std::string_view fallback,
                               std::string_view kind) {
  const char* base = std::getenv(env_var);
  if (base != nullptr && *base != '\0') {
    std::string dir = Join(base, "tarnwell");
    if (MakeDirs(dir)) return dir;
  }
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') {
    std::string dir = Join(Join(home, home_subdir), "tarnwell");
    if (MakeDirs(dir)) return dir;
  }
  std::string dir(fallback);
  auto made = MakeDirs(dir);
  if (!made) return Error::Wrap(made.error(), "failed to create " + std::string(kind) + " directory");
  return dir;
}

std::string EscapeForHtml(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
               (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
      out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // Skips the two remaining bytes of the sequence; the loop's own ++i passes the first.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string EncodeInstallationConfig(const InstallationConfig& config) {
  Json j = Json::object();
  j["installation_id"] = config.installation_id;
  // The replace handler substitutes U+FFFD for invalid UTF-8 in the id, where the default handler
  // would throw.
  return EscapeForHtml(j.dump(2, ' ', false, Json::error_handler_t::replace));
}

std::string EncodeState(const MetricsState& state) {
  Json j = Json::object();
  j["tool_invocations"] = state.tool_invocations;
  j["gateway_starts"] = state.gateway_starts;
  j["unique_request_count"] = state.unique_request_count;
  j["last_report_time"] = state.last_report_time.Format();
  return j.dump(2);
}

Result<InstallationConfig> DecodeInstallationConfig(std::string_view text) {
  auto parsed = ParseObject(text);
  if (!parsed) return parsed.error();
  InstallationConfig config;
  if (parsed->is_null()) return config;
  for (const auto& [key, value] : parsed->items()) {
    // Null and unknown keys leave the default in place. If two keys differ only in case, the later
    // one wins.
    if (!KeyMatches(key, "installation_id") || value.is_null()) continue;
    if (!value.is_string()) {
      return Error("cannot decode JSON " + std::string(value.type_name()) + " into the string \"installation_id\"");
    }
    config.installation_id = value.get<std::string>();
  }
  return config;
}

Result<MetricsState> DecodeState(std::string_view text) {
  auto parsed = ParseObject(text);
  if (!parsed) return parsed.error();
  MetricsState state;
  if (parsed->is_null()) return state;
  for (const auto& [key, value] : parsed->items()) {
    if (value.is_null()) continue;
    // Stays null unless the key names a counter, which sends last_report_time and unknown keys to
    // the other branch.
    int64_t* target = nullptr;
    if (KeyMatches(key, "tool_invocations")) target = &state.tool_invocations;
    if (KeyMatches(key, "gateway_starts")) target = &state.gateway_starts;
    if (KeyMatches(key, "unique_request_count")) target = &state.unique_request_count;
    if (target != nullptr) {
      auto n = DecodeInt(value, key);
      if (!n) return n.error();
      *target = *n;
    } else if (KeyMatches(key, "last_report_time")) {
      if (!value.is_string()) {
        return Error("cannot decode JSON " + std::string(value.type_name()) + " into the time \"last_report_time\"");
      }
      auto t = ReportTime::Parse(value.get_ref<const std::string&>());
      if (!t) return t.error();
      state.last_report_time = *t;
    }
  }
  return state;
}

// Returns the whole file, accepting up to 1048576 bytes. An empty file gives an empty string, not
// an error.
Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SysError("open", path, errno);
  std::string data;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      const int err = errno;
      ::close(fd);
      return SysError("read", path, err);
    }
    data.append(buf, static_cast<size_t>(n));
    // The files hold a few hundred bytes; anything huge is not ours.
    if (data.size() > (1u << 20)) {
      ::close(fd);
      return Error("read " + path + ": file too large");
    }
  }
  ::close(fd);
  return data;
}

// Writes a temporary file beside the target and renames it over path, so a reader opening path
// finds the old content or the new, never a partial file. Sharing the directory keeps the rename
// within one filesystem.
Result<void> WriteFileAtomic(const std::string& path, std::string_view data) {
  std::string tmp = path + ".tmp-XXXXXX";
  // mkostemp replaces the X's inside tmp, which from here on names the real file.
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return SysError("open", path, errno);
  // For use only while fd is open. errno is passed as an argument and so is captured before close
  // and unlink can change it.
  auto fail = [&](std::string_view op, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return SysError(op, path, err);
  };
  // mkostemp creates 0600 already; fchmod states it whatever the platform does.
  if (::fchmod(fd, 0600) != 0) return fail("chmod", errno);
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    // write may accept fewer bytes than asked, so the next round continues from done.
    done += static_cast<size_t>(n);
  }
  // close can report a delayed write error, so it is checked before the rename, while path still
  // has its old content. This branch doesn't go through fail, which would close fd twice.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return SysError("write", path, err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return SysError("rename", path, err);
  }
  return Ok();
}

}  // namespace tarnwell::metrics::internal
