/*
 * Reads whole files through POSIX calls, reporting failures as text, and works on '/'-separated
 * paths. Join and Dir both finish in Clean, which edits the text alone without consulting the file
 * system, so "link/.." is dropped even when link is a symbolic link.
 */
#include "config/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace tarnwell::config::files {
namespace {

// Configuration and rule files are small; the cap keeps a path that names a
// device or a runaway file from exhausting memory.
constexpr size_t kMaxFileSize = 64u << 20;

// Lowers a leading capital so the text reads on after a colon: "No such file or directory" becomes
// "no such file or directory".
std::string reason(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error("open " + path + ": " + reason(errno));
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is simply tried again.
      if (errno == EINTR) continue;
      // errno is saved first because close may overwrite it.
      int err = errno;
      ::close(fd);
      return Error("read " + path + ": " + reason(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Checked after each chunk, so out passes the cap by at most one buffer; a file of exactly 64
    // MiB is accepted.
    if (out.size() > kMaxFileSize) {
      ::close(fd);
      return Error("read " + path + ": file too large");
    }
  }
  ::close(fd);
  return out;
}

bool IsExistingFile(const std::string& path) {
  struct stat st {};
  // Any stat failure counts as not existing, including a directory that may not be searched.
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool IsAbs(std::string_view path) { return !path.empty() && path[0] == '/'; }

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // Only a real name can be cancelled: "a/../../b" drops "a", then keeps the second "..",
      // giving "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);  // a relative path may climb above its start
      }
      continue;  // ".." at the root stays at the root
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out.append(parts[k]);
  }
  // Everything may cancel out, as in "a/..", which becomes ".".
  return out.empty() ? "." : out;
}

std::string Join(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return Clean(b);
  if (b.empty()) return Clean(a);
  std::string joined(a);
  joined += '/';
  joined.append(b);
  return Clean(joined);
}

std::string Dir(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept so that "/x" yields "/" and not an empty path.
  return Clean(path.substr(0, slash + 1));
}

std::string CurrentDir() {
  std::vector<char> buf(4096);
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return std::string(buf.data());
    // The buffer doubles from 4 KiB while the path does not fit; the last attempt is made with 2
    // MiB.
    if (errno != ERANGE || buf.size() > (1u << 20)) return "";
    buf.resize(buf.size() * 2);
  }
}

}  // namespace tarnwell::config::files
