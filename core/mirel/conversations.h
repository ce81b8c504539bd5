// Which conversations of the host's store belong to the bridge,
// and the newest-first order the panel lists them in.
//
// Safety contract: pure functions over text. (Which conversations are one
// account's is the bridge's to say: bridge::IsAccountConversation.)
#ifndef QUILLON_CORE_MIREL_CONVERSATIONS_H_
#define QUILLON_CORE_MIREL_CONVERSATIONS_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::mirel {

inline constexpr std::string_view kBridgePrefix = "mirel_";

// True for an id the bridge writes ("mirel_" and anything after it).
bool IsBridgeConversation(std::string_view id);

// The longest conversation id a batch delete passes on (bytes).
inline constexpr std::size_t kMaxConversationIdBytes = 512;

// True for an id of the form the bridge writes, which is all a batch delete
// hands to the store: "mirel_" and at least one more character, at most
// kMaxConversationIdBytes in all, with no path separator ('/', '\\'), no
// "..", and no control character.
bool IsBridgeConversationId(std::string_view id);

// Positions of `keys` ordered largest key first (byte order of UTF-8, which
// is code-point order); equal keys keep their order.
std::vector<std::size_t> NewestFirstOrder(const std::vector<std::string>& keys);

}  // namespace quillon::mirel

#endif  // QUILLON_CORE_MIREL_CONVERSATIONS_H_
