#include "core/git/git_remote.h"

#include "core/base/path_contain.h"
#include "core/base/strings.h"

namespace quillon::git {

std::vector<RemoteEntry> ParseRemoteList(std::string_view output) {
  std::vector<RemoteEntry> remotes;
  for (const std::string_view line : text::SplitOn(text::StripCSpace(output), '\n')) {
    const size_t tab = line.find('\t');
    if (line.empty() || tab == std::string_view::npos) continue;
    const std::string_view url_piece = line.substr(tab + 1);
    if (url_piece.find('\t') != std::string_view::npos) continue;
    RemoteEntry entry;
    entry.name = std::string(text::StripCSpace(line.substr(0, tab)));
    entry.url = std::string(url_piece.substr(0, url_piece.find(' ')));
    remotes.push_back(std::move(entry));
  }
  return remotes;
}

std::vector<std::string> RemoteUrlSettingsArgs() {
  return {"config", "-z", "--get-regexp", "^remote\\..*\\.(url|pushurl)$"};
}

std::vector<RemoteUrlSetting> ParseRemoteUrlSettings(std::string_view output) {
  constexpr std::string_view kSection = "remote.";
  std::vector<RemoteUrlSetting> settings;
  size_t pos = 0;
  while (pos < output.size()) {
    size_t end = output.find('\0', pos);
    if (end == std::string_view::npos) end = output.size();
    const std::string_view record = output.substr(pos, end - pos);
    pos = end + 1;
    const size_t feed = record.find('\n');
    if (feed == std::string_view::npos) continue;
    const std::string_view key = record.substr(0, feed);
    const size_t dot = key.rfind('.');
    if (key.substr(0, kSection.size()) != kSection || dot == std::string_view::npos ||
        dot <= kSection.size()) {
      continue;
    }
    const std::string_view variable = key.substr(dot + 1);
    if (variable != "url" && variable != "pushurl") continue;
    RemoteUrlSetting setting;
    setting.remote = std::string(key.substr(kSection.size(), dot - kSection.size()));
    setting.push = variable == "pushurl";
    setting.url = std::string(record.substr(feed + 1));
    settings.push_back(std::move(setting));
  }
  return settings;
}

}  // namespace quillon::git
