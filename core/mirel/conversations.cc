#include "core/mirel/conversations.h"

#include <algorithm>
#include <numeric>

namespace quillon::mirel {

bool IsBridgeConversation(std::string_view id) { return id.starts_with(kBridgePrefix); }

bool IsBridgeConversationId(std::string_view id) {
  if (!IsBridgeConversation(id) || id.size() == kBridgePrefix.size() ||
      id.size() > kMaxConversationIdBytes) {
    return false;
  }
  if (id.find("..") != std::string_view::npos) return false;
  for (unsigned char c : id) {
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return false;
  }
  return true;
}

std::vector<std::size_t> NewestFirstOrder(const std::vector<std::string>& keys) {
  std::vector<std::size_t> order(keys.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return keys[a] > keys[b]; });
  return order;
}

}  // namespace quillon::mirel
