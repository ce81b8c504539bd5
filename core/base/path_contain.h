// Canonical paths and workspace containment. Every route that takes a folder
// or file from a request confines it with these, so a request can never
// reach outside the user's workspace (or a repository) by "..", an absolute
// path, a symbolic link or a sibling folder that shares a name prefix.
//
// Safety contract: resolution is iterative and follows at most 40 links in
// one path (as the kernel does), so no chain or loop of links, however
// long, can exhaust the stack or the time of a request; a path that needs
// more resolves to nothing: RealPath gives empty text (which IsWithin
// places nowhere and every system call refuses), ResolvePath nullopt and
// ConfinedJoin false.
#ifndef QUILLON_CORE_BASE_PATH_CONTAIN_H_
#define QUILLON_CORE_BASE_PATH_CONTAIN_H_

#include <optional>
#include <string>
#include <string_view>

namespace quillon {

// The absolute, canonical form of `path`: "." and ".." resolved and symbolic
// links followed as far as the path exists; the rest is kept as written.
// A relative path is taken against the process's current folder. Empty
// when resolving needs more than 40 links (a loop, a long chain), or when a
// folder on the way cannot be opened for want of a descriptor or memory.
std::string RealPath(std::string_view path);

// RealPath, or nullopt where RealPath is empty.
std::optional<std::string> ResolvePath(std::string_view path);

// Joins like a POSIX path join: an absolute `rel` replaces `base`.
std::string JoinPath(std::string_view base, std::string_view rel);

// The folder that holds `path` as written: its text before the last '/'
// ("/" for "/name", "." for a name without one). Nothing is resolved.
std::string ParentFolder(std::string_view path);

// True when `path` resolves to the root folder "/" (also through a link):
// a workspace there would hold every path of the machine.
bool IsRootFolder(std::string_view path);

// True when `path` is `root` or lies below it (a separator must follow the
// root's text). Both must already be canonical; false when either is empty.
bool IsWithin(std::string_view root, std::string_view path);

// Canonicalizes `base` joined with `rel` and returns true with the result in
// *out when it stays within the canonical `base`. False when either holds a
// NUL byte or needs more than 40 links to resolve.
bool ConfinedJoin(std::string_view base, std::string_view rel, std::string* out);

// ConfinedJoin for a `root` that is already canonical (RealPath's answer,
// kept by the caller): only `rel` is resolved, from the root's folder on,
// so the root is not looked up again component by component.
bool ConfinedJoinBelow(std::string_view root, std::string_view rel, std::string* out);

// True when ConfinedJoin(base, rel, ...) fails because resolving `base`,
// or `base` joined with `rel`, needs more than 40 links (so a refusal can
// say so rather than call the path outside).
bool NeedsTooManyLinks(std::string_view base, std::string_view rel);

}  // namespace quillon

#endif  // QUILLON_CORE_BASE_PATH_CONTAIN_H_
