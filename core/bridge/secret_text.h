// Error texts of the messaging client reach replies and the log. They may
// quote what the client was given (a token, the signing key), whole or in
// part ("bearer=tok_d7e1f6b6" of a longer token), so every text that leaves
// the bridge passes through RedactSecrets first.
#ifndef QUILLON_CORE_BRIDGE_SECRET_TEXT_H_
#define QUILLON_CORE_BRIDGE_SECRET_TEXT_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::bridge {

inline constexpr std::string_view kRedacted = "[redacted]";

// The shortest piece of a secret that is blanked on its own: any run of
// this many characters (bytes) or more that also occurs in a secret.
inline constexpr std::size_t kSecretRunMin = 8;

// `text` with every run of kSecretRunMin or more characters of a secret
// replaced by kRedacted (touching or overlapping runs become one). A
// secret shorter than kSecretRunMin is replaced only whole, and one shorter
// than 4 characters is ignored (it would blank ordinary words).
std::string RedactSecrets(std::string_view text, const std::vector<std::string>& secrets);

}  // namespace quillon::bridge

#endif  // QUILLON_CORE_BRIDGE_SECRET_TEXT_H_
