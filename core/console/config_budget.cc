#include "core/console/config_budget.h"

namespace quillon::console {

std::string ShownMemberName(std::string_view name) {
  constexpr size_t kShown = 40;
  if (name.size() <= kShown) return std::string(name);
  size_t cut = kShown;
  // Back to the first byte of a character: never half of one.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut)) + "...";
}

Status CheckMemberBytes(std::string_view name, size_t bytes, size_t limit) {
  if (bytes <= limit) return Status::OK();
  return Status::InvalidArgument(ShownMemberName(name) + " is too large: at most " +
                                 std::to_string(limit) + " bytes as JSON");
}

Status CheckConfigBytes(size_t bytes, size_t limit) {
  if (bytes <= limit) return Status::OK();
  return Status::InvalidArgument("The configuration would be " + std::to_string(bytes) +
                                 " bytes, over its limit of " + std::to_string(limit));
}

}  // namespace quillon::console
