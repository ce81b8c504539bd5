// Error texts of the messaging client reach replies and the log. They may
// quote what the client was given (a token, the signing key), so every text
// that leaves the bridge passes through RedactSecrets first.
#ifndef QUILLON_CORE_BRIDGE_SECRET_TEXT_H_
#define QUILLON_CORE_BRIDGE_SECRET_TEXT_H_

#include <string>
#include <string_view>
#include <vector>

namespace quillon::bridge {

inline constexpr std::string_view kRedacted = "[redacted]";

// `text` with every occurrence of each secret replaced by kRedacted. Secrets
// shorter than 4 characters are ignored (they would blank ordinary words),
// longer secrets are replaced first so one that contains another goes whole.
std::string RedactSecrets(std::string_view text, std::vector<std::string> secrets);

}  // namespace quillon::bridge

#endif  // QUILLON_CORE_BRIDGE_SECRET_TEXT_H_
