#include "core/mirel/upload_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace quillon::mirel {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Largest length <= limit that does not end inside a UTF-8 sequence.
std::size_t Utf8Boundary(std::string_view text, std::size_t limit) {
  if (limit >= text.size()) return text.size();
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  // Not UTF-8 at all (no lead byte within reach): cut at the limit.
  return limit - cut > 3 ? limit : cut;
}

Status ErrnoStatus(const std::string& what, const std::string& path, int error) {
  return Status::IoError("[Errno " + std::to_string(error) + "] " + std::strerror(error) + ": '" +
                             path + "'" + (what.empty() ? "" : " " + what),
                         error);
}

}  // namespace

std::string SanitizeUploadName(std::string_view client_name) {
  const std::size_t slash = client_name.find_last_of("/\\");
  if (slash != std::string_view::npos) client_name.remove_prefix(slash + 1);
  std::string name;
  for (char c : client_name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) continue;
    name += c;
  }
  std::size_t begin = 0;
  while (begin < name.size() && (IsBlank(name[begin]) || name[begin] == '.')) ++begin;
  std::size_t end = name.size();
  while (end > begin && IsBlank(name[end - 1])) --end;
  name = name.substr(begin, end - begin);
  if (name.size() > kMaxUploadNameBytes) {
    const std::size_t dot = name.rfind('.');
    const std::string suffix = dot != std::string::npos && dot > 0 && name.size() - dot <= 16
                                   ? name.substr(dot)
                                   : std::string();
    const std::string_view stem(name.data(), name.size() - suffix.size());
    name = std::string(stem.substr(0, Utf8Boundary(stem, kMaxUploadNameBytes - suffix.size()))) +
           suffix;
    // What was cut may leave a bare suffix: no hidden name either.
    std::size_t lead = 0;
    while (lead < name.size() && (IsBlank(name[lead]) || name[lead] == '.')) ++lead;
    name.erase(0, lead);
  }
  if (name.empty()) return std::string(kFallbackUploadName);
  return name;
}

Result<std::string> MakeUploadFolder(const std::string& staging_dir) {
  std::string pattern = staging_dir + "/upload-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) return ErrnoStatus("", staging_dir, errno);
  return std::string(buffer.data());
}

void RemoveUpload(const std::string& folder, const std::string& name) {
  ::unlink((folder + "/" + name).c_str());
  ::rmdir(folder.c_str());
}

Result<std::optional<std::string>> BackupIdentityFile(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return ErrnoStatus("", path, errno);
  }
  // "identity.json" -> "identity.json.bak": the ".json" suffix becomes ".json.bak".
  const std::string backup = path + ".bak";
  if (::rename(path.c_str(), backup.c_str()) != 0)
    return ErrnoStatus("-> '" + backup + "'", path, errno);
  if (S_ISREG(st.st_mode)) {
    const int fd = ::open(backup.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      ::fchmod(fd, 0600);
      ::close(fd);
    }
  }
  return std::optional<std::string>(backup);
}

}  // namespace quillon::mirel
