#include "core/run/port_retry.h"

#include <algorithm>

#include "core/proc/port_occupants.h"

namespace quillon::run {

bool MentionsPortConflict(std::string_view lowered_output) {
  static const char* const kPhrases[] = {
      "eaddrinuse",
      "address already in use",
      "port is already in use",
      "only one usage of each socket address",
      "errno 98",
      "errno 10048",
      "error: listen econnrefused",
      "bind: address already in use",
  };
  return std::any_of(std::begin(kPhrases), std::end(kPhrases), [&](const char* phrase) {
    return lowered_output.find(phrase) != std::string_view::npos;
  });
}

std::string RetryKey(std::string_view proc_id, std::vector<long long> ports) {
  std::sort(ports.begin(), ports.end());
  std::string key(proc_id);
  key += ':';
  for (size_t i = 0; i < ports.size(); ++i) {
    if (i > 0) key += ',';
    key += std::to_string(ports[i]);
  }
  return key;
}

std::optional<size_t> ChooseRetryPort(const std::vector<std::string>& port_texts,
                                      std::string_view output) {
  if (port_texts.empty()) return std::nullopt;
  // Whole numbers only: a conflict on 8080 must not free port 80.
  for (size_t i = 0; i < port_texts.size(); ++i) {
    if (proc::CommandMentionsPort(output, port_texts[i])) return i;
  }
  return 0;
}

}  // namespace quillon::run
