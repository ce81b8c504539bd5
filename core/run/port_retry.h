// Deciding whether a program that just ended died of a port conflict, and
// which of its ports to free before starting it once more.
#ifndef QUILLON_CORE_RUN_PORT_RETRY_H_
#define QUILLON_CORE_RUN_PORT_RETRY_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::run {

// True when lower-cased program output holds one of the messages that
// runtimes print for a port that is already taken.
bool MentionsPortConflict(std::string_view lowered_output);

// "<proc_id>:<ports ascending, comma-separated>": one restart per key.
std::string RetryKey(std::string_view proc_id, std::vector<long long> ports);

// The index of the first port (in the given order) that the output names as
// a whole number; the first port when none is named; nothing when empty.
std::optional<size_t> ChooseRetryPort(const std::vector<std::string>& port_texts,
                                      std::string_view output);

}  // namespace quillon::run

#endif  // QUILLON_CORE_RUN_PORT_RETRY_H_
