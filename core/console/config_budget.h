// The host configuration's budget, as the configuration update applies it
// to what it is posted: the whole configuration as stored, and each member
// (its name and value as compact JSON text, "name":value). The host that
// stores the file may name its own limits (utils.CONFIG_BYTES_LIMIT and
// CONFIG_MEMBER_BYTES_LIMIT); these hold where it names none.
//
// Safety contract: pure text; nothing here reads the file system.
#ifndef QUILLON_CORE_CONSOLE_CONFIG_BUDGET_H_
#define QUILLON_CORE_CONSOLE_CONFIG_BUDGET_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "core/base/json_document.h"
#include "core/base/status.h"

namespace quillon::console {

inline constexpr size_t kConfigBytes = size_t{64} << 10;
inline constexpr size_t kConfigMemberBytes = size_t{8} << 10;
// The most arrays and objects one member's value may have open at once:
// the file holds it one level down, and the whole file then stays within
// the depth every reader of JSON here takes (kJsonDepthLimit).
inline constexpr size_t kConfigMemberDepth = kJsonDepthLimit - 1;

// A member's name as a message shows it: names are the poster's text, of
// any length, so at most 40 bytes of it (cut between characters), then
// "...".
std::string ShownMemberName(std::string_view name);

// InvalidArgument "<name> is too large: at most <limit> bytes as JSON"
// when `bytes` is over `limit`.
Status CheckMemberBytes(std::string_view name, size_t bytes, size_t limit);

// InvalidArgument "<name> is nested too deeply: at most <kConfigMemberDepth>
// levels" when the value's compact JSON text `json` opens more arrays and
// objects at once than that.
Status CheckMemberDepth(std::string_view name, std::string_view json);

// InvalidArgument "The configuration would be <bytes> bytes, over its
// limit of <limit>" when `bytes` is over `limit`.
Status CheckConfigBytes(size_t bytes, size_t limit);

}  // namespace quillon::console

#endif  // QUILLON_CORE_CONSOLE_CONFIG_BUDGET_H_
