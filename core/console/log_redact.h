// Masking secrets in log lines before they leave the server. The log holds
// whatever the server and the programs it ran printed: git's error texts
// quote remote URLs with their credentials, and a token pasted into a
// command shows up verbatim.
//
// Safety contract: any byte sequence is accepted and the result is never
// longer than the input plus a few bytes per masked secret. Only ASCII
// patterns are matched, so UTF-8 text around them is left intact.
#ifndef QUILLON_CORE_CONSOLE_LOG_REDACT_H_
#define QUILLON_CORE_CONSOLE_LOG_REDACT_H_

#include <string>
#include <string_view>

namespace quillon::console {

// `line` with
// - the user information of every URL ("scheme://USER:PASS@host") replaced
//   by "***" ("https://***@host"), and
// - every GitHub token (ghp_, gho_, ghu_, ghs_, ghr_ followed by at least 20
//   letters or digits; github_pat_ followed by at least 20 letters, digits
//   or underscores) replaced by its prefix and "***" ("ghp_***").
std::string RedactLogLine(std::string_view line);

}  // namespace quillon::console

#endif  // QUILLON_CORE_CONSOLE_LOG_REDACT_H_
