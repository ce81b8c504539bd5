#include "core/git/credential_sweep.h"

#include <errno.h>
#include <sys/stat.h>

#include "core/base/file_io.h"
#include "core/base/path_contain.h"
#include "core/base/strings.h"

namespace quillon::git {

std::vector<std::string> StaleRuleKeys(std::string_view listing, std::string_view marker) {
  std::vector<std::string> keys;
  for (const std::string_view piece : text::SplitOn(text::StripCSpace(listing), '\n')) {
    const std::string_view line = text::StripCSpace(piece);
    size_t key_end = 0;
    while (key_end < line.size() && !text::IsCSpace(line[key_end])) ++key_end;
    if (key_end == 0 || key_end == line.size()) continue;  // blank, or a key without a value
    const std::string_view key = line.substr(0, key_end);
    if (key.find(marker) != std::string_view::npos) keys.emplace_back(key);
  }
  return keys;
}

std::string DropLinesWith(std::string_view text, std::string_view marker, int* removed,
                          std::vector<std::string>* dropped) {
  std::string kept;
  *removed = 0;
  while (!text.empty()) {
    size_t end = text.find_first_of("\r\n");
    if (end == std::string_view::npos) {
      end = text.size();
    } else if (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') {
      end += 2;
    } else {
      end += 1;
    }
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end);
    if (line.find(marker) != std::string_view::npos) {
      ++*removed;
      if (dropped) dropped->emplace_back(line.substr(0, line.find_first_of("\r\n")));
    } else {
      kept.append(line);
    }
  }
  return kept;
}

CredentialFileSweep SweepCredentialFile(const std::string& path, std::string_view marker) {
  CredentialFileSweep sweep;
  const Result<std::string> read = ReadFile(path);
  if (!read.ok()) {
    if (read.status().code() != StatusCode::kNotFound)
      sweep.status = read.status();  // no store: nothing to sweep
    return sweep;
  }
  const std::string& text = *read;
  int removed = 0;
  std::vector<std::string> dropped;
  const std::string kept = DropLinesWith(text, marker, &removed, &dropped);
  if (removed == 0) return sweep;
  // A linked store (dotfile managers do that) is rewritten where it lives,
  // keeping the link.
  // The store holds passwords: whatever its mode was, only its owner may
  // read what is left of it.
  const std::string real = RealPath(path);
  sweep.status = ReplaceFileAtomically(real, kept, S_IRUSR | S_IWUSR);
  if (sweep.status.ok()) {
    sweep.removed = removed;
    sweep.dropped = std::move(dropped);
  }
  return sweep;
}

}  // namespace quillon::git
