// What the credential helper's installation and the stale-credential sweeps
// remove from the user's git set-up is kept where the undo step says: each
// removal as the shell command that puts it back, appended to
// git-credential-helper.previous in the host's configuration folder.
// Safety contract: the file may hold tokens, so it is private (0600), a
// link, hard link or anything but a regular file put in its place is never
// written through, it never grows past its budget, and nothing it keeps is
// ever printed. Every removal is kept first and made only once kept.
#include <string>

#include "bindings/git/git_module.h"
#include "core/base/file_io.h"
#include "core/github/credential_helper.h"

namespace quillon::git_bind {

Keeper OpenKeeper() {
  Keeper keeper;
  try {
    py::object os = py::module_::import("os");
    py::object folder = py::module_::import("utils").attr("CONFIG_DIR");
    os.attr("makedirs")(folder, py::arg("mode") = 0700, py::arg("exist_ok") = true);
    keeper.path = os.attr("path").attr("join")(folder, github::kKeptFileName).cast<std::string>();
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_KeyboardInterrupt) || e.matches(PyExc_SystemExit)) throw;
    keeper.failure = Status::Error(ErrorText(e));
  }
  return keeper;
}

Status Keeper::Keep(const std::string& commands) const {
  if (!failure.ok()) return failure;
  if (commands.empty()) return Status::OK();
  return AppendToPrivateFile(path, commands, github::kKeptMaxBytes);
}

}  // namespace quillon::git_bind
