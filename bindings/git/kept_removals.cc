// What the credential helper's installation and the stale-credential sweeps
// remove from the user's git set-up is kept where the undo step says: each
// removal as the shell command that puts it back as it was, byte for byte
// (github::RestoreEdit), newest first in git-credential-helper.previous in
// the host's configuration folder.
// Safety contract: the file may hold tokens, so it is private (0600), a
// link, hard link or anything but a regular file put in its place is never
// written through, it never grows past its budget, and nothing it keeps is
// ever printed. Every removal is kept once its new file is whole and made
// only once kept; one whose file could not be replaced is taken back.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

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

namespace {

// The start-up sweep and a route's sweep may keep at once: one rewrite at a time.
std::mutex& KeptFileLock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

Status Keeper::Keep(const std::string& commands) const {
  if (!failure.ok()) return failure;
  if (commands.empty()) return Status::OK();
  const std::lock_guard<std::mutex> hold(KeptFileLock());
  return RewritePrivateFile(path, github::kKeptMaxBytes, [&](std::string_view held) {
    return std::optional<std::string>(commands + std::string(held));
  });
}

void Keeper::Withdraw(const std::string& commands) const {
  if (!failure.ok() || commands.empty()) return;
  const std::lock_guard<std::mutex> hold(KeptFileLock());
  RewritePrivateFile(path, github::kKeptMaxBytes, [&](std::string_view held) {
    if (held.substr(0, commands.size()) != commands) return std::optional<std::string>();
    return std::optional<std::string>(held.substr(commands.size()));
  });
}

Status KeptEdit::Keep(std::string_view before, std::string_view after) {
  std::string commands = github::RestoreEdit(path_, before, after);
  if (const Status kept = keeper_.Keep(commands); !kept.ok()) {
    not_kept_ = kept;
    return Status::Error(NotKept(kept));
  }
  commands_ = std::move(commands);
  return Status::OK();
}

}  // namespace quillon::git_bind
