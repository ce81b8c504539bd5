// What the bridge needs to send a file to a friend: the file's name and
// MIME type as the friend sees them, the inline data URI, and the one check
// that decides whether a path may be sent at all. A request names the path,
// so only a regular file inside the workspace (its real path, links
// resolved) is ever read, and nothing under the configuration folder, where
// the agent's signing key and the user's tokens live.
#ifndef QUILLON_CORE_BRIDGE_FILE_SEND_H_
#define QUILLON_CORE_BRIDGE_FILE_SEND_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/status.h"

namespace quillon::bridge {

// Files up to this size (inclusive) go inline as a data URI; larger ones
// through the client's upload.
inline constexpr std::uint64_t kInlineFileLimit = 10485760;

// The last component of `path` as pathlib names it ("" for "/" or "").
std::string PathName(std::string_view path);

// pathlib's suffix of the last component: from its last dot, unless that dot
// is the first or the last character ("" then).
std::string PathSuffix(std::string_view path);

// The MIME type for the lower-cased suffix of `path`, else
// "application/octet-stream".
std::string_view MimeTypeFor(std::string_view path);

// Standard base64 (RFC 4648, padded, no line breaks).
std::string Base64Encode(std::string_view bytes);

// "data:<mime>;base64,<base64 of bytes>".
std::string DataUri(std::string_view mime, std::string_view bytes);

// The same, written into a caller's buffer of exactly DataUriLength(...)
// characters (so a 10 MiB file is encoded straight into its final string).
std::size_t DataUriLength(std::string_view mime, std::size_t byte_count);
void WriteDataUri(std::string_view mime, std::string_view bytes, char* out);

struct SendableFile {
  std::string real_path;  // the canonical path that was checked and read
  std::uint64_t size = 0;
  bool inline_ok = false;  // size <= the limit; `bytes` then holds the content
  std::string bytes;
};

struct SendPolicy {
  std::vector<std::string> allowed_roots;    // a file must lie in one of these
  std::vector<std::string> forbidden_roots;  // and in none of these
  std::uint64_t inline_limit = kInlineFileLimit;
};

// Checks and (when small enough) reads the file at `path`. Answers:
//   NotFound          nothing exists there (a dangling link included);
//   PermissionDenied  outside every allowed root, or inside a forbidden one;
//   IoError           a folder ("[Errno 21] Is a directory: '<path>'") or a
//                     read that failed;
//   InvalidArgument   not a regular file (a FIFO, a device, a socket).
// A FIFO or device is never opened for reading in a way that could block.
Result<SendableFile> OpenSendableFile(std::string_view path, const SendPolicy& policy);

}  // namespace quillon::bridge

#endif  // QUILLON_CORE_BRIDGE_FILE_SEND_H_
