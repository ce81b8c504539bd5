// Safety contract: pure text work on bounded input; never throws for any
// input bytes and always terminates (one pass over the text per secret).
#include "core/bridge/secret_text.h"

#include <algorithm>
#include <unordered_set>

namespace quillon::bridge {
namespace {

// Marks in `hit` every byte of `text` that lies in a run of kSecretRunMin
// or more bytes occurring in `secret`: each window of kSecretRunMin bytes
// that is also a window of the secret is marked, so a longer run is
// covered by its overlapping windows.
void MarkRuns(std::string_view text, std::string_view secret, std::vector<bool>& hit) {
  std::unordered_set<std::string_view> windows;
  for (std::size_t i = 0; i + kSecretRunMin <= secret.size(); ++i)
    windows.insert(secret.substr(i, kSecretRunMin));
  for (std::size_t i = 0; i + kSecretRunMin <= text.size(); ++i) {
    if (windows.count(text.substr(i, kSecretRunMin)) == 0) continue;
    std::fill(hit.begin() + static_cast<std::ptrdiff_t>(i),
              hit.begin() + static_cast<std::ptrdiff_t>(i + kSecretRunMin), true);
  }
}

// Marks every whole occurrence of a short secret.
void MarkWhole(std::string_view text, std::string_view secret, std::vector<bool>& hit) {
  for (std::size_t at = text.find(secret); at != std::string_view::npos;
       at = text.find(secret, at + 1)) {
    std::fill(hit.begin() + static_cast<std::ptrdiff_t>(at),
              hit.begin() + static_cast<std::ptrdiff_t>(at + secret.size()), true);
  }
}

}  // namespace

std::string RedactSecrets(std::string_view text, const std::vector<std::string>& secrets) {
  std::vector<bool> hit(text.size(), false);
  for (const std::string& secret : secrets) {
    if (secret.size() < 4) continue;
    if (secret.size() < kSecretRunMin) {
      MarkWhole(text, secret, hit);
    } else {
      MarkRuns(text, secret, hit);
    }
  }
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (!hit[i]) {
      out += text[i++];
      continue;
    }
    out.append(kRedacted);
    while (i < text.size() && hit[i]) ++i;
  }
  return out;
}

}  // namespace quillon::bridge
