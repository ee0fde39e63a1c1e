// Path resolution and the file-system checks of the HTTPS policy.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "internal/server/tlspolicy/checks.h"
#include "libs/base/format.h"
#include "libs/base/random.h"
#include "libs/base/strconv.h"

namespace kiv::tlspolicy {
namespace {

constexpr char kWriteProbeName[] = ".kiv-write-probe";

// The system's text for an errno value, lower-cased at the start ("permission denied").
std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  size_t end = s.find_last_not_of(kSpace);
  return s.substr(begin, end - begin + 1);
}

}  // namespace

base::Error ErrnoError(int err) { return base::New(ErrnoText(err)); }

std::string CleanPath(const std::string& path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  std::string_view rest(path);
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

base::Result<std::string> resolveBaseDirectory(const std::string& base_directory) {
  std::string trimmed(TrimSpace(base_directory));
  if (trimmed.empty()) return base::New("server.https.certificates.baseDirectory is empty");
  if (trimmed[0] == '/') return CleanPath(trimmed);
  std::vector<char> buffer(4096);
  while (getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return base::Errorf("resolve HTTPS base directory: %w", ErrnoError(errno));
    buffer.resize(buffer.size() * 2);
  }
  return CleanPath(std::string(buffer.data()) + "/" + trimmed);
}

base::Result<std::string> ReadFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Errorf("open %s: %s", path, ErrnoText(errno));
  std::string contents;
  char buffer[16384];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      close(fd);
      return base::Errorf("read %s: %s", path, ErrnoText(err));
    }
    if (n == 0) break;
    contents.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return contents;
}

base::Error fileMustExist(const std::string& path, const std::string& label) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return base::Errorf("HTTPS %s file not found: %s", label, path);
    return base::Errorf("HTTPS %s file %s: %w", label, path, ErrnoError(errno));
  }
  if (S_ISDIR(st.st_mode)) {
    return base::Errorf("HTTPS %s path is a directory, expected file: %s", label, path);
  }
  return {};
}

bool isWritableDirectory(const std::string& directory) {
  std::string probe = directory + "/" + kWriteProbeName + "." +
                      base::SecureRandomString(12, "abcdefghijklmnopqrstuvwxyz0123456789");
  int fd = open(probe.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  close(fd);
  unlink(probe.c_str());
  return true;
}

base::Error checkPrivateKeyPermissions(const std::string& key_path) {
  size_t slash = key_path.rfind('/');
  std::string directory = slash == std::string::npos ? "." : key_path.substr(0, slash);
  if (directory.empty()) directory = "/";
  if (!isWritableDirectory(directory)) return {};
  struct stat st;
  if (stat(key_path.c_str(), &st) != 0) {
    return base::Errorf("stat private key %s: %w", key_path, ErrnoError(errno));
  }
  const unsigned mode = st.st_mode & 0777;
  if (mode != 0400) {
    char octal[16];
    std::snprintf(octal, sizeof octal, "%04o", mode);
    return base::Errorf(
        "HTTPS private key %s has insecure permissions %s: must be 0400 (owner read-only); run: "
        "chmod 0400 %s",
        key_path, octal, base::Quote(key_path));
  }
  return {};
}

}  // namespace kiv::tlspolicy
