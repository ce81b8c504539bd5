#include "core/git/repo_init.h"
#include "core/base/strings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/base/decode.h"
#include "core/base/path_contain.h"
#include "core/git/repo_queries.h"
#include "core/proc/subprocess.h"

namespace quillon::git {
namespace {

constexpr char kIdentityName[] = "Quillon";
constexpr char kIdentityEmail[] = "quillon@localhost";
constexpr char kProbeFile[] = ".git_write_test";

// The first `n` characters (code points) of UTF-8 text.
std::string Utf8Prefix(const std::string& text, size_t n) {
  size_t i = 0;
  for (size_t count = 0; i < text.size() && count < n; ++count) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return text.substr(0, i);
}

std::string ErrnoText(int err, const std::string& path) {
  return "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path + "'";
}

// Creates the folder when missing; "" or the failure's text.
std::string EnsureFolder(const std::string& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (!ec && !std::filesystem::is_directory(folder, ec)) {
    ec = std::make_error_code(std::errc::not_a_directory);
  }
  return ec ? ErrnoText(ec.value(), folder) : std::string();
}

// Writes and deletes a small file, which proves git will be able to write.
// A link in the file's place (a cloned folder may hold one) is never
// followed: the probe fails instead.
std::string ProbeWritable(const std::string& folder) {
  const std::string path = JoinPath(folder, kProbeFile);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return ErrnoText(errno, path);
  const bool written = write(fd, "test", 4) == 4;
  const int error = written ? 0 : errno;
  close(fd);
  if (!written) return ErrnoText(error ? error : EIO, path);
  if (unlink(path.c_str()) != 0) return ErrnoText(errno, path);
  return std::string();
}

// True when the folder already is a repository with its own user.name or
// user.email, which a re-run of init must not replace. When git cannot
// tell, the identity is left alone as well.
bool HasOwnIdentity(Runner& runner, const std::string& folder) {
  struct stat st;
  if (lstat(JoinPath(folder, ".git").c_str(), &st) != 0) return false;
  const GitResult run =
      runner.Run({"config", "--local", "--get-regexp", "^user\\.(name|email)$"}, folder);
  return run.ok || run.code != 1;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

GitProbe ProbeGitVersion() {
  proc::ProcessSpec spec;
  spec.argv = {"git", "--version"};
  spec.timeout = std::chrono::seconds(10);
  const proc::ProcessOutcome run = proc::RunProcess(spec);
  GitProbe probe;
  switch (run.kind) {
    case proc::ProcessOutcome::Kind::kExited: {
      const std::string out = DecodeOutput(run.out);
      const std::string err = DecodeOutput(run.err);
      if (run.code != 0) {
        probe.kind = GitProbe::Kind::kMissing;
        probe.error = std::string(text::StripCSpace(err.empty() ? out : err));
      } else {
        probe.version = std::string(text::StripCSpace(out));
      }
      break;
    }
    case proc::ProcessOutcome::Kind::kTimedOut:
    case proc::ProcessOutcome::Kind::kWaitedOnFifo:  // not looked for here
      probe.kind = GitProbe::Kind::kBroken;
      probe.error = "Command 'git --version' timed out after 10 seconds";
      break;
    case proc::ProcessOutcome::Kind::kSpawnFailed:
      probe.kind = run.spawn_errno == ENOENT ? GitProbe::Kind::kMissing : GitProbe::Kind::kBroken;
      probe.error = run.spawn_errno == ENOENT ? "git: command not found" : run.error;
      break;
  }
  return probe;
}

Result<InitDone> InitRepo(Runner& runner, const InitRequest& request,
                          const std::function<GitProbe()>& probe_git,
                          std::vector<std::string>* log) {
  std::vector<std::string> scratch;
  std::vector<std::string>& lines = log ? *log : scratch;
  const std::string& folder = request.folder;
  if (RealPath(folder) == RealPath(request.workspace_root)) {
    return Status::InvalidArgument("禁止在工作区根目录初始化 Git 仓库，请先打开一个项目");
  }
  const GitProbe probe = probe_git();
  if (probe.kind == GitProbe::Kind::kMissing)
    return Status::Error("Git 未安装或不可用: " + probe.error);
  if (probe.kind == GitProbe::Kind::kBroken) return Status::Error("Git 检查失败: " + probe.error);
  lines.push_back("git version: " + probe.version);

  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) {
    lines.push_back("directory does not exist, creating: " + folder);
    const std::string error = EnsureFolder(folder);
    if (!error.empty()) return Status::InvalidArgument("无法创建目录 " + folder + ": " + error);
  }
  const std::string write_error = ProbeWritable(folder);
  if (!write_error.empty()) return Status::InvalidArgument("目录没有写入权限: " + write_error);

  const bool keep_identity = HasOwnIdentity(runner, folder);
  const GitResult init = runner.Run({"init", "-b", "main"}, folder);
  lines.push_back(std::string("result: ok=") + (init.ok ? "True" : "False") + ", code=" +
                  std::to_string(init.code) + ", stderr=" + Utf8Prefix(init.stderr_text, 200));
  InitDone done;
  done.path = folder;
  if (!init.ok) {
    const std::string error(text::StripCSpace(init.stderr_text));
    const std::string lower = Lower(error);
    if (lower.find("already") == std::string::npos &&
        lower.find("reinitialized") == std::string::npos) {
      return Status::Error("Git 初始化失败: " + (error.empty() ? std::string("未知错误") : error));
    }
    if (CurrentBranch(runner, folder) == "master") {
      runner.Run({"branch", "-m", "master", "main"}, folder);
      lines.push_back("renamed default branch: master → main");
    }
    done.note = "Git 仓库已存在";
    return done;
  }
  if (!keep_identity) {
    runner.Run({"config", "user.name", kIdentityName}, folder);
    runner.Run({"config", "user.email", kIdentityEmail}, folder);
  }
  lines.push_back("success, cwd=" + folder);
  return done;
}

}  // namespace quillon::git
