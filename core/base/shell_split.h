// Splitting a git command fragment ("log --format=\"%H\" -- 'a b'") into
// argument words by POSIX shell quoting rules, so git can be started from an
// argument vector instead of through a shell.
#ifndef QUILLON_CORE_BASE_SHELL_SPLIT_H_
#define QUILLON_CORE_BASE_SHELL_SPLIT_H_

#include <string>
#include <string_view>
#include <vector>

#include "core/base/status.h"

namespace quillon {

// Blanks, tabs and newlines separate words. Single quotes keep everything
// literally; inside double quotes a backslash escapes only $ ` " \ and a
// newline; outside quotes a backslash escapes any character. Quotes and
// escapes are removed; nothing is expanded and '#' starts no comment.
// An unclosed quote or a trailing backslash is an error.
Status SplitShellWords(std::string_view text, std::vector<std::string>* words);

// The inverse for one word: single-quoted unless it is plainly safe.
std::string ShellQuote(std::string_view word);

}  // namespace quillon

#endif  // QUILLON_CORE_BASE_SHELL_SPLIT_H_
