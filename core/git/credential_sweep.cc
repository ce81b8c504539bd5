#include "core/git/credential_sweep.h"

#include <errno.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <algorithm>
#include <optional>

#include "core/base/file_io.h"
#include "core/base/path_contain.h"
#include "core/base/strings.h"
#include "core/git/config_file.h"
#include "core/git/url_credentials.h"

namespace quillon::git {
namespace {

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// True when `host` ("name[:port]" as git names it to a helper) is one of
// `hosts`: the same letters in any case, and a port only where the wanted
// host names one or where it is `scheme`'s default (written with leading
// zeros too, as libcurl reads a port): "GitHub.com:443" is github.com over
// https, "github.com:8443" is not.
bool HostIsOneOf(std::string_view host, std::string_view scheme,
                 const std::vector<std::string>& hosts) {
  std::string lower = text::AsciiLower(host);
  const size_t colon = lower.rfind(':');
  const size_t close = lower.rfind(']');
  std::string bare;  // without a default port
  if (colon != std::string::npos && (close == std::string::npos || colon > close)) {
    if (const std::optional<std::string_view> port =
            PortNumber(std::string_view(lower).substr(colon + 1))) {
      const std::string number(*port);
      lower = lower.substr(0, colon + 1) + number;
      if (number == (text::AsciiLower(scheme) == "https" ? "443" : "80")) {
        bare = lower.substr(0, colon);
      }
    }
  }
  return std::any_of(hosts.begin(), hosts.end(), [&](const std::string& wanted) {
    return !wanted.empty() && (lower == wanted || bare == wanted);
  });
}

}  // namespace

bool IsGithubToken(std::string_view user) {
  for (const std::string_view prefix : {"ghp_", "gho_", "ghu_", "ghs_", "ghr_", "github_pat_"}) {
    if (user.size() > prefix.size() && user.substr(0, prefix.size()) == prefix) return true;
  }
  return user.size() == 40 && std::all_of(user.begin(), user.end(), IsHex);
}

bool LooksLikeToken(std::string_view user) {
  if (IsGithubToken(user)) return true;
  static constexpr std::string_view kGitlab = "glpat-";
  if (user.size() > kGitlab.size() && user.substr(0, kGitlab.size()) == kGitlab) return true;
  if (user.size() < 32) return false;
  bool letter = false;
  bool digit = false;
  for (const char c : user) {
    const bool is_digit = c >= '0' && c <= '9';
    const bool is_letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // A user name often joins words with '-' or '_' (an Azure DevOps
    // organisation, a long login), a token of this kind never does.
    if (!is_digit && !is_letter) return false;
    letter = letter || is_letter;
    digit = digit || is_digit;
  }
  return letter && digit;
}

bool UrlHoldsGithubCredential(std::string_view url, const std::vector<std::string>& hosts) {
  // git hands the address of "https::https://TOKEN@github.com/..." to its
  // https helper, which reads the token as from the URL itself.
  const std::optional<GitUrl> parsed = ParseGitUrl(TransportAddress(url));
  if (!parsed || !parsed->has_userinfo || !IsHttpScheme(parsed->scheme)) return false;
  if (!HostIsOneOf(parsed->host, parsed->scheme, hosts)) return false;
  return (parsed->password && !parsed->password->empty()) || IsGithubToken(parsed->username);
}

bool IsStaleGithubRule(std::string_view key, const std::vector<std::string>& hosts) {
  static constexpr std::string_view kSection = "url.";
  if (key.substr(0, kSection.size()) != kSection) return false;
  const size_t dot = key.rfind('.');
  if (dot < kSection.size()) return false;
  const std::string_view name = key.substr(dot + 1);
  if (name != "insteadof" && name != "pushinsteadof") return false;
  return UrlHoldsGithubCredential(key.substr(kSection.size(), dot - kSection.size()), hosts);
}

std::vector<std::string> StaleRuleKeys(std::string_view listing,
                                       const std::vector<std::string>& hosts) {
  std::vector<std::string> keys;
  for (const std::string_view piece : text::SplitOn(text::StripCSpace(listing), '\n')) {
    const std::string_view line = text::StripCSpace(piece);
    size_t key_end = 0;
    while (key_end < line.size() && !text::IsCSpace(line[key_end])) ++key_end;
    if (key_end == 0 || key_end == line.size()) continue;  // blank, or a key without a value
    const std::string_view key = line.substr(0, key_end);
    if (IsStaleGithubRule(key, hosts)) keys.emplace_back(key);
  }
  return keys;
}

std::string DropCredentialLines(std::string_view text, const std::vector<std::string>& hosts,
                                int* removed, std::vector<std::string>* dropped) {
  std::string kept;
  *removed = 0;
  while (!text.empty()) {
    const size_t eol = text.find('\n');
    const size_t end = eol == std::string_view::npos ? text.size() : eol + 1;
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end);
    std::string_view content = line;
    if (!content.empty() && content.back() == '\n') content.remove_suffix(1);
    if (!content.empty() && content.back() == '\r') content.remove_suffix(1);
    if (UrlHoldsGithubCredential(content, hosts)) {
      ++*removed;
      if (dropped) dropped->emplace_back(content);
    } else {
      kept.append(line);
    }
  }
  return kept;
}

CredentialFileSweep SweepCredentialFile(const std::string& path,
                                        const std::vector<std::string>& hosts,
                                        const KeepEdit& keep) {
  CredentialFileSweep sweep;
  const Result<std::string> read = ReadFileUpTo(path, kCredentialStoreBytes);
  if (!read.ok()) {
    if (read.status().code() != StatusCode::kNotFound)
      sweep.status = read.status();  // no store: nothing to sweep
    return sweep;
  }
  const std::string& text = *read;
  int removed = 0;
  std::vector<std::string> dropped;
  const std::string kept = DropCredentialLines(text, hosts, &removed, &dropped);
  if (removed == 0) return sweep;
  // A linked store (dotfile managers do that) is rewritten where it lives,
  // keeping the link.
  // The store holds passwords: whatever its mode was, only its owner may
  // read what is left of it. What goes is kept once the new store is
  // whole: a removal that cannot be put back is not made, and one that
  // could not be written is not kept.
  const std::string real = RealPath(path);
  sweep.status = ReplaceFileAtomically(real, kept, S_IRUSR | S_IWUSR, [&]() -> Status {
    return keep ? keep(text, kept) : Status::OK();
  });
  if (sweep.status.ok()) {
    sweep.removed = removed;
    sweep.dropped = std::move(dropped);
  }
  return sweep;
}

namespace {

// The most of a pointer file (".git", "commondir") read: a path.
constexpr size_t kPointerFileBytes = 4096;

// The text of a small pointer file, its trailing line ends dropped, as git
// drops them (only those: "gd " names the folder "gd "); nullopt when it
// cannot be read.
std::optional<std::string> PointerText(const std::string& path) {
  const Result<std::string> read = ReadFileUpTo(path, kPointerFileBytes);
  if (!read.ok()) return std::nullopt;
  std::string text = *read;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// True when the kernel, resolving `path` (links, "." and ".." followed as
// it follows them), passes through /proc: git resolves /proc/self/...
// (and /dev/fd/..., /dev/stdin) in its own process, in the repository's
// folder, so the file git reads there cannot be looked at from here. Also
// true for links that go round.
bool EntersProc(const std::string& path) {
  std::vector<std::string> todo;
  auto push_front = [&todo](std::string_view text) {
    std::vector<std::string_view> parts = text::SplitOn(text, '/');
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.emplace_back(*it);
  };
  std::string resolved;  // "" is the root
  if (path.empty() || path.front() != '/') {
    char* cwd = getcwd(nullptr, 0);
    if (cwd == nullptr) return true;
    push_front(path);
    push_front(cwd);
    free(cwd);  // NOLINT(cppcoreguidelines-no-malloc): getcwd's own buffer
  } else {
    push_front(path);
  }
  int links = 0;
  while (!todo.empty()) {
    const std::string part = std::move(todo.back());
    todo.pop_back();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      resolved.resize(resolved.rfind('/') == std::string::npos ? 0 : resolved.rfind('/'));
      continue;
    }
    const std::string next = resolved + "/" + part;
    if (next == "/proc") return true;
    struct stat st {};
    if (lstat(next.c_str(), &st) != 0) return false;  // none there: git reads nothing
    if (S_ISLNK(st.st_mode)) {
      if (++links > 40) return true;
      std::string target(4096, '\0');
      const ssize_t n = readlink(next.c_str(), target.data(), target.size());
      if (n <= 0 || static_cast<size_t>(n) >= target.size()) return true;
      target.resize(static_cast<size_t>(n));
      if (target.front() == '/') resolved.clear();
      push_front(target);
      continue;
    }
    resolved = next;
  }
  return false;
}

// `path` against `base` unless absolute.
std::string Against(const std::string& base, const std::string& path) {
  return !path.empty() && path.front() == '/' ? path : JoinPath(base, path);
}

// Where an include's path leads, from the folder of the file naming it.
std::optional<std::string> IncludeTarget(const std::string& value, const std::string& from,
                                         const std::string& home) {
  if (value.empty()) return std::nullopt;
  // "%(prefix)/" (git 2.35 on reads it as its own installation folder) is
  // not followed here: such an include is named as one that cannot be
  // looked at.
  if (value.rfind("%(", 0) == 0) return value;
  if (value.front() == '~') {
    const size_t slash = value.find('/');
    const std::string rest = slash == std::string::npos ? std::string() : value.substr(slash + 1);
    if (slash == 1 || value == "~") {
      if (home.empty()) return std::nullopt;
      return JoinPath(home, rest);
    }
    // "~user/...": that user's home, as git finds it.
    const std::string user = value.substr(1, slash == std::string::npos ? slash : slash - 1);
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::string buffer(16384, '\0');
    if (getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr || found->pw_dir == nullptr) {
      return std::nullopt;  // git refuses an include it cannot expand: no wait
    }
    return JoinPath(found->pw_dir, rest);
  }
  return Against(from, value);
}

bool IsIncludeKey(std::string_view key) {
  if (key == "include.path") return true;
  static constexpr std::string_view kIf = "includeif.";
  static constexpr std::string_view kPath = ".path";
  return key.size() > kIf.size() + kPath.size() && key.substr(0, kIf.size()) == kIf &&
         key.substr(key.size() - kPath.size()) == kPath;
}

// The null device ("/dev/null", by any name): the usual way to leave a
// scope's configuration out (GIT_CONFIG_GLOBAL=/dev/null), which git reads
// as an empty file without waiting.
bool IsNullDevice(const struct stat& st) {
  struct stat null {};
  return S_ISCHR(st.st_mode) && stat("/dev/null", &null) == 0 && S_ISCHR(null.st_mode) &&
         st.st_rdev == null.st_rdev;
}

// The most configuration files looked at for one question: a file that
// includes itself, or a thousand others that do, is looked at once each.
constexpr size_t kIncludedFilesLooked = 64;

std::optional<std::string> FirstIrregular(const std::string& file, const std::string& home,
                                          int depth, std::vector<std::string>* seen) {
  // A value "%(prefix)/..." is not followed (IncludeTarget).
  if (file.empty() || file.front() == '%') return file;
  // git resolves /proc/self/... in its own process, in the repository's
  // folder, not in this one: such a file (by any spelling or link) cannot be
  // looked at from here.
  if (EntersProc(file)) return file;
  if (std::find(seen->begin(), seen->end(), file) != seen->end()) return std::nullopt;
  // git follows every include: past the budget, the rest is not known to
  // be safe, and the file is named as one not looked at.
  if (seen->size() >= kIncludedFilesLooked) return file;
  seen->push_back(file);
  struct stat st {};
  if (stat(file.c_str(), &st) != 0) return std::nullopt;  // none there: git reads nothing
  if (IsNullDevice(st)) return std::nullopt;              // "/dev/null": read as empty, at once
  if (!S_ISREG(st.st_mode)) return file;
  if (depth >= 10) return std::nullopt;
  // git reads a file of any size, and may read one this reading refuses:
  // either is named rather than passed.
  const Result<std::string> text = ReadFileUpTo(file, kConfigFileBudget);
  if (!text.ok()) return file;
  const Result<std::vector<ConfigSection>> sections = ParseConfigText(*text);
  if (!sections.ok()) return file;
  for (const ConfigSection& section : *sections) {
    for (const ConfigVariable& variable : section.variables) {
      if (!IsIncludeKey(variable.key) || !variable.value) continue;
      const std::optional<std::string> target =
          IncludeTarget(*variable.value, ParentFolder(file), home);
      if (!target) continue;
      if (std::optional<std::string> bad = FirstIrregular(*target, home, depth + 1, seen)) {
        return bad;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> RepositoryConfigFiles(const std::string& dot_git) {
  std::vector<std::string> files;
  // A ".git" that is a link into /proc leads where git, not this process,
  // resolves it: named (FirstIrregular names every such file).
  if (EntersProc(dot_git)) return {dot_git};
  struct stat st {};
  if (stat(dot_git.c_str(), &st) != 0) return files;
  std::string git_dir = dot_git;
  if (S_ISREG(st.st_mode)) {
    const std::optional<std::string> text = PointerText(dot_git);
    static constexpr std::string_view kGitdir = "gitdir: ";
    // One too large to read here (git reads it whole, line ends and all)
    // is listed itself: a text that is no configuration is named.
    if (!text) return {dot_git};
    if (text->rfind(kGitdir, 0) != 0) return files;
    git_dir = Against(ParentFolder(dot_git), text->substr(kGitdir.size()));
  } else if (!S_ISDIR(st.st_mode)) {
    files.push_back(dot_git);
    return files;
  }
  // git opens HEAD to tell a git folder (a link it only reads): one that is
  // neither a regular file nor a link is named.
  const std::string head = JoinPath(git_dir, "HEAD");
  struct stat hst {};
  if (lstat(head.c_str(), &hst) == 0 && !S_ISREG(hst.st_mode) && !S_ISLNK(hst.st_mode)) {
    files.push_back(head);
  }
  files.push_back(JoinPath(git_dir, "config"));
  // Read where extensions.worktreeConfig is set; looked at wherever it is.
  files.push_back(JoinPath(git_dir, "config.worktree"));
  const std::string commondir = JoinPath(git_dir, "commondir");
  struct stat cst {};
  if (stat(commondir.c_str(), &cst) == 0) {
    // One that is no regular file, or too large to read here, is named.
    const std::optional<std::string> common =
        S_ISREG(cst.st_mode) ? PointerText(commondir) : std::nullopt;
    files.push_back(common ? JoinPath(Against(git_dir, *common), "config") : commondir);
  }
  return files;
}

std::optional<std::string> FirstIrregularConfigFile(const std::vector<std::string>& files,
                                                    const std::string& home) {
  std::vector<std::string> seen;
  for (const std::string& file : files) {
    if (std::optional<std::string> bad = FirstIrregular(file, home, 0, &seen)) return bad;
  }
  return std::nullopt;
}

}  // namespace quillon::git
