// Files of the panel's own: an uploaded file waiting to be sent to a friend,
// and the backup of the agent's identity when it is regenerated.
//
// Safety contract: an upload is written only into a fresh private folder
// (0700, made with mkdtemp inside the bridge's staging folder) under a
// sanitised name, so a client-chosen name can never leave that folder or
// replace another file. The identity backup is made with rename (links are
// moved, never followed) and left readable by its owner only.
#ifndef QUILLON_CORE_MIREL_UPLOAD_FILES_H_
#define QUILLON_CORE_MIREL_UPLOAD_FILES_H_

#include <optional>
#include <string>
#include <string_view>

#include "core/base/status.h"

namespace quillon::mirel {

inline constexpr std::string_view kFallbackUploadName = "upload";
inline constexpr std::size_t kMaxUploadNameBytes = 200;

// The name a friend sees for an uploaded file: the last component of what
// the client sent (either slash separates), without control characters,
// surrounding blanks or leading dots, at most 200 bytes (the suffix kept
// when it is short), never cut inside a UTF-8 sequence; "upload" when
// nothing is left.
std::string SanitizeUploadName(std::string_view client_name);

// A new private folder inside `staging_dir` for one upload.
Result<std::string> MakeUploadFolder(const std::string& staging_dir);

// Removes the upload `name` in `folder` and the folder; failures ignored
// (the temporary folder is cleaned by the system in the end).
void RemoveUpload(const std::string& folder, const std::string& name);

// Moves the identity file at `path` to its backup ("identity.json" becomes
// "identity.json.bak", replacing an older backup) and makes the backup 0600.
// nullopt when there is no file; the backup's path otherwise.
Result<std::optional<std::string>> BackupIdentityFile(const std::string& path);

}  // namespace quillon::mirel

#endif  // QUILLON_CORE_MIREL_UPLOAD_FILES_H_
