// Path rules of the environment routes: the lexical comparison of two paths,
// the folder the routes work in, and a relative-path computation.
//
// Safety contract: nothing here follows a path out of the workspace. The
// effective base is the open project's folder only when its canonical form
// lies inside the canonical workspace, so an absolute or ".." project in the
// configuration cannot move the routes elsewhere. The comparisons never
// touch the file system; the base check only reads it.
#ifndef QUILLON_CORE_VENV_VENV_PATHS_H_
#define QUILLON_CORE_VENV_VENV_PATHS_H_

#include <string>
#include <string_view>

namespace quillon::venv {

// Lexical normalisation: repeated separators collapse, "." components go,
// ".." removes the component before it, a trailing separator is dropped.
// With `windows`, forward slashes become backslashes first. "" stays "".
std::string NormalizeLexically(std::string_view path, bool windows = false);

// Whether two paths name the same place by lexical rules (case folded on
// Windows). Either side empty: false.
bool PathsSame(std::string_view a, std::string_view b, bool windows = false);

// The folder creation, the list and activation work in: `workspace` joined
// with `project` when `project` is non-empty, names an existing folder and
// stays (canonically) inside the workspace; otherwise `workspace` as given.
// The joined path is returned as joined, not canonical.
std::string EffectiveBase(const std::string& workspace, const std::string& project);

// `path` relative to `base` by lexical rules ("." for the base itself);
// relative inputs are taken against the current folder first.
std::string RelativePath(std::string_view path, std::string_view base);

// The last component of `path` ("" when it ends in a separator).
std::string_view BaseName(std::string_view path);

// The folder part of `path` ("" when it has none), trailing separators of
// that part dropped unless it is the root.
std::string DirName(std::string_view path);

// True when the text ends with `suffix` (plain, case-sensitive).
bool EndsWith(std::string_view text, std::string_view suffix);

}  // namespace quillon::venv

#endif  // QUILLON_CORE_VENV_VENV_PATHS_H_
