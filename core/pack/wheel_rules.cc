#include "core/pack/wheel_rules.h"

#include <algorithm>
#include <cctype>

namespace quillon::pack {
namespace {

// Python's \s for ASCII text: space, \t \n \v \f \r and \x1c..\x1f.
bool IsSpace(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f');
}
bool IsQuote(char c) { return c == '"' || c == '\''; }

std::optional<std::string> VersionAt(std::string_view text, size_t pos) {
  constexpr std::string_view kWord = "version";
  if (text.substr(pos, kWord.size()) != kWord) return std::nullopt;
  pos += kWord.size();
  while (pos < text.size() && IsSpace(text[pos])) ++pos;
  if (pos >= text.size() || text[pos] != '=') return std::nullopt;
  ++pos;
  while (pos < text.size() && IsSpace(text[pos])) ++pos;
  if (pos >= text.size() || !IsQuote(text[pos])) return std::nullopt;
  const size_t start = ++pos;
  while (pos < text.size() && !IsQuote(text[pos])) ++pos;
  if (pos >= text.size() || pos == start) return std::nullopt;
  return std::string(text.substr(start, pos - start));
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string WindowsForm(std::string_view s) {
  std::string out = Lower(s);
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

bool Match(std::string_view name, std::string_view pat) {
  size_t n = 0, p = 0;
  size_t star_p = std::string_view::npos, star_n = 0;
  while (n < name.size()) {
    if (p < pat.size() && pat[p] == '*') {
      star_p = ++p;
      star_n = n;
      continue;
    }
    if (p < pat.size() && pat[p] == '[') {
      // A set; an unclosed "[" is a literal character.
      size_t q = p + 1;
      bool negate = false;
      if (q < pat.size() && pat[q] == '!') {
        negate = true;
        ++q;
      }
      size_t end = q;
      if (end < pat.size() && pat[end] == ']') ++end;  // "]" first is a member
      while (end < pat.size() && pat[end] != ']') ++end;
      if (end < pat.size()) {
        bool in = false;
        for (size_t i = q; i < end; ++i) {
          if (i + 2 < end && pat[i + 1] == '-') {
            if (pat[i] <= name[n] && name[n] <= pat[i + 2]) in = true;
            i += 2;
          } else if (pat[i] == name[n]) {
            in = true;
          }
        }
        if (in != negate) {
          ++n;
          p = end + 1;
          continue;
        }
      } else if (name[n] == '[') {
        ++n;
        ++p;
        continue;
      }
    } else if (p < pat.size() && (pat[p] == '?' || pat[p] == name[n])) {
      ++n;
      ++p;
      continue;
    }
    if (star_p == std::string_view::npos) return false;
    p = star_p;
    n = ++star_n;
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  return p == pat.size();
}

std::string_view BaseName(std::string_view path, bool windows) {
  const size_t cut = windows ? path.find_last_of("/\\") : path.rfind('/');
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

}  // namespace

std::optional<std::string> FindVersion(std::string_view toml) {
  for (size_t pos = 0; pos < toml.size();) {
    if (std::optional<std::string> v = VersionAt(toml, pos)) return v;
    const size_t eol = toml.find('\n', pos);
    if (eol == std::string_view::npos) break;
    pos = eol + 1;
  }
  return std::nullopt;
}

bool CompiledMode(const char* env_value) {
  return env_value != nullptr && std::string_view(env_value) == "1";
}

bool WildcardMatch(std::string_view name, std::string_view pattern, bool windows) {
  if (windows) return Match(WindowsForm(name), WindowsForm(pattern));
  return Match(name, pattern);
}

Selection DefaultSelection(bool windows) {
  Selection s;
  s.exclude_dirs = {".git",   "__pycache__", "build",          "dist",     "node_modules",
                    ".venv",  "venv",        "build_compiled", "logs",     "data",
                    "tests",  "docs",        "download",       ".quillon", "build_pyinstaller",
                    "install"};
  s.exclude_files = {"setup.py", "wheelsmith.py", "cython_build_wrapper.py",
                     "test_modelscope_api.py", "test_tool_selection.py"};
  s.keep_as_py = {"quillon_server.py", "run_server.py", "quillon_tray_manager.py"};
  // Any scripts/ folder, the top-level one included: the git credential
  // helper there must always ship as a script git can run.
  s.keep_as_py_patterns = {"*/scripts/*.py", "scripts/*.py"};
  s.windows = windows;
  return s;
}

bool ShouldExcludeDir(const Selection& s, std::string_view name) {
  return s.exclude_dirs.count(std::string(name)) > 0 || name.ends_with(".egg-info") ||
         name.starts_with(".");
}

bool ShouldExcludeFile(const Selection& s, std::string_view name) {
  for (const std::string& pattern : s.exclude_files) {
    if (WildcardMatch(name, pattern, s.windows)) return true;
  }
  return false;
}

bool ShouldKeepAsPy(const Selection& s, std::string_view rel_path) {
  std::string norm(rel_path);
  if (s.windows) std::replace(norm.begin(), norm.end(), '\\', '/');
  const std::string_view base = BaseName(rel_path, s.windows);
  if (base == "__init__.py") return true;
  for (const std::string& keep : s.keep_as_py) {
    if (norm == keep || norm.ends_with("/" + keep) || base == keep) return true;
  }
  for (const std::string& pattern : s.keep_as_py_patterns) {
    if (WildcardMatch(norm, pattern, s.windows)) return true;
  }
  return false;
}

std::string ModuleName(std::string_view rel_path, bool windows) {
  std::string name(rel_path);
  const size_t sep = windows ? name.find_last_of("/\\") : name.rfind('/');
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos && (sep == std::string::npos || dot > sep + 1)) name.erase(dot);
  for (char& c : name) {
    if (c == '/' || (windows && c == '\\')) c = '.';
  }
  return name;
}

std::string FullModuleName(std::string_view package, std::string_view module) {
  if (package.empty()) return std::string(module);
  return std::string(package) + "." + std::string(module);
}

PackageFiles ExcludedPackageSources(const std::vector<std::string>& names) {
  PackageFiles out;
  for (const std::string& name : names) {
    const size_t first = name.find('.');
    if (first == std::string::npos) continue;
    const std::string package = name.substr(0, first);
    auto it = std::find_if(out.begin(), out.end(),
                           [&](const auto& entry) { return entry.first == package; });
    if (it == out.end()) it = out.insert(out.end(), {package, {}});
    it->second.push_back(name.substr(name.rfind('.') + 1) + ".py");
  }
  return out;
}

std::string ProgressText(size_t position, size_t total, std::string_view module) {
  return "  [Cython] " + std::to_string(position) + "/" + std::to_string(total) + " Compiling " +
         std::string(module) + " ... ";
}

std::string FailedText(std::string_view message) {
  size_t count = 0, cut = message.size();
  for (size_t i = 0; i < message.size(); ++i) {
    if ((static_cast<unsigned char>(message[i]) & 0xC0) != 0x80) {
      if (count == 200) {
        cut = i;
        break;
      }
      ++count;
    }
  }
  return "FAILED (" + std::string(message.substr(0, cut)) + ")";
}

std::string SummaryText(size_t compiled, const std::vector<std::string>& failed) {
  std::string text = "\n  [Cython] Summary: " + std::to_string(compiled) + " compiled, " +
                     std::to_string(failed.size()) + " skipped\n";
  if (!failed.empty()) {
    text += "  [Cython] Skipped modules (kept as .py): ";
    for (size_t i = 0; i < failed.size(); ++i) text += (i ? ", " : "") + failed[i];
    text += "\n";
  }
  return text;
}

std::string CcacheBaseDir(std::string_view root) {
  const size_t dollar = root.find('$');
  if (dollar == std::string_view::npos) return std::string(root);
  const size_t slash = root.rfind('/', dollar);
  if (slash == std::string_view::npos || slash == 0) return "";
  return std::string(root.substr(0, slash));
}

}  // namespace quillon::pack
