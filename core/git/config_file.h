// git's configuration file syntax, read the way git reads it and edited
// without git: the credential sweeps remove rules whose very names hold a
// token, and git can only be told which setting to remove on its command
// line, where every user of the machine can read it (/proc). So the file
// is parsed here (section headers "[section]", "[section "sub"]" with
// git's quoting and escapes and the older "[section.sub]", variables with
// or without a value, comments, quoted values, continuation lines, CR LF
// line ends; included files are never followed), exactly the variables
// named are dropped (with a section they leave empty), and the file is
// written back the way git writes one.
//
// Safety: a file git would refuse is refused too, never half-understood;
// the rewrite holds git's own lock file ("<file>.lock", made exclusively:
// a lock another git holds is a refusal, never a wait or a steal), never
// follows a symbolic link, keeps the file's mode and replaces it whole by
// a rename, so git and the user's editor never see half a file.
#ifndef QUILLON_CORE_GIT_CONFIG_FILE_H_
#define QUILLON_CORE_GIT_CONFIG_FILE_H_

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/status.h"

namespace quillon::git {

// One variable as git reads it.
struct ConfigVariable {
  // section[.subsection].name as git lists it: section and name in lower
  // case, a quoted subsection as written (its escapes undone), an older
  // dotted one in lower case.
  std::string key;
  std::optional<std::string> value;  // nullopt: written without "=" (true)
  size_t begin = 0;                  // where its name starts in the text
  size_t name_end = 0;               // just past its name
  size_t end = 0;  // just past its line end (continuation lines included), or the text's end
};

// One section header with the variables that follow it up to the next
// header. The variables before any header (git takes them, with keys
// without a section) come in a first block without a header.
struct ConfigSection {
  bool has_header = false;
  std::string name;  // the key's part before the variable name, as above
  size_t begin = 0;  // the "["
  size_t end = 0;    // just past the "]"
  std::vector<ConfigVariable> variables;
};

// `text` as git reads a configuration file; invalid argument "bad config
// line N" (counted as git counts) for text git refuses.
Result<std::vector<ConfigSection>> ParseConfigText(std::string_view text);

// `value` written as git reads it back: in double quotes, with git's
// escapes for '"', '\\', line feed, tab and backspace. Invalid argument for
// a NUL, which no configuration file can hold.
Result<std::string> QuoteConfigValue(std::string_view value);

// What DropConfigVariables removed: each key, in the order first met, with
// every value it had in the text, in order.
struct DroppedKey {
  std::string key;
  std::vector<std::optional<std::string>> values;
};

struct DroppedVariables {
  std::string text;  // the text without them
  std::vector<DroppedKey> dropped;
};

// `text` without every variable whose key is one of `keys`: its line goes
// (the header it shares a line with stays, with its line end), and so does
// the header of a section they leave without variables (comments stay);
// everything else stays byte for byte. Refused as ParseConfigText refuses.
Result<DroppedVariables> DropConfigVariables(std::string_view text,
                                             const std::vector<std::string>& keys);

// The same for the variables `drop` answers true for (a key and a value).
Result<DroppedVariables> DropConfigVariablesIf(
    std::string_view text, const std::function<bool(const ConfigVariable&)>& drop);

// `text` without the variables of every section named exactly `section`
// (lower case, no subsection: "credential" takes "[credential]" and
// "[Credential]", never "[credential \"https://host\"]"), as
// DropConfigVariables drops them.
Result<DroppedVariables> DropConfigSections(std::string_view text, std::string_view section);

// `text` with the value of the last variable `key` whose value is
// `old_value` replaced by `new_value` (quoted as QuoteConfigValue quotes),
// on its own line as before. Not found when no such variable is there.
Result<std::string> ReplaceConfigValue(std::string_view text, std::string_view key,
                                       std::string_view old_value, std::string_view new_value);

// One entry of `git config -z --show-origin --get-regexp` output.
struct OriginEntry {
  std::string scope;   // with --show-scope: "local", "global", "system", ...; else ""
  std::string origin;  // "file:<path>", "command line:", ...
  std::string key;
  std::optional<std::string> value;
};

// The entries of that output, in order; a record cut short ends it.
std::vector<OriginEntry> ParseOriginListing(std::string_view output);

// The entries of `git config -z --show-scope --show-origin --get-regexp`
// output (the scope comes first), in order; a record cut short ends it.
std::vector<OriginEntry> ParseScopedOriginListing(std::string_view output);

// The file an origin names ("file:<path>"), or "" for another kind.
std::string OriginFile(std::string_view origin);

// The largest configuration file edited; a larger one is refused.
inline constexpr size_t kConfigFileBudget = 4 << 20;

// How an edit answers the file's content: the new content, nullopt to
// leave the file as it is, or an error that leaves it so too.
using ConfigEdit = std::function<Result<std::optional<std::string>>(std::string_view)>;

// Rewrites the configuration file at `path` as git does: it takes
// "<path>.lock" (made exclusively; one that exists means another git is
// writing, a conflict), reads the file, writes what `edit` answers into the
// lock file with the file's own mode, and renames it over the file; the
// lock is removed whatever happens. Not found when there is no file;
// invalid argument for a symbolic link or anything but a regular file, and
// for a file past kConfigFileBudget.
Status EditConfigFile(const std::string& path, const ConfigEdit& edit);

// Whether EditConfigFile may follow a symbolic link at `path`.
enum class ConfigLink {
  kRefuse,  // a link is refused (a file inside a repository: it may point anywhere)
  kFollow,  // the file the link leads to is edited, and the link stays, as git
            // edits the user's own global file (dotfile managers link it)
};
Status EditConfigFile(const std::string& path, const ConfigEdit& edit, ConfigLink link);

// Called with the file's content and the new one once the new content is
// whole in the lock file, before it replaces the file: its failure leaves
// the file as it was and is the answer. Where a removal is kept, so nothing
// is kept for a write that failed (a full disk, a file size limit); only
// the rename that follows may still fail, which the caller then sees.
using BeforeReplace = std::function<Status(std::string_view before, std::string_view after)>;
Status EditConfigFile(const std::string& path, const ConfigEdit& edit, ConfigLink link,
                      const BeforeReplace& before_replace);

}  // namespace quillon::git

#endif  // QUILLON_CORE_GIT_CONFIG_FILE_H_
