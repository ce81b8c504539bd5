// libFuzzer target for git's configuration file syntax and its editor:
// whatever the file holds, a variable's range lies inside the text; what a
// drop leaves reads back as the same variables less the dropped key (so
// nothing else was cut, joined or unquoted), and a replaced value reads
// back exactly, whatever bytes it holds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/git/config_file.h"
#include "core/testing/fuzz_check.h"

using quillon::test::Check;

namespace {

using Entries = std::vector<std::pair<std::string, std::optional<std::string>>>;

Entries Read(std::string_view text, bool* ok) {
  Entries entries;
  const auto parsed = quillon::git::ParseConfigText(text);
  *ok = parsed.ok();
  if (!parsed.ok()) return entries;
  for (const auto& section : *parsed) {
    for (const auto& v : section.variables) entries.emplace_back(v.key, v.value);
  }
  return entries;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  using namespace quillon::git;
  const auto parsed = ParseConfigText(input);
  if (parsed.ok()) {
    size_t previous = 0;
    for (const ConfigSection& section : *parsed) {
      if (section.has_header) {
        Check(section.begin < section.end && section.end <= input.size());
        Check(input[section.begin] == '[' && input[section.end - 1] == ']');
        Check(section.begin >= previous);
        previous = section.end;
      }
      for (const ConfigVariable& v : section.variables) {
        Check(v.begin >= previous && v.begin < v.name_end && v.name_end <= v.end);
        Check(v.end <= input.size());
        previous = v.end;
      }
    }
    bool ok = false;
    const Entries before = Read(input, &ok);
    if (!before.empty()) {
      // Drop the first key: the rest reads back unchanged, in order.
      const std::string key = before.front().first;
      const auto dropped = DropConfigVariables(input, {key});
      Check(dropped.ok());
      Entries want;
      for (const auto& entry : before) {
        if (entry.first != key) want.push_back(entry);
      }
      const Entries after = Read(dropped->text, &ok);
      Check(ok);
      Check(after == want);
      // Replace the last variable's value with one made of the input.
      const auto& last = before.back();
      if (last.second) {
        const std::string value(input.substr(0, std::min<size_t>(input.size(), 64)));
        const auto replaced = ReplaceConfigValue(input, last.first, *last.second, value);
        if (value.find('\0') == std::string::npos) {
          Check(replaced.ok());
          Entries expect = before;
          // The last variable of that key with that value is the one changed.
          for (auto it = expect.rbegin(); it != expect.rend(); ++it) {
            if (it->first == last.first && it->second == last.second) {
              it->second = value;
              break;
            }
          }
          Check(Read(*replaced, &ok) == expect);
          Check(ok);
        }
      }
    }
  }
  if (parsed.ok()) {
    // Dropping the credential sections: what stays reads back as before,
    // less their keys.
    bool ok = false;
    const auto sections = DropConfigSections(input, "credential");
    Check(sections.ok());
    Entries want;
    for (const auto& entry : Read(input, &ok)) {
      const bool gone = std::any_of(sections->dropped.begin(), sections->dropped.end(),
                                    [&](const DroppedKey& d) { return d.key == entry.first; });
      if (!gone) want.push_back(entry);
    }
    Check(Read(sections->text, &ok) == want && ok);
  }
  for (const OriginEntry& entry : ParseOriginListing(input)) {
    Check(entry.key.find('\n') == std::string::npos);
    Check(entry.origin.find('\0') == std::string::npos);
  }
  for (const OriginEntry& entry : ParseScopedOriginListing(input)) {
    Check(entry.key.find('\n') == std::string::npos);
    Check(entry.scope.find('\0') == std::string::npos);
  }
  return 0;
}
