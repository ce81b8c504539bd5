#include "core/git/credential_sweep.h"

#include <errno.h>
#include <sys/stat.h>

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
    if (!is_digit && !is_letter && c != '-' && c != '_') return false;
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

// The text of a small pointer file, its trailing line ends and blanks
// dropped, as git drops them; nullopt when it cannot be read.
std::optional<std::string> PointerText(const std::string& path) {
  const Result<std::string> read = ReadFileUpTo(path, kPointerFileBytes);
  if (!read.ok()) return std::nullopt;
  std::string text = *read;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                           text.back() == '\t')) {
    text.pop_back();
  }
  return text;
}

// `path` against `base` unless absolute.
std::string Against(const std::string& base, const std::string& path) {
  return !path.empty() && path.front() == '/' ? path : JoinPath(base, path);
}

// Where an include's path leads, from the folder of the file naming it.
std::optional<std::string> IncludeTarget(const std::string& value, const std::string& from,
                                         const std::string& home) {
  if (value.empty()) return std::nullopt;
  if (value == "~" || value.rfind("~/", 0) == 0) {
    if (home.empty()) return std::nullopt;
    return JoinPath(home, value.size() > 2 ? value.substr(2) : std::string());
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

// The most configuration files looked at for one question: a file that
// includes itself, or a thousand others that do, is looked at once each.
constexpr size_t kIncludedFilesLooked = 64;

std::optional<std::string> FirstIrregular(const std::string& file, const std::string& home,
                                          int depth, std::vector<std::string>* seen) {
  // git resolves /proc/self/... in its own process, in the repository's
  // folder, not in this one: such a file cannot be looked at from here.
  if (file.rfind("/proc/", 0) == 0) return file;
  if (std::find(seen->begin(), seen->end(), file) != seen->end()) return std::nullopt;
  if (seen->size() >= kIncludedFilesLooked) return std::nullopt;
  seen->push_back(file);
  struct stat st {};
  if (stat(file.c_str(), &st) != 0) return std::nullopt;  // none there: git reads nothing
  if (!S_ISREG(st.st_mode)) return file;
  if (depth >= 10) return std::nullopt;
  const Result<std::string> text = ReadFileUpTo(file, kConfigFileBudget);
  if (!text.ok()) return std::nullopt;
  const Result<std::vector<ConfigSection>> sections = ParseConfigText(*text);
  if (!sections.ok()) return std::nullopt;  // git refuses it at once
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
  struct stat st {};
  if (stat(dot_git.c_str(), &st) != 0) return files;
  std::string git_dir = dot_git;
  if (S_ISREG(st.st_mode)) {
    const std::optional<std::string> text = PointerText(dot_git);
    static constexpr std::string_view kGitdir = "gitdir: ";
    if (!text || text->rfind(kGitdir, 0) != 0) return files;
    git_dir = Against(ParentFolder(dot_git), text->substr(kGitdir.size()));
  } else if (!S_ISDIR(st.st_mode)) {
    files.push_back(dot_git);
    return files;
  }
  files.push_back(JoinPath(git_dir, "config"));
  const std::string commondir = JoinPath(git_dir, "commondir");
  struct stat cst {};
  if (stat(commondir.c_str(), &cst) == 0) {
    if (!S_ISREG(cst.st_mode)) {
      files.push_back(commondir);
    } else if (const std::optional<std::string> common = PointerText(commondir)) {
      files.push_back(JoinPath(Against(git_dir, *common), "config"));
    }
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
