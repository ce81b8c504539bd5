#include "core/git/url_rewrites.h"

#include <algorithm>

#include "core/base/strings.h"
#include "core/git/url_credentials.h"

namespace quillon::git {
namespace {

// Splits "<section>.<middle>.<variable>" (the key as git lists it: section
// and variable in lower case, the middle as written).
bool SplitKey(std::string_view key, std::string_view section, std::string_view* middle,
              std::string_view* variable) {
  if (key.size() <= section.size() + 1 || key.substr(0, section.size()) != section ||
      key[section.size()] != '.') {
    return false;
  }
  const size_t dot = key.rfind('.');
  if (dot <= section.size() + 1) return false;
  *middle = key.substr(section.size() + 1, dot - section.size() - 1);
  *variable = key.substr(dot + 1);
  return true;
}

bool IsConfiguredRemote(const RemoteSettings& settings, std::string_view name) {
  return std::any_of(settings.urls.begin(), settings.urls.end(),
                     [&](const RemoteUrlSetting& s) { return s.remote == name; });
}

}  // namespace

Args RemoteSettingsArgs() {
  return {"config", "-z", "--get-regexp",
          "^(remote\\..*\\.(url|pushurl)|url\\..*\\.(insteadof|pushinsteadof)|"
          "branch\\..*\\.(remote|pushremote)|remote\\.pushdefault)$"};
}

RemoteSettings ParseRemoteSettings(std::string_view output) {
  RemoteSettings settings;
  size_t pos = 0;
  while (pos < output.size()) {
    size_t end = output.find('\0', pos);
    if (end == std::string_view::npos) end = output.size();
    const std::string_view record = output.substr(pos, end - pos);
    pos = end + 1;
    // A key listed without a value ("[url "x"] insteadOf") has no line feed.
    const size_t feed = record.find('\n');
    if (feed == std::string_view::npos) continue;
    const std::string_view key = record.substr(0, feed);
    const std::string value(record.substr(feed + 1));
    std::string_view middle;
    std::string_view variable;
    if (key == "remote.pushdefault") {
      settings.push_default = value;
    } else if (SplitKey(key, "remote", &middle, &variable) &&
               (variable == "url" || variable == "pushurl")) {
      settings.urls.push_back(RemoteUrlSetting{std::string(middle), variable == "pushurl", value});
    } else if (SplitKey(key, "url", &middle, &variable) &&
               (variable == "insteadof" || variable == "pushinsteadof")) {
      settings.rewrites.push_back(UrlRewrite{std::string(middle), value, variable != "insteadof"});
    } else if (SplitKey(key, "branch", &middle, &variable) &&
               (variable == "remote" || variable == "pushremote")) {
      settings.branch_remotes.push_back(
          RemoteSettings::BranchRemote{std::string(middle), variable == "pushremote", value});
    }
  }
  return settings;
}

std::string RewriteUrl(const std::vector<UrlRewrite>& rules, std::string_view url, bool push,
                       bool* matched) {
  // git keeps one entry per base, in the order the bases first appear, each
  // with its prefixes in order, and takes a later match only when longer.
  std::vector<std::string_view> bases;
  for (const UrlRewrite& rule : rules) {
    if (rule.push == push && std::find(bases.begin(), bases.end(), rule.base) == bases.end()) {
      bases.push_back(rule.base);
    }
  }
  const UrlRewrite* best = nullptr;
  for (const std::string_view base : bases) {
    for (const UrlRewrite& rule : rules) {
      if (rule.push != push || rule.base != base) continue;
      if (url.substr(0, rule.prefix.size()) != rule.prefix) continue;
      if (!best || best->prefix.size() < rule.prefix.size()) best = &rule;
    }
  }
  if (matched) *matched = best != nullptr;
  if (!best) return std::string(url);
  return best->base + std::string(url.substr(best->prefix.size()));
}

std::string DefaultRemote(const RemoteSettings& settings, std::string_view branch, bool push) {
  // The last value of a key is the one git uses.
  auto branch_setting = [&](bool push_remote) {
    std::string found;
    for (const RemoteSettings::BranchRemote& entry : settings.branch_remotes) {
      if (!branch.empty() && entry.branch == branch && entry.push == push_remote) {
        found = entry.remote;
      }
    }
    return found;
  };
  if (push) {
    if (std::string remote = branch_setting(true); !remote.empty()) return remote;
    if (!settings.push_default.empty()) return settings.push_default;
  }
  if (std::string remote = branch_setting(false); !remote.empty()) return remote;
  return "origin";
}

std::vector<std::string> RemoteTargets(const RemoteSettings& settings, std::string_view remote,
                                       bool push) {
  std::vector<std::string> urls;
  std::vector<std::string> push_urls;
  for (const RemoteUrlSetting& setting : settings.urls) {
    if (setting.remote == remote) (setting.push ? push_urls : urls).push_back(setting.url);
  }
  // A name git finds no URL for is taken as the URL itself.
  if (urls.empty() && push_urls.empty()) urls.emplace_back(remote);
  std::vector<std::string> targets;
  if (!push) {
    if (!urls.empty()) targets.push_back(RewriteUrl(settings.rewrites, urls.front(), false));
    return targets;
  }
  for (const std::string& url : push_urls) {
    targets.push_back(RewriteUrl(settings.rewrites, url, false));
  }
  if (!targets.empty()) return targets;
  // Only the URLs a pushInsteadOf rule matches are pushed to when any is.
  for (const std::string& url : urls) {
    bool matched = false;
    std::string rewritten = RewriteUrl(settings.rewrites, url, true, &matched);
    if (matched) targets.push_back(std::move(rewritten));
  }
  if (!targets.empty()) return targets;
  for (const std::string& url : urls) targets.push_back(RewriteUrl(settings.rewrites, url, false));
  return targets;
}

Result<ConnectPlan> PlanConnection(const RemoteSettings& settings, std::string_view remote,
                                   const std::optional<HttpCredential>& own, bool push) {
  // The texts git reads for the remote: its configured URLs, else the
  // operand itself; pushInsteadOf applies to the fetch URLs only.
  struct Read {
    std::string text;
    bool fetch_url;
  };
  std::vector<Read> reads;
  for (const RemoteUrlSetting& setting : settings.urls) {
    if (setting.remote == remote) reads.push_back(Read{setting.url, !setting.push});
  }
  if (!IsConfiguredRemote(settings, remote)) reads.push_back(Read{std::string(remote), true});

  ConnectPlan plan;
  std::vector<UrlRewrite> added;
  auto map_clean = [&](const std::string& text, bool push_rule) -> Status {
    bool matched = false;
    const std::string reached = RewriteUrl(settings.rewrites, text, push_rule, &matched);
    if (push_rule && !matched) return Status::OK();
    if (!HasHttpSecret(reached)) {
      // A URL git reads no credential from may still be one it cannot use
      // and that carries a password onto its command line
      // ("http://alice:pa?ss@host/r.git").
      const Result<UrlForGit> usable = PrepareUrl(reached);
      return usable.ok() ? Status::OK() : usable.status();
    }
    Result<UrlForGit> prepared = PrepareUrl(reached);
    if (!prepared.ok()) return prepared.status();
    added.push_back(UrlRewrite{prepared->url, text, push_rule});
    return Status::OK();
  };
  // A URL git would reach with a password outside http and https (stored
  // in a remote, or written in by a rule) goes whole onto git's or ssh's
  // command line: refused, as such a URL in a request is.
  for (const Read& read : reads) {
    for (const bool push_rule : {false, true}) {
      if (push_rule && !read.fetch_url) continue;
      const std::string reached = RewriteUrl(settings.rewrites, read.text, push_rule);
      if (Status usable = CheckUrlForGit(reached); !usable.ok()) return usable;
    }
  }
  for (const Read& read : reads) {
    if (Status s = map_clean(read.text, false); !s.ok()) return s;
    if (read.fetch_url) {
      if (Status s = map_clean(read.text, true); !s.ok()) return s;
    }
  }
  // Settings given on the command line are read last: the added rules come
  // after the user's, and win unless one of theirs names the whole URL too.
  std::vector<UrlRewrite> all = settings.rewrites;
  all.insert(all.end(), added.begin(), added.end());
  for (const Read& read : reads) {
    for (const bool push_rule : {false, true}) {
      if (push_rule && !read.fetch_url) continue;
      bool matched = false;
      const std::string reached = RewriteUrl(all, read.text, push_rule, &matched);
      if ((!push_rule || matched) && HasHttpSecret(reached)) {
        return Status::Error(kRuleWritesCredentials + MaskRefusedUrl(read.text) +
                             ", and git would show them to every user of this machine: keep them "
                             "in a credential helper instead");
      }
    }
  }
  for (const UrlRewrite& rule : added) {
    plan.credentials.url_rules.push_back(ConfigEntry{
        "url." + rule.base + (rule.push ? ".pushInsteadOf" : ".insteadOf"), rule.prefix});
  }

  const std::vector<std::string> targets = RemoteTargets(settings, remote, push);
  if (!targets.empty()) plan.host = UrlHost(targets.front());
  // Each URL git connects to with a credential gets its own: the request's
  // (its URL is the one target), else the one its target carries.
  std::vector<HttpCredential> found;
  if (own) found.push_back(*own);
  for (const std::string& target : targets) {
    if (own || !HasHttpSecret(target)) continue;
    Result<UrlForGit> prepared = PrepareUrl(target);
    if (!prepared.ok()) return prepared.status();
    found.push_back(*prepared->credential);
  }
  Result<std::vector<HttpCredential>> kept = OneCredentialPerUrl(std::move(found));
  if (!kept.ok()) return kept.status();
  plan.credentials.credentials = std::move(*kept);
  return plan;
}

Result<std::vector<HttpCredential>> OneCredentialPerUrl(std::vector<HttpCredential> found) {
  auto same_origin = [](const HttpCredential& a, const HttpCredential& b) {
    return a.host == b.host && text::AsciiLower(a.origin.substr(0, a.origin.find("://"))) ==
                                   text::AsciiLower(b.origin.substr(0, b.origin.find("://")));
  };
  auto same_secret = [](const HttpCredential& a, const HttpCredential& b) {
    return a.username == b.username && a.password == b.password;
  };
  std::vector<HttpCredential> kept;
  for (HttpCredential& credential : found) {
    bool repeated = false;
    for (const HttpCredential& other : kept) {
      if (!same_origin(credential, other) || other.path != credential.path) continue;
      if (!same_secret(credential, other)) {
        return Status::InvalidArgument(
            "The remote's URLs carry two different credentials for one repository (" +
            credential.origin + "/" + credential.path +
            "): git would send the first to both; keep one of them in the remote");
      }
      repeated = true;
    }
    if (!repeated) kept.push_back(std::move(credential));
  }
  // Two accounts on one origin: git asks with the repository's path, and
  // each answers for its own.
  for (HttpCredential& credential : kept) {
    credential.path_scoped = std::any_of(kept.begin(), kept.end(), [&](const HttpCredential& o) {
      return same_origin(credential, o) && !same_secret(credential, o);
    });
  }
  return kept;
}

std::string UrlHost(std::string_view url) {
  if (const std::optional<GitUrl> parsed = ParseGitUrl(url)) return parsed->host;
  // An scp-like address: [user@]host:path, with no '/' before the ':'.
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos || url.substr(0, colon).find('/') != std::string_view::npos) {
    return std::string();
  }
  std::string_view host = url.substr(0, colon);
  if (const size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  return std::string(host);
}

}  // namespace quillon::git
