// Reading an environment's installed distributions from its files.
//
// Safety contract: see installed_dists.h. Nothing is run and nothing is
// written; files open without blocking (a FIFO or device is never read) and
// are read only as regular files, within their budgets; every folder walk
// counts against kInstalledLooks.
#include "core/venv/installed_dists.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <set>
#include <unordered_set>

#include "core/base/decode.h"
#include "core/base/json_document.h"
#include "core/base/path_contain.h"
#include "core/base/strings.h"
#include "core/venv/venv_paths.h"

namespace quillon::venv {
namespace {

bool HasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

bool IsFolder(const std::string& path) {
  struct stat st;
  return !HasNul(path) && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// What one listing may still look at: directory entries, and bytes read
// of all its files together.
struct Looks {
  size_t left = kInstalledLooks;
  size_t bytes = kInstalledReadBytes;
  bool cut = false;
};

// A regular file's first bytes, at most `limit`; `enough` (optional) says
// when what was read so far suffices. nullopt when it is no regular file
// or cannot be read.
template <typename Enough>
std::optional<std::string> ReadHead(const std::string& path, size_t limit, Looks& looks,
                                    Enough enough) {
  if (HasNul(path)) return std::nullopt;
  if (looks.bytes < limit) {
    looks.cut = true;  // the listing's reading budget is spent
    if (looks.bytes == 0) return std::nullopt;
    limit = looks.bytes;
  }
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return std::nullopt;
  }
  std::string text;
  char buf[16384];
  while (text.size() < limit) {
    const ssize_t n = read(fd, buf, std::min(sizeof buf, limit - text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    looks.bytes -= static_cast<size_t>(n);
    if (enough(text)) break;
  }
  close(fd);
  return text;
}

std::optional<std::string> ReadHead(const std::string& path, size_t limit, Looks& looks) {
  return ReadHead(path, limit, looks, [](const std::string&) { return false; });
}

// The names in `folder` in the order the system lists them, within the
// look budget.
std::vector<std::string> Names(const std::string& folder, Looks& looks) {
  std::vector<std::string> names;
  if (HasNul(folder)) return names;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (looks.left == 0) {
      looks.cut = true;
      break;
    }
    --looks.left;
    names.emplace_back(name);
  }
  closedir(dir);
  return names;
}

bool EndsWithNoCase(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         text::AsciiLower(text.substr(text.size() - suffix.size())) == suffix;
}

// pyvenv.cfg's "key = value" lines, keys in lower case, as site.py reads them.
std::vector<std::pair<std::string, std::string>> ConfigValues(const std::string& env_dir,
                                                              Looks& looks) {
  std::vector<std::pair<std::string, std::string>> values;
  const std::optional<std::string> text =
      ReadHead(JoinPath(env_dir, "pyvenv.cfg"), kPthBytes, looks);
  if (!text) return values;
  for (std::string_view line : text::SplitLines(*text)) {
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    values.emplace_back(text::AsciiLower(text::StripPythonSpace(line.substr(0, eq))),
                        std::string(text::StripPythonSpace(line.substr(eq + 1))));
  }
  return values;
}

// The first value of `key`, or with `last` the last one: the interpreter
// takes the first "home" but site.py the last "include-system-site-packages".
std::string ConfigValue(const std::vector<std::pair<std::string, std::string>>& values,
                        std::string_view key, bool last = false) {
  std::string found;
  for (const auto& [k, v] : values) {
    if (k != key) continue;
    if (!last) return v;
    found = v;
  }
  return found;
}

// "X.Y" of a "pythonX.Y" folder name, or "".
std::string PythonFolderVersion(std::string_view name) {
  if (name.substr(0, 6) != "python") return "";
  const std::string_view rest = name.substr(6);
  const size_t dot = rest.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == rest.size()) return "";
  if (!text::AllAsciiDigits(rest.substr(0, dot)) || !text::AllAsciiDigits(rest.substr(dot + 1))) {
    return "";
  }
  return std::string(rest);
}

// The version "X.Y" whose lib/pythonX.Y the environment runs: the one its
// pyvenv.cfg names when that folder is there, else the only one, else the
// newest (a folder left by an older interpreter is not the one in use).
std::string EnvironmentPythonVersion(const std::string& env_dir,
                                     const std::vector<std::pair<std::string, std::string>>& cfg,
                                     Looks& looks) {
  std::vector<std::string> found;
  for (const std::string& name : Names(JoinPath(env_dir, "lib"), looks)) {
    const std::string v = PythonFolderVersion(name);
    if (!v.empty() && IsFolder(JoinPath(JoinPath(env_dir, "lib"), name))) found.push_back(v);
  }
  for (const char* key : {"version_info", "version"}) {
    const std::string full = ConfigValue(cfg, key);
    const size_t first = full.find('.');
    if (first == std::string::npos) continue;
    const size_t second = full.find('.', first + 1);
    std::string xy = full.substr(0, second);
    if (std::find(found.begin(), found.end(), xy) != found.end()) return xy;
  }
  if (found.empty()) return "";
  const auto numbers = [](const std::string& v) {
    const size_t dot = v.find('.');
    return std::make_pair(text::ParseInt(v.substr(0, dot)).value_or(0),
                          text::ParseInt(v.substr(dot + 1)).value_or(0));
  };
  return *std::max_element(found.begin(), found.end(),
                           [&](const auto& a, const auto& b) { return numbers(a) < numbers(b); });
}

// The folders of the search path, in order, each once (by canonical path).
class SearchPath {
 public:
  // `skip_hidden`: the interpreter passes over .pth files whose names
  // begin with "." (Python 3.13 on).
  SearchPath(Looks& looks, bool skip_hidden) : looks_(looks), skip_hidden_(skip_hidden) {}

  // site.addsitedir: the folder, then the folders its .pth files name, in
  // the order of the files' sorted names. "import" lines are not run.
  void AddSiteDir(const std::string& dir) {
    if (!Add(dir)) return;
    std::vector<std::string> pth;
    for (std::string& name : Names(dir, looks_)) {
      if (name.size() > 4 && EndsWith(name, ".pth") && !(skip_hidden_ && name.front() == '.')) {
        pth.push_back(std::move(name));
      }
    }
    std::sort(pth.begin(), pth.end());
    for (const std::string& name : pth) {
      const std::optional<std::string> text = ReadHead(JoinPath(dir, name), kPthBytes, looks_);
      if (!text) continue;
      for (std::string_view line : text::SplitLines(*text)) {
        if (line.empty() || line.front() == '#') continue;
        if (text::StripPythonSpace(line).empty()) continue;
        if (line.substr(0, 7) == "import " || line.substr(0, 7) == "import\t") continue;
        // Each path line costs a look up of the folder (and, when it is
        // one, its canonical path), whether or not it is new: a file of
        // many lines naming one deep folder under many spellings is
        // bounded like one of many folders.
        if (from_pth_ >= kPthFolders || pth_lines_ >= kPthLines) {
          cut_ = true;
          return;
        }
        ++pth_lines_;
        const std::string folder = NormalizeLexically(JoinPath(dir, text::RStripPythonSpace(line)));
        if (!IsFolder(folder)) continue;
        ++from_pth_;
        Add(folder);
      }
    }
  }

  std::vector<std::string> Take() { return std::move(folders_); }
  bool cut() const { return cut_; }

 private:
  bool Add(const std::string& dir) {
    if (dir.empty() || !IsFolder(dir)) return false;
    if (!seen_.insert(RealPath(dir)).second) return false;
    folders_.push_back(dir);
    return true;
  }

  Looks& looks_;
  bool skip_hidden_;
  std::vector<std::string> folders_;
  std::set<std::string> seen_;
  size_t from_pth_ = 0;
  size_t pth_lines_ = 0;
  bool cut_ = false;
};

std::vector<std::string> SearchFolders(const std::string& env_dir, const std::string& home,
                                       bool windows, Looks& looks, bool* cut, bool* own_site) {
  const auto cfg = ConfigValues(env_dir, looks);
  const bool system_site =
      text::AsciiLower(ConfigValue(cfg, "include-system-site-packages", true)) == "true";
  const std::string xy = windows ? std::string() : EnvironmentPythonVersion(env_dir, cfg, looks);
  const size_t dot = xy.find('.');
  const bool from_3_13 =
      dot != std::string::npos && (text::ParseInt(xy.substr(0, dot)).value_or(0) > 3 ||
                                   text::ParseInt(xy.substr(dot + 1)).value_or(0) >= 13);
  SearchPath path(looks, windows || from_3_13);
  *own_site = false;
  if (windows) {
    const std::string site = JoinPath(env_dir, "Lib\\site-packages");
    *own_site = IsFolder(site);
    path.AddSiteDir(site);
    if (system_site) {
      const std::string base_home = ConfigValue(cfg, "home");
      if (!base_home.empty()) path.AddSiteDir(JoinPath(base_home, "Lib\\site-packages"));
    }
    *cut = path.cut();
    return path.Take();
  }
  if (xy.empty()) {
    *cut = path.cut();
    return path.Take();
  }
  const std::string python = "python" + xy;
  // A user's site-packages comes first where the environment takes the
  // system's packages in (site.py enables it only then).
  if (system_site && !home.empty()) {
    path.AddSiteDir(JoinPath(home, ".local/lib/" + python + "/site-packages"));
  }
  for (const char* lib : {"lib", "lib64"}) {
    const std::string site = JoinPath(env_dir, std::string(lib) + "/" + python + "/site-packages");
    if (IsFolder(site)) *own_site = true;
    path.AddSiteDir(site);
  }
  if (system_site) {
    const std::string base_home = ConfigValue(cfg, "home");
    if (!base_home.empty() && base_home.front() == '/') {
      const std::string prefix = ParentFolder(NormalizeLexically(base_home));
      for (const std::string& rel :
           {"lib/" + python + "/site-packages", "lib64/" + python + "/site-packages",
            // Debian's system interpreter keeps its packages here.
            "local/lib/" + python + "/dist-packages", std::string("lib/python3/dist-packages"),
            "lib/" + python + "/dist-packages"}) {
        path.AddSiteDir(JoinPath(prefix, rel));
      }
    }
  }
  *cut = path.cut();
  return path.Take();
}

// One distribution found.
struct Found {
  std::string canonical;
  std::string name;
  std::string version;
  std::string info;  // its metadata folder (or file)
};

// "name" and "version" of a *.dist-info or *.egg-info entry's own name.
std::pair<std::string, std::string> InfoNameParts(std::string_view entry) {
  const size_t dot = entry.rfind('.');
  std::string_view stem = entry.substr(0, dot);
  const bool dist_info = EndsWithNoCase(entry, ".dist-info");
  const size_t dash = stem.find('-');
  if (dash == std::string_view::npos) return {std::string(stem), ""};
  return {std::string(stem.substr(0, dash)),
          dist_info ? std::string(stem.substr(dash + 1)) : std::string()};
}

bool HeadersEnded(const std::string& text) {
  return text.find("\n\n") != std::string::npos || text.find("\r\n\r\n") != std::string::npos;
}

// pip's test of a project name (in its normal form): a name it cannot
// hold, such as the "~name" folders an interrupted pip leaves behind, is
// passed over.
bool ValidProjectName(std::string_view canonical) {
  if (canonical.empty()) return false;
  const auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(canonical.front()) || !alnum(canonical.back())) return false;
  return std::all_of(canonical.begin(), canonical.end(),
                     [&](char c) { return alnum(c) || c == '-'; });
}

// One distribution's metadata: `entry` in `folder` (a *.dist-info or
// *.egg-info), or with `in_egg` the EGG-INFO folder of an .egg folder on
// the search path.
std::optional<Found> ReadDistribution(const std::string& folder, const std::string& entry,
                                      Looks& looks, bool in_egg = false) {
  const std::string info = JoinPath(folder, entry);
  std::optional<std::string> text;
  if (IsFolder(info)) {
    for (const char* file : {"METADATA", "PKG-INFO"}) {
      text = ReadHead(JoinPath(info, file), kMetadataBytes, looks, HeadersEnded);
      if (text && !text->empty()) break;
    }
  } else {
    text = ReadHead(info, kMetadataBytes, looks, HeadersEnded);
  }
  if (!text) text = std::string();
  const CoreMetadata meta = ParseCoreMetadata(*text);
  const auto [dir_name, dir_version] =
      in_egg ? std::pair<std::string, std::string>() : InfoNameParts(entry);
  std::string name = meta.name.value_or(dir_name);
  std::string version = meta.version ? *meta.version : dir_version;
  if (name.empty() || version.empty()) return std::nullopt;
  name = DecodeUtf8Lossy(name);
  Found found;
  // pip knows a distribution by its folder's name where that gives one
  // (the first of a name counts, the list is sorted by it): a leftover
  // "~name-1.0.dist-info" holding an older version's metadata is not the
  // package, however its Name header reads.
  found.canonical = CanonicalProjectName(dir_name.empty() ? name : DecodeUtf8Lossy(dir_name));
  if (!ValidProjectName(found.canonical)) return std::nullopt;
  found.name = std::move(name);
  found.version = DecodeUtf8Lossy(ShownVersion(version));
  found.info = info;
  return found;
}

// The local folder a file: URL names, as pip turns one into a path; nullopt
// for another host or scheme.
std::optional<std::string> FileUrlPath(std::string_view url) {
  if (url.substr(0, 5) != "file:") return std::nullopt;
  url.remove_prefix(5);
  const size_t end = url.find_first_of("?#");
  if (end != std::string_view::npos) url = url.substr(0, end);
  if (url.substr(0, 2) == "//") {
    url.remove_prefix(2);
    const size_t slash = url.find('/');
    const std::string_view host = url.substr(0, slash);
    if (!host.empty() && text::AsciiLower(host) != "localhost") return std::nullopt;
    url = slash == std::string_view::npos ? std::string_view() : url.substr(slash);
  }
  std::string path;
  for (size_t i = 0; i < url.size(); ++i) {
    const auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    if (url[i] == '%' && i + 2 < url.size() && hex(url[i + 1]) >= 0 && hex(url[i + 2]) >= 0) {
      path.push_back(static_cast<char>(hex(url[i + 1]) * 16 + hex(url[i + 2])));
      i += 2;
    } else {
      path.push_back(url[i]);
    }
  }
  return DecodeUtf8Lossy(path);
}

// The project folder of an editable install recorded in direct_url.json.
std::optional<std::string> DirectUrlEditable(const std::string& info, Looks& looks) {
  const std::optional<std::string> text =
      ReadHead(JoinPath(info, "direct_url.json"), kDirectUrlBytes + 1, looks);
  if (!text || text->size() > kDirectUrlBytes || !JsonNestingWithin(*text)) return std::nullopt;
  const nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  const auto url = doc.find("url");
  const auto dir_info = doc.find("dir_info");
  if (url == doc.end() || !url->is_string() || dir_info == doc.end() || !dir_info->is_object()) {
    return std::nullopt;
  }
  // Exactly one kind of source is recorded; a record of two is not read.
  if (doc.contains("archive_info") || doc.contains("vcs_info")) return std::nullopt;
  const auto editable = dir_info->find("editable");
  if (editable == dir_info->end() || !editable->is_boolean() || !editable->get<bool>()) {
    return std::nullopt;
  }
  return FileUrlPath(url->get<std::string>());
}

class Finder {
 public:
  Finder(Looks& looks, size_t limit) : looks_(looks), limit_(limit) {}

  // The distributions in `folder`, then those of the folders its .egg-link
  // files lead to.
  void Search(const std::string& folder) {
    std::vector<std::string> links;
    // An .egg folder on the search path (an easy-install.pth line) holds
    // its metadata in EGG-INFO.
    const bool egg = EndsWithNoCase(folder, ".egg");
    for (const std::string& entry : Names(folder, looks_)) {
      if (EndsWithNoCase(entry, ".dist-info") || EndsWithNoCase(entry, ".egg-info")) {
        Take(folder, entry);
      } else if (egg && text::AsciiLower(entry) == "egg-info") {
        Take(folder, entry, true);
      } else if (EndsWith(entry, ".egg-link")) {
        links.push_back(entry);
      }
    }
    for (const std::string& link : links) {
      const std::optional<std::string> text =
          ReadHead(JoinPath(folder, link), kDirectUrlBytes, looks_);
      if (!text) continue;
      for (std::string_view line : text::SplitLines(*text)) {
        const std::string_view target = text::StripPythonSpace(line);
        if (target.empty()) continue;
        const std::string linked = JoinPath(folder, target);
        for (const std::string& entry : Names(linked, looks_)) {
          if (EndsWithNoCase(entry, ".dist-info") || EndsWithNoCase(entry, ".egg-info")) {
            Take(linked, entry);
          }
        }
        break;
      }
    }
  }

  std::vector<Found>& found() { return found_; }
  bool cut() const { return cut_; }

 private:
  void Take(const std::string& folder, const std::string& entry, bool in_egg = false) {
    // Known by its folder's name: a name already found, or any once the
    // list is full, is not read (thousands of folders of one name cost
    // their look, not their metadata's read and parse).
    if (!in_egg) {
      const std::string dir_name = InfoNameParts(entry).first;
      if (!dir_name.empty() && names_.count(CanonicalProjectName(DecodeUtf8Lossy(dir_name))) != 0) {
        return;
      }
    }
    if (found_.size() >= limit_) {
      cut_ = true;
      return;
    }
    std::optional<Found> dist = ReadDistribution(folder, entry, looks_, in_egg);
    if (!dist || !names_.insert(dist->canonical).second) return;
    found_.push_back(std::move(*dist));
  }

  Looks& looks_;
  size_t limit_;
  std::unordered_set<std::string> names_;
  std::vector<Found> found_;
  bool cut_ = false;
};

// pip's names of a legacy editable install's link file.
std::vector<std::string> EggLinkNames(const std::string& name) {
  std::string dashed;
  bool run = false;
  for (const char c : name) {
    const bool keep =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.';
    if (keep) {
      dashed.push_back(c);
      run = false;
    } else if (!run) {
      dashed.push_back('-');
      run = true;
    }
  }
  return {name + ".egg-link", dashed + ".egg-link"};
}

}  // namespace

std::string CanonicalProjectName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  bool run = false;
  for (const char c : name) {
    if (c == '-' || c == '_' || c == '.') {
      if (!run) out.push_back('-');
      run = true;
    } else {
      out.push_back(text::AsciiLower(c));
      run = false;
    }
  }
  return out;
}

std::string ShownVersion(std::string_view version) {
  // A version longer than any real one is shown as given, unparsed.
  if (version.size() > 512) return std::string(version);
  std::match_results<std::string_view::const_iterator> m;
  try {
    // The grammar of a PEP 440 version, as the packaging library reads it.
    static const std::regex kPattern(
        R"(^\s*v?(?:(?:([0-9]+)!)?([0-9]+(?:\.[0-9]+)*))"
        R"(([-_.]?(alpha|a|beta|b|preview|pre|c|rc)[-_.]?([0-9]+)?)?)"
        R"(((?:-([0-9]+))|(?:[-_.]?(post|rev|r)[-_.]?([0-9]+)?))?)"
        R"(([-_.]?(dev)[-_.]?([0-9]+)?)?)"
        R"()(?:\+([a-z0-9]+(?:[-_.][a-z0-9]+)*))?\s*$)",
        std::regex::ECMAScript | std::regex::icase | std::regex::optimize);
    if (!std::regex_match(version.begin(), version.end(), m, kPattern)) {
      return std::string(version);
    }
  } catch (const std::exception&) {  // the matcher's own limits: shown as given
    return std::string(version);
  }
  const auto number = [](std::string_view digits) {
    const size_t first = digits.find_first_not_of('0');
    return first == std::string_view::npos ? std::string("0") : std::string(digits.substr(first));
  };
  const auto group = [&](int i) {
    return std::string_view(&*version.begin() + (m[i].first - version.begin()),
                            static_cast<size_t>(m[i].length()));
  };
  std::string out;
  if (m[1].matched && number(group(1)) != "0") out += number(group(1)) + "!";
  bool first = true;
  for (std::string_view part : text::SplitOn(group(2), '.')) {
    if (!first) out += ".";
    out += number(part);
    first = false;
  }
  if (m[3].matched) {
    const std::string letter = text::AsciiLower(group(4));
    if (letter == "alpha" || letter == "a") {
      out += "a";
    } else if (letter == "beta" || letter == "b") {
      out += "b";
    } else {
      out += "rc";
    }
    out += m[5].matched ? number(group(5)) : "0";
  }
  if (m[6].matched) {
    out += ".post";
    if (m[7].matched) {
      out += number(group(7));
    } else {
      out += m[9].matched ? number(group(9)) : "0";
    }
  }
  if (m[10].matched) out += ".dev" + (m[12].matched ? number(group(12)) : std::string("0"));
  if (m[13].matched) {
    out += "+";
    std::string part;
    bool first_part = true;
    const auto flush = [&] {
      if (!first_part) out += ".";
      out += text::AllAsciiDigits(part) ? number(part) : text::AsciiLower(part);
      part.clear();
      first_part = false;
    };
    for (const char c : group(13)) {
      if (c == '-' || c == '_' || c == '.') {
        flush();
      } else {
        part.push_back(c);
      }
    }
    flush();
  }
  return out;
}

CoreMetadata ParseCoreMetadata(std::string_view text) {
  CoreMetadata meta;
  std::optional<std::string>* current = nullptr;  // the header being read, when kept
  for (std::string_view line : text::SplitLines(text)) {
    if (line.empty()) break;
    if (line.front() == ' ' || line.front() == '\t') {
      if (current != nullptr) **current += "\n" + std::string(line);
      continue;
    }
    current = nullptr;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) break;
    const std::string_view key = line.substr(0, colon);
    if (std::any_of(key.begin(), key.end(),
                    [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7f; })) {
      break;
    }
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
      value.remove_prefix(1);
    }
    const std::string lower = text::AsciiLower(key);
    std::optional<std::string>* slot = nullptr;
    if (lower == "name") slot = &meta.name;
    if (lower == "version") slot = &meta.version;
    if (slot != nullptr && !slot->has_value()) {
      *slot = std::string(value);
      current = slot;
    }
  }
  return meta;
}

std::vector<std::string> EnvironmentSearchPath(const std::string& env_dir, const std::string& home,
                                               bool windows, bool* cut) {
  Looks looks;
  bool own_site = false;
  std::vector<std::string> folders = SearchFolders(env_dir, home, windows, looks, cut, &own_site);
  *cut = *cut || looks.cut;
  return folders;
}

InstalledListing ListInstalledDistributions(const std::string& env_dir, const std::string& home,
                                            bool windows) {
  InstalledListing out;
  Looks looks;
  bool cut = false;
  const std::vector<std::string> folders =
      SearchFolders(env_dir, home, windows, looks, &cut, &out.searched);
  Finder finder(looks, kPackageEntries);
  for (const std::string& folder : folders) finder.Search(folder);
  std::vector<Found>& found = finder.found();
  std::stable_sort(found.begin(), found.end(),
                   [](const Found& a, const Found& b) { return a.canonical < b.canonical; });
  for (Found& dist : found) {
    // pip list leaves out what it counts as the standard library's own.
    if (dist.canonical == "python" || dist.canonical == "wsgiref" || dist.canonical == "argparse") {
      continue;
    }
    // An editable install: recorded in direct_url.json, or (the legacy
    // form) a link file of its name in a folder of the search path.
    std::optional<std::string> editable = DirectUrlEditable(dist.info, looks);
    if (!editable) {
      // Each look for a link file counts as a directory entry looked at:
      // many names times many folders is bounded like a walk.
      for (const std::string& link : EggLinkNames(dist.name)) {
        const bool found_link =
            std::any_of(folders.begin(), folders.end(), [&](const std::string& folder) {
              if (looks.left == 0) {
                looks.cut = true;
                return false;
              }
              --looks.left;
              struct stat st;
              const std::string path = JoinPath(folder, link);
              return !HasNul(path) && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
            });
        if (found_link) {
          editable = DecodeUtf8Lossy(ParentFolder(dist.info));
          break;
        }
      }
    }
    size_t weight = 3 * kJsonValueWeight + dist.name.size() + dist.version.size();
    Json entry{{"name", std::move(dist.name)}, {"version", std::move(dist.version)}};
    if (editable) {
      weight += kJsonValueWeight + editable->size();
      entry["editable_project_location"] = std::move(*editable);
    }
    out.list.Add(std::move(entry), weight);
  }
  if (cut || looks.cut || finder.cut()) out.list.truncated = true;
  return out;
}

}  // namespace quillon::venv
