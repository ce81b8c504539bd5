#include "core/console/config_budget.h"

#include "core/base/strings.h"

namespace quillon::console {

std::string ShownMemberName(std::string_view name) {
  constexpr size_t kShown = 40;
  if (name.size() <= kShown) return std::string(name);
  return std::string(text::Utf8PrefixBytes(name, kShown)) + "...";
}

Status CheckMemberBytes(std::string_view name, size_t bytes, size_t limit) {
  if (bytes <= limit) return Status::OK();
  return Status::InvalidArgument(ShownMemberName(name) + " is too large: at most " +
                                 std::to_string(limit) + " bytes as JSON");
}

Status CheckMemberDepth(std::string_view name, std::string_view json) {
  if (JsonNestingWithin(json, kConfigMemberDepth)) return Status::OK();
  return Status::InvalidArgument(ShownMemberName(name) + " is nested too deeply: at most " +
                                 std::to_string(kConfigMemberDepth) + " levels");
}

Status CheckConfigBytes(size_t bytes, size_t limit) {
  if (bytes <= limit) return Status::OK();
  return Status::InvalidArgument("The configuration would be " + std::to_string(bytes) +
                                 " bytes, over its limit of " + std::to_string(limit));
}

}  // namespace quillon::console
