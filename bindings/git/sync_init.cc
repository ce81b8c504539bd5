// POST /api/git/init: makes the request's folder a repository on branch
// main. Not wrapped by handle_error: the steps that can be expected to fail
// answer with their own messages.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "bindings/common/flask_glue.h"
#include "bindings/git/git_module.h"
#include "bindings/git/sync_routes.h"
#include "core/base/decode.h"
#include "core/base/file_io.h"
#include "core/base/path_contain.h"
#include "core/proc/subprocess.h"

namespace quillon::git_bind {
namespace {

// Identity written into the repository after a fresh init, and only when HasOwnIdentity found none
// to keep.
constexpr char kIdentityName[] = "Quillon";
constexpr char kIdentityEmail[] = "quillon@localhost";
// Name of the file that ProbeWritable creates and removes again in the target folder.
constexpr char kProbeFile[] = ".git_write_test";

void Log(const std::string& line) { py::print("[git/init] " + line); }

// The first `n` characters (code points) of UTF-8 text.
std::string Utf8Prefix(const std::string& text, size_t n) {
  // i steps over one lead byte, then over any continuation bytes (10xxxxxx), so a multi-byte
  // character is never cut. "héllo" with n=2 gives "hé", which is 3 bytes.
  size_t i = 0;
  for (size_t count = 0; i < text.size() && count < n; ++count) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return text.substr(0, i);
}

struct ProbeOutcome {
  // 1 means git is missing or exited nonzero, and 2 means a time-out or another spawn failure.
  // GitInit answers each with its own message.
  int status = 0;  // 0: git works
  std::string error;
  std::string version;
};

// Runs "git --version" (10 s) to tell a missing git from a broken folder.
ProbeOutcome ProbeGit() {
  proc::ProcessSpec spec;
  spec.argv = {"git", "--version"};
  spec.timeout = std::chrono::seconds(10);
  const proc::ProcessOutcome run = proc::RunProcess(spec);
  ProbeOutcome probe;
  switch (run.kind) {
    case proc::ProcessOutcome::Kind::kExited: {
      const std::string out = DecodeOutput(run.out);
      const std::string err = DecodeOutput(run.err);
      if (run.code != 0) {
        probe.status = 1;
        // stderr supplies the message; stdout is used only when stderr is empty.
        probe.error = std::string(TrimBlanks(err.empty() ? out : err));
      } else {
        probe.version = std::string(TrimBlanks(out));
      }
      break;
    }
    case proc::ProcessOutcome::Kind::kTimedOut:
      probe.status = 2;
      probe.error = "Command 'git --version' timed out after 10 seconds";
      break;
    case proc::ProcessOutcome::Kind::kSpawnFailed:
      // Only ENOENT, meaning no executable was found, counts as not installed. Every other spawn
      // error counts as a failed check.
      probe.status = run.spawn_errno == ENOENT ? 1 : 2;
      probe.error = run.spawn_errno == ENOENT ? "git: command not found" : run.error;
      break;
  }
  return probe;
}

std::string ErrnoText(int err, const std::string& path) {
  // Gives text such as "[Errno 13] Permission denied: '/x'", errno first, then strerror, then the
  // quoted path.
  return "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path + "'";
}

// Creates the folder when missing; "" or the failure's text.
std::string EnsureFolder(const std::string& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // A path that already exists but is not a folder is reported as ENOTDIR, so the caller gets a
  // failure text instead of an empty string.
  if (!ec && !std::filesystem::is_directory(folder, ec)) {
    ec = std::make_error_code(std::errc::not_a_directory);
  }
  return ec ? ErrnoText(ec.value(), folder) : std::string();
}

// Writes and deletes a small file, which proves git will be able to write.
std::string ProbeWritable(const std::string& folder) {
  const std::string path = JoinPath(folder, kProbeFile);
  const Status written = WriteWholeFile(path, "test");
  if (!written.ok()) return written.message();
  // The probe file must not stay behind in the new repository, so a failed unlink is reported as a
  // write failure.
  if (unlink(path.c_str()) != 0) return ErrnoText(errno, path);
  return std::string();
}

// True when the folder already is a repository with its own user.name or
// user.email, which a re-run of init must not replace. When git cannot
// tell, the identity is left alone as well.
bool HasOwnIdentity(py::handle module, const std::string& folder) {
  struct stat st;
  // lstat also finds a .git file or symlink. With no .git entry the folder is no repository yet,
  // so the default identity may be set.
  if (lstat(JoinPath(folder, ".git").c_str(), &st) != 0) return false;
  const GitCall run =
      CallGitCmd(module, "config --local --get-regexp '^user\\.(name|email)$'", folder);
  // git config exits 1 only when no key matched. Any other failure leaves it unknown, and the
  // identity is kept in that case too.
  return run.ok || run.code != 1;
}

py::object GitInit(py::handle module) {
  std::string folder;
  try {
    // A resolve_cwd failure is caught here and answered with 400 plus the Python error text,
    // instead of being raised.
    folder = CallResolveCwd(module);
    Log("cwd=" + folder);
  } catch (py::error_already_set& e) {
    const std::string text = py::str(e.value()).cast<std::string>();
    Log("resolve_cwd error: " + text);
    return ErrorReply(module, "路径解析失败: " + text, 400);
  }
  py::dict config = glue::LoadConfigOrEmpty(module);
  // The workspace root comes from the "workspace" config value, or from the module's WORKSPACE
  // when that value is not set.
  const std::string root =
      py::str(glue::ConfigGet(config, "workspace", module.attr("WORKSPACE"))).cast<std::string>();
  bool is_root = false;
  ProbeOutcome probe;
  {
    py::gil_scoped_release unlocked;
    // Both sides go through RealPath, so the workspace root is refused even when reached through a
    // symlink. ProbeGit runs only when the folder is not the root.
    is_root = RealPath(folder) == RealPath(root);
    if (!is_root) probe = ProbeGit();
  }
  if (is_root) return ErrorReply(module, "禁止在工作区根目录初始化 Git 仓库，请先打开一个项目", 400);
  if (probe.status == 1) return ErrorReply(module, "Git 未安装或不可用: " + probe.error, 500);
  if (probe.status == 2) return ErrorReply(module, "Git 检查失败: " + probe.error, 500);
  Log("git version: " + probe.version);

  bool missing;
  {
    py::gil_scoped_release unlocked;
    std::error_code ec;
    missing = !std::filesystem::is_directory(folder, ec);
  }
  if (missing) {
    Log("directory does not exist, creating: " + folder);
    std::string error;
    {
      py::gil_scoped_release unlocked;
      error = EnsureFolder(folder);
    }
    if (!error.empty()) return ErrorReply(module, "无法创建目录 " + folder + ": " + error, 400);
  }
  std::string write_error;
  {
    py::gil_scoped_release unlocked;
    write_error = ProbeWritable(folder);
  }
  if (!write_error.empty()) return ErrorReply(module, "目录没有写入权限: " + write_error, 400);

  // This must run before init: afterwards .git exists in every case, and a fresh repository could
  // no longer be told apart from an old one.
  const bool keep_identity = HasOwnIdentity(module, folder);
  const GitCall init = CallGitCmd(module, "init -b main", folder);
  Log(std::string("result: ok=") + (init.ok ? "True" : "False") +
      ", code=" + std::to_string(init.code) + ", stderr=" + Utf8Prefix(init.err, 200));
  if (!init.ok) {
    const std::string error(TrimBlanks(init.err));
    std::string lower = error;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A failed init whose lowercased message contains "already" or "reinitialized" counts as an
    // existing repository and gets ok with a note. Any other failure gets 500.
    if (lower.find("already") == std::string::npos && lower.find("reinitialized") == std::string::npos) {
      return ErrorReply(module, "Git 初始化失败: " + (error.empty() ? std::string("未知错误") : error), 500);
    }
    // An existing repository whose detected branch is master is renamed to main. The outcome of
    // the rename is not looked at.
    if (DetectBranch(module, folder) == "master") {
      CallGitCmd(module, "branch -m master main", folder);
      Log("renamed default branch: master → main");
    }
    py::dict reply;
    reply["ok"] = true;
    reply["path"] = folder;
    reply["note"] = "Git 仓库已存在";
    return glue::Reply(module, reply);
  }
  if (!keep_identity) {
    // Runs only when the repository has no local user.name or user.email of its own, so a re-run
    // never overwrites a user's identity.
    CallGitCmd(module, std::string("config user.name \"") + kIdentityName + "\"", folder);
    CallGitCmd(module, std::string("config user.email \"") + kIdentityEmail + "\"", folder);
  }
  Log("success, cwd=" + folder);
  py::dict reply;
  reply["ok"] = true;
  reply["path"] = folder;
  return glue::Reply(module, reply);
}

}  // namespace

void DefineInitRoute(py::module_& module) { DefineHandler(module, "git_init", GitInit); }

}  // namespace quillon::git_bind
