#include "core/venv/package_parsers.h"

#include "core/base/decode.h"
#include "core/base/json_document.h"
#include "core/base/strings.h"

namespace quillon::venv {
namespace {

std::optional<std::vector<PackageEntry>> MembersOf(const Json& object, bool default_unknown) {
  if (!object.is_object()) return std::nullopt;
  std::vector<PackageEntry> out;
  for (const auto& [name, value] : object.items()) {
    if (default_unknown) {
      Json version = "unknown";
      if (value.is_object() && value.contains("version")) version = value["version"];
      if (!value.is_object()) return std::nullopt;  // npm always gives objects
      out.push_back({name, version});
    } else {
      out.push_back({name, value});
    }
  }
  return out;
}

}  // namespace

std::optional<Json> ParseJson(std::string_view text) {
  // Refused before parsing: a hostile document must not exhaust the stack
  // of whatever walks the value afterwards.
  if (!JsonNestingWithin(text)) return std::nullopt;
  Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::optional<Json> ParseSystemPipList(std::string_view output) {
  const std::string_view trimmed = text::StripPythonSpace(output);
  if (trimmed.empty()) return std::nullopt;
  if (std::optional<Json> value = ParseJson(trimmed)) {
    if (value->is_array()) return value;
    return std::nullopt;
  }
  const size_t start = trimmed.find('[');
  if (start == std::string_view::npos) return std::nullopt;
  std::optional<Json> value = ParseJson(trimmed.substr(start));
  if (value && value->is_array()) return value;
  return std::nullopt;
}

std::vector<PackageEntry> ParseGoModules(std::string_view output) {
  std::vector<PackageEntry> out;
  const std::string text = NormalizeNewlines(text::StripPythonSpace(output));
  for (std::string_view line : text::SplitOn(text, '\n')) {
    std::vector<std::string_view> fields;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && text::IsPythonSpace(line[i])) ++i;
      const size_t start = i;
      while (i < line.size() && !text::IsPythonSpace(line[i])) ++i;
      if (i > start) fields.push_back(line.substr(start, i - start));
    }
    if (fields.empty()) continue;
    out.push_back({std::string(fields[0]),
                   fields.size() > 1 ? std::string(fields[1]) : std::string("unknown")});
  }
  return out;
}

std::optional<std::vector<PackageEntry>> ParseCargoDependencies(std::string_view toml) {
  if (!IsValidUtf8(toml)) return std::nullopt;
  std::vector<PackageEntry> out;
  bool in_deps = false;
  const std::string text = NormalizeNewlines(toml);
  for (std::string_view line : text::SplitOn(text, '\n')) {
    const std::string_view stripped = text::StripPythonSpace(line);
    if (stripped == "[dependencies]") {
      in_deps = true;
      continue;
    }
    if (!stripped.empty() && stripped.front() == '[') {
      in_deps = false;
      continue;
    }
    const size_t eq = stripped.find('=');
    if (!in_deps || eq == std::string_view::npos) continue;
    std::string_view version = text::StripPythonSpace(stripped.substr(eq + 1));
    while (!version.empty() && version.front() == '"') version.remove_prefix(1);
    while (!version.empty() && version.back() == '"') version.remove_suffix(1);
    out.push_back(
        {std::string(text::StripPythonSpace(stripped.substr(0, eq))), std::string(version)});
  }
  return out;
}

std::optional<std::vector<PackageEntry>> ParseNpmList(std::string_view output) {
  std::optional<Json> doc = ParseJson(NormalizeNewlines(DecodeUtf8Lossy(output)));
  if (!doc || !doc->is_object()) return std::nullopt;
  if (!doc->contains("dependencies")) return std::vector<PackageEntry>();
  return MembersOf((*doc)["dependencies"], /*default_unknown=*/true);
}

std::optional<std::vector<PackageEntry>> ParsePackageManifest(std::string_view text) {
  if (!IsValidUtf8(text)) return std::nullopt;
  std::optional<Json> doc = ParseJson(NormalizeNewlines(text));
  if (!doc || !doc->is_object()) return std::nullopt;
  std::vector<PackageEntry> out;
  for (const char* section : {"dependencies", "devDependencies"}) {
    if (!doc->contains(section)) continue;
    std::optional<std::vector<PackageEntry>> part = MembersOf((*doc)[section], false);
    if (!part) return std::nullopt;
    out.insert(out.end(), part->begin(), part->end());
  }
  return out;
}

bool IsValidUtf8(std::string_view bytes) { return DecodeUtf8Lossy(bytes) == bytes; }

}  // namespace quillon::venv
