// Safety contract: pure text work on bounded input; never throws for any
// input bytes and always terminates (each replacement moves past itself).
#include "core/bridge/secret_text.h"

#include <algorithm>

namespace quillon::bridge {

std::string RedactSecrets(std::string_view text, std::vector<std::string> secrets) {
  std::erase_if(secrets, [](const std::string& s) { return s.size() < 4; });
  std::sort(secrets.begin(), secrets.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::string out(text);
  for (const std::string& secret : secrets) {
    std::string next;
    size_t from = 0;
    for (size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, from)) {
      next.append(out, from, at - from);
      next.append(kRedacted);
      from = at + secret.size();
    }
    next.append(out, from, std::string::npos);
    out = std::move(next);
  }
  return out;
}

}  // namespace quillon::bridge
