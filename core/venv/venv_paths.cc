#include "core/venv/venv_paths.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "core/base/file_io.h"
#include "core/base/path_contain.h"

namespace quillon::venv {
namespace {

std::vector<std::string_view> Components(std::string_view path, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(sep, start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") out.push_back(part);
    start = end + 1;
  }
  return out;
}

std::string CurrentFolder() {
  std::string buf(4096, '\0');
  if (getcwd(buf.data(), buf.size()) == nullptr) return "/";
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
}

std::string Absolute(std::string_view path) {
  if (!path.empty() && path.front() == '/') return NormalizeLexically(path);
  return NormalizeLexically(JoinPath(CurrentFolder(), path));
}

}  // namespace

std::string NormalizeLexically(std::string_view input, bool windows) {
  if (input.empty()) return std::string();
  std::string text(input);
  const char sep = windows ? '\\' : '/';
  if (windows) std::replace(text.begin(), text.end(), '/', '\\');
  const bool absolute = text.front() == sep;
  std::vector<std::string_view> kept;
  for (std::string_view part : Components(text, sep)) {
    if (part == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!absolute) {
        kept.push_back(part);
      }
      continue;
    }
    kept.push_back(part);
  }
  std::string out;
  if (absolute) out.push_back(sep);
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) out.push_back(sep);
    out.append(kept[i]);
  }
  if (out.empty()) out.push_back('.');
  return out;
}

bool PathsSame(std::string_view a, std::string_view b, bool windows) {
  if (a.empty() || b.empty()) return false;
  std::string na = NormalizeLexically(a, windows);
  std::string nb = NormalizeLexically(b, windows);
  if (windows) {
    const auto lower = [](std::string& s) {
      std::transform(s.begin(), s.end(), s.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    };
    lower(na);
    lower(nb);
  }
  return na == nb;
}

std::string EffectiveBase(const std::string& workspace, const std::string& project) {
  if (project.empty() || project.find('\0') != std::string::npos) return workspace;
  std::string joined = JoinPath(workspace, project);
  if (!IsDirectory(joined)) return workspace;
  if (!IsWithin(RealPath(workspace), RealPath(joined))) return workspace;
  return joined;
}

std::string RelativePath(std::string_view path, std::string_view base) {
  const std::string p = Absolute(path);
  const std::string b = Absolute(base);
  const std::vector<std::string_view> pc = Components(p, '/');
  const std::vector<std::string_view> bc = Components(b, '/');
  size_t common = 0;
  while (common < pc.size() && common < bc.size() && pc[common] == bc[common]) ++common;
  std::string out;
  for (size_t i = common; i < bc.size(); ++i) {
    if (!out.empty()) out.push_back('/');
    out.append("..");
  }
  for (size_t i = common; i < pc.size(); ++i) {
    if (!out.empty()) out.push_back('/');
    out.append(pc[i]);
  }
  return out.empty() ? "." : out;
}

std::string_view BaseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string DirName(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string();
  std::string_view head = path.substr(0, slash + 1);
  while (head.size() > 1 && head.back() == '/') head.remove_suffix(1);
  return std::string(head);
}

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace quillon::venv
