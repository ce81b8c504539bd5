// The pieces of the global git credential helper's installation that are
// plain text work: the helper command git stores, and the removal of a
// repository's local [credential] section that would shadow the helper.
// Safety contract: the command quotes both paths, so a space or a shell
// character in a path can never split or extend the command git runs; the
// section removal only ever matches a section header at the start of a
// line, so a value or comment that merely ends in "[credential]" is kept.
#ifndef QUILLON_CORE_GITHUB_CREDENTIAL_HELPER_H_
#define QUILLON_CORE_GITHUB_CREDENTIAL_HELPER_H_

#include <string>
#include <string_view>

namespace quillon::github {

inline constexpr char kHelperFileName[] = "git-credential-quillon.py";

// "!" + interpreter + " " + target, each path with backslashes turned into
// forward slashes and quoted as one shell word where it needs quoting.
std::string HelperCommand(std::string_view interpreter, std::string_view target);

// `config` (with LF line ends) without every plain [credential] section
// whose lines are all indented and which is followed directly by the next
// section header or the end of the text.
std::string RemoveCredentialSections(std::string_view config);

}  // namespace quillon::github

#endif  // QUILLON_CORE_GITHUB_CREDENTIAL_HELPER_H_
