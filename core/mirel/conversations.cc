#include "core/mirel/conversations.h"

#include <algorithm>
#include <numeric>

namespace quillon::mirel {

bool IsBridgeConversation(std::string_view id) { return id.starts_with(kBridgePrefix); }

std::string FriendArchiveId(std::string_view friend_id) {
  std::string id(kPrivatePrefix);
  id += friend_id;
  return id;
}

bool IsFriendConversation(std::string_view id, std::string_view friend_id) {
  const std::string archive = FriendArchiveId(friend_id);
  if (!id.starts_with(archive)) return false;
  return id.size() == archive.size() || id[archive.size()] == '_';
}

std::vector<std::size_t> NewestFirstOrder(const std::vector<std::string>& keys) {
  std::vector<std::size_t> order(keys.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] > keys[b]; });
  return order;
}

}  // namespace quillon::mirel
