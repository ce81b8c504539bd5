// Safety contract: OpenSendableFile reads only what it checked: the real
// path is confined first, then opened with O_NOFOLLOW|O_NONBLOCK and checked
// again on the open descriptor (a regular file, the size), so a link swapped
// in between cannot redirect the read and a FIFO cannot hang it. Nothing
// here throws for outside input.
#include "core/bridge/file_send.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <utility>

#include "core/base/path_contain.h"

namespace quillon::bridge {
namespace {

Status ErrnoStatus(std::string_view path, int error_number) {
  return Status::IoError("[Errno " + std::to_string(error_number) + "] " + strerror(error_number) +
                             ": '" + std::string(path) + "'",
                         error_number);
}

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string PathName(std::string_view path) {
  // pathlib drops empty and "." components; ".." stays a name.
  std::string_view last;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view part = path.substr(start, slash - start);
    if (!part.empty() && part != ".") last = part;
    start = slash + 1;
  }
  return std::string(last);
}

std::string PathSuffix(std::string_view path) {
  const std::string name = PathName(path);
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "";
  return name.substr(dot);
}

std::string_view MimeTypeFor(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kTable{{
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".svg", "image/svg+xml"},
      {".pdf", "application/pdf"},
      {".txt", "text/plain"},
      {".csv", "text/csv"},
      {".json", "application/json"},
      {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},
  }};
  std::string suffix = PathSuffix(path);
  for (char& c : suffix) c = AsciiLower(c);
  for (const auto& [ext, mime] : kTable) {
    if (ext == suffix) return mime;
  }
  return "application/octet-stream";
}

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::size_t Base64Length(std::size_t n) { return (n + 2) / 3 * 4; }

void WriteBase64(std::string_view bytes, char* out) {
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t whole = bytes.size() / 3 * 3;
  for (std::size_t i = 0; i < whole; i += 3, out += 4) {
    const unsigned v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    out[0] = kAlphabet[(v >> 18) & 63];
    out[1] = kAlphabet[(v >> 12) & 63];
    out[2] = kAlphabet[(v >> 6) & 63];
    out[3] = kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - whole;
  if (rest > 0) {
    unsigned v = in[whole] << 16;
    if (rest == 2) v |= in[whole + 1] << 8;
    out[0] = kAlphabet[(v >> 18) & 63];
    out[1] = kAlphabet[(v >> 12) & 63];
    out[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out[3] = '=';
  }
}

constexpr std::string_view kDataPrefix = "data:";
constexpr std::string_view kBase64Marker = ";base64,";

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out(Base64Length(bytes.size()), '\0');
  WriteBase64(bytes, out.data());
  return out;
}

std::size_t DataUriLength(std::string_view mime, std::size_t byte_count) {
  return kDataPrefix.size() + mime.size() + kBase64Marker.size() + Base64Length(byte_count);
}

void WriteDataUri(std::string_view mime, std::string_view bytes, char* out) {
  for (std::string_view part : {kDataPrefix, mime, kBase64Marker}) {
    part.copy(out, part.size());
    out += part.size();
  }
  WriteBase64(bytes, out);
}

std::string DataUri(std::string_view mime, std::string_view bytes) {
  std::string out(DataUriLength(mime, bytes.size()), '\0');
  WriteDataUri(mime, bytes, out.data());
  return out;
}

Result<SendableFile> OpenSendableFile(std::string_view path, const SendPolicy& policy) {
  if (path.find('\0') != std::string_view::npos)
    return Status::InvalidArgument("path holds a NUL byte");
  const std::string given(path);
  struct stat st;
  if (stat(given.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return Status::NotFound(given);
    return ErrnoStatus(given, errno);
  }
  SendableFile file;
  file.real_path = RealPath(given);
  bool inside = false;
  for (const std::string& root : policy.allowed_roots) {
    if (!root.empty() && IsWithin(RealPath(root), file.real_path)) inside = true;
  }
  if (!inside) return Status::PermissionDenied("'" + given + "' is outside the workspace");
  for (const std::string& root : policy.forbidden_roots) {
    if (!root.empty() && IsWithin(RealPath(root), file.real_path)) {
      return Status::PermissionDenied("'" + given + "' is inside the configuration folder");
    }
  }
  if (S_ISDIR(st.st_mode)) return ErrnoStatus(given, EISDIR);
  if (!S_ISREG(st.st_mode)) return Status::InvalidArgument("'" + given + "' is not a regular file");

  const int fd =
      open(file.real_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return ErrnoStatus(given, errno);
  struct stat fst;
  if (fstat(fd, &fst) != 0) {
    const int err = errno;
    close(fd);
    return ErrnoStatus(given, err);
  }
  if (!S_ISREG(fst.st_mode)) {
    close(fd);
    return Status::InvalidArgument("'" + given + "' is not a regular file");
  }
  file.size = static_cast<std::uint64_t>(fst.st_size);
  file.inline_ok = file.size <= policy.inline_limit;
  if (file.inline_ok) {
    file.bytes.resize(file.size);
    size_t got = 0;
    while (got < file.bytes.size()) {
      const ssize_t n = read(fd, file.bytes.data() + got, file.bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int err = errno;
        close(fd);
        return ErrnoStatus(given, err);
      }
      if (n == 0) break;  // the file shrank since fstat: send what is there
      got += static_cast<size_t>(n);
    }
    file.bytes.resize(got);
    file.size = got;
  }
  close(fd);
  return file;
}

}  // namespace quillon::bridge
