// The rules of the package build: where the version comes from, which mode
// builds, which names are walked, kept as source or compiled, how a file
// path becomes a module name, and the lines the build prints. Pure
// functions over text, so every rule is pinned by a table.
#ifndef QUILLON_CORE_PACK_WHEEL_RULES_H_
#define QUILLON_CORE_PACK_WHEEL_RULES_H_

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillon::pack {

// The first `version = "..."` assignment that starts a line (either quote
// kind on either side, white space, line ends included, around "="), or
// nullopt when there is none.
std::optional<std::string> FindVersion(std::string_view toml);

// Compiled mode only for the exact text "1" (an unset variable is "0").
bool CompiledMode(const char* env_value);

// Shell-style wildcard match of the whole `name`: * any run (separators
// included), ? one character, [set] and [!set]. On Windows both sides are
// lower-cased and "/" in them becomes "\".
bool WildcardMatch(std::string_view name, std::string_view pattern, bool windows);

struct Selection {
  std::set<std::string> exclude_dirs;
  std::vector<std::string> exclude_files;        // wildcard patterns
  std::set<std::string> keep_as_py;              // file names or relative paths
  std::vector<std::string> keep_as_py_patterns;  // wildcard patterns with "/"
  bool windows = false;
};

// The selection the package build uses.
Selection DefaultSelection(bool windows);

bool ShouldExcludeDir(const Selection& s, std::string_view name);
bool ShouldExcludeFile(const Selection& s, std::string_view name);
bool ShouldKeepAsPy(const Selection& s, std::string_view rel_path);

// "routes/git.py" -> "routes.git" (the last suffix dropped, separators made dots).
std::string ModuleName(std::string_view rel_path, bool windows);

// "pkg" + "." + "mod", or "mod" alone for an empty package.
std::string FullModuleName(std::string_view package, std::string_view module);

// [("routes", ["git.py", ...])] for the compiled dotted names, packages in
// the order of first use; a name without a dot adds nothing.
using PackageFiles = std::vector<std::pair<std::string, std::vector<std::string>>>;
PackageFiles ExcludedPackageSources(const std::vector<std::string>& names);

// The printed lines of one compiled-mode build.
std::string ProgressText(size_t position, size_t total,
                         std::string_view module);  // ends with one space
std::string FailedText(std::string_view message);   // message cut to 200 code points
std::string SummaryText(size_t compiled,
                        const std::vector<std::string>& failed);  // starts with "\n"

// The folder ccache hashes paths relative to for a build below `root`:
// `root` itself, or, when its path holds a "$" (ccache expands "$NAME" in
// its settings and has no escape for one), the deepest folder above it
// whose path holds none; "" when only "/" would do (every system header
// would then be hashed by the checkout's depth). Paths below `root` are
// still made relative to the build folder, so checkouts share objects.
std::string CcacheBaseDir(std::string_view root);

}  // namespace quillon::pack

#endif  // QUILLON_CORE_PACK_WHEEL_RULES_H_
