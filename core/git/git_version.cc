/*
 * Finds the git executable named by a colon-separated search list, runs it once with "--version"
 * under a time limit and an output budget, and reads the leading "git version MAJOR.MINOR[.PATCH]"
 * numbers. Each answer is cached under the file's path, device, inode, size and modification time,
 * so a rewritten or replaced executable is asked again. The cache is shared under one mutex and is
 * emptied whenever it reaches 64 entries. A failed or unreadable answer is never cached. TooOldGit
 * then turns a known version below the minimum into a refusal message.
 */
#include "core/git/git_version.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <tuple>

#include "core/proc/subprocess.h"

namespace quillon::git {
namespace {

// Reads a run of digits at *pos into *out (at most 9 of them).
bool ReadNumber(std::string_view text, size_t* pos, int* out) {
  // Stops after nine digits, so the parsed value stays below 1,000,000,000 and fits in an int.
  size_t end = *pos;
  while (end < text.size() && end - *pos < 9 && text[end] >= '0' && text[end] <= '9') ++end;
  // A tenth digit right after the nine read means the number is too long, not a shorter number:
  // "1234567890" fails instead of giving 123456789.
  if (end == *pos || (end < text.size() && text[end] >= '0' && text[end] <= '9')) return false;
  int value = 0;
  for (size_t i = *pos; i < end; ++i) value = value * 10 + (text[i] - '0');
  *out = value;
  *pos = end;
  return true;
}

// A file's identity: a replaced or edited file is asked again.
using FileKey = std::tuple<std::string, dev_t, ino_t, off_t, long long, long long>;

std::mutex g_versions_mutex;
std::map<FileKey, GitVersion>& Versions() {
  // Allocated with new and never deleted, so the map stays usable even during static destruction.
  static auto* versions = new std::map<FileKey, GitVersion>();
  return *versions;
}

// At most this many answers are kept.
constexpr size_t kKnownVersions = 64;

// Beyond any real answer of "git --version".
constexpr std::chrono::milliseconds kVersionTimeLimit{10000};

}  // namespace

std::optional<GitVersion> ParseGitVersion(std::string_view text) {
  constexpr std::string_view kPrefix = "git version ";
  // Text shorter than the prefix, including empty text, yields a shorter substring that cannot
  // match, so it is rejected.
  if (text.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  size_t pos = kPrefix.size();
  GitVersion version;
  if (!ReadNumber(text, &pos, &version.major)) return std::nullopt;
  if (pos >= text.size() || text[pos] != '.') return std::nullopt;
  ++pos;
  if (!ReadNumber(text, &pos, &version.minor)) return std::nullopt;
  // The patch is read only when the dot is followed by a digit: "2.45.rc0" keeps patch 0, and
  // "2.39.5.windows.1" stops after 5. Any trailing text is ignored.
  if (pos < text.size() && text[pos] == '.' && pos + 1 < text.size() && text[pos + 1] >= '0' &&
      text[pos + 1] <= '9') {
    ++pos;
    if (!ReadNumber(text, &pos, &version.patch)) return std::nullopt;
  }
  return version;
}

std::string VersionText(const GitVersion& version) {
  return std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
         std::to_string(version.patch);
}

std::string FindOnPath(std::string_view name, std::string_view path_list) {
  if (name.empty()) return std::string();
  // A name containing a slash is returned as given, without checking that it exists or is
  // executable.
  if (name.find('/') != std::string_view::npos) return std::string(name);
  size_t start = 0;
  // Using <= also tries the empty entry after a trailing ':' (or an empty list) as "."; for "/a:"
  // the loop tries "/a/git" and then "./git".
  while (start <= path_list.size()) {
    size_t end = path_list.find(':', start);
    if (end == std::string_view::npos) end = path_list.size();
    const std::string_view dir = path_list.substr(start, end - start);
    std::string candidate =
        (dir.empty() ? std::string(".") : std::string(dir)) + "/" + std::string(name);
    struct stat st {};
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  return std::string();
}

FoundGit FindGit(std::string_view path_list) {
  FoundGit found;
  found.path = FindOnPath("git", path_list);
  struct stat st {};
  // A path that can no longer be stat'ed is returned with no version and nothing is cached.
  if (found.path.empty() || stat(found.path.c_str(), &st) != 0) return found;
  // Nanosecond modification time is part of the key, so an in-place rewrite of the same size still
  // changes the key.
  const FileKey key{found.path, st.st_dev,         st.st_ino,
                    st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  {
    // The lock is released before git runs, so two callers can run it concurrently for one file;
    // both then store the same answer.
    const std::lock_guard<std::mutex> lock(g_versions_mutex);
    const auto known = Versions().find(key);
    if (known != Versions().end()) {
      found.version = known->second;
      return found;
    }
  }
  proc::ProcessSpec spec;
  spec.argv = {found.path, "--version"};
  spec.timeout = kVersionTimeLimit;
  spec.out_budget = proc::kVersionOutput;
  const proc::ProcessOutcome outcome = proc::RunProcess(spec);
  // A timeout, a signal or a nonzero exit leaves the version unset and uncached, so the next call
  // runs git again.
  if (outcome.kind != proc::ProcessOutcome::Kind::kExited || outcome.code != 0) return found;
  found.version = ParseGitVersion(outcome.out);
  if (found.version) {
    const std::lock_guard<std::mutex> lock(g_versions_mutex);
    // A budget: files come and go (a test's stand-ins); the answer for the
    // git in use is asked again at once.
    if (Versions().size() >= kKnownVersions) Versions().clear();
    Versions()[key] = *found.version;
  }
  return found;
}

std::optional<std::string> TooOldGit(const FoundGit& git) {
  // An unknown version is never refused.
  if (!git.version || !(*git.version < kOldestSupportedGit)) return std::nullopt;
  return "git " + VersionText(*git.version) + " (" + git.path + ") is too old: Quillon needs git " +
         std::to_string(kOldestSupportedGit.major) + "." +
         std::to_string(kOldestSupportedGit.minor) + " or later";
}

}  // namespace quillon::git
