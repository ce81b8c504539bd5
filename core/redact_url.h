// Keeping credentials that a URL carries out of replies and logs: git
// prints remote URLs in its messages, user name and token included when the
// remote was configured that way.
#ifndef QUILLON_CORE_REDACT_URL_H_
#define QUILLON_CORE_REDACT_URL_H_

#include <string>
#include <string_view>

namespace quillon {

inline constexpr char kRedactedUserInfo[] = "***";

// Every "scheme://user:secret@host" in `text` becomes "scheme://***@host";
// everything else is copied unchanged.
std::string RedactUrlUserInfo(std::string_view text);

}  // namespace quillon

#endif  // QUILLON_CORE_REDACT_URL_H_
