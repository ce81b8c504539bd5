// Parsers of the package-manager output the package listing reads: pip's
// JSON, `go list -m all`, the [dependencies] section of Cargo.toml, and
// `npm list --json` with the package.json fallback.
//
// Safety contract: every input is outside text (a tool in a cloned
// repository prints what it likes). Parsers never throw, never recurse on
// input depth beyond what the JSON library bounds, and answer nullopt for
// input they cannot use; entries keep the order of their source.
#ifndef QUILLON_CORE_VENV_PACKAGE_PARSERS_H_
#define QUILLON_CORE_VENV_PACKAGE_PARSERS_H_

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::venv {

using Json = nlohmann::ordered_json;

struct PackageEntry {
  std::string name;
  Json version;  // text, except where a manifest writes another JSON value
  bool operator==(const PackageEntry&) const = default;
};

// Any JSON value, or nullopt when `text` is not one JSON document.
std::optional<Json> ParseJson(std::string_view text);

// The system pip's list: the trimmed output as a JSON array, else the text
// from its first "[" as one; nullopt otherwise.
std::optional<Json> ParseSystemPipList(std::string_view output);

// `go list -m all`: a line of two or more fields gives name and version, one
// field gives version "unknown", a blank line nothing.
std::vector<PackageEntry> ParseGoModules(std::string_view output);

// The [dependencies] section of a Cargo.toml, line by line: name before the
// first "=", the rest (quotes at either end stripped) as version. nullopt
// when the text is not valid UTF-8.
std::optional<std::vector<PackageEntry>> ParseCargoDependencies(std::string_view toml);

// `npm list --json --depth=0`: its "dependencies" object in document order,
// version "unknown" where a member has none. nullopt when the output is not
// a JSON object or "dependencies" is not an object.
std::optional<std::vector<PackageEntry>> ParseNpmList(std::string_view output);

// package.json: "dependencies" then "devDependencies", versions as written.
// nullopt when it is not a JSON object or a section is not an object.
std::optional<std::vector<PackageEntry>> ParsePackageManifest(std::string_view text);

// Whether `bytes` is well-formed UTF-8.
bool IsValidUtf8(std::string_view bytes);

}  // namespace quillon::venv

#endif  // QUILLON_CORE_VENV_PACKAGE_PARSERS_H_
