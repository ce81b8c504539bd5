// Readers of what the package listing reads: pip's JSON, `go list -m all`,
// the [dependencies] section of Cargo.toml, `npm list --json` and the
// package.json fallback. Each takes its input a piece at a time, as a
// child's pipe or a file gives it, and keeps only the listing's budget of
// entries, so a tool's or a file's size never becomes the server's memory.
//
// Safety contract: every input is outside text (a tool in a cloned
// repository prints what it likes). Readers never throw and never recurse
// on the input's depth; time is linear in the bytes fed, memory bounded by
// the budgets below whatever the input's length. A reader answers nullopt
// for input it cannot use; entries keep the order of their source.
#ifndef QUILLON_CORE_VENV_PACKAGE_PARSERS_H_
#define QUILLON_CORE_VENV_PACKAGE_PARSERS_H_

#include <nlohmann/json.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/base/json_stream.h"

namespace quillon::venv {

using Json = nlohmann::ordered_json;

// The listing's budgets: at most kPackageEntries entries, weighing at most
// kPackageListBytes together and kPackageEntryBytes each (a value weighs
// the bytes of its texts plus kJsonValueWeight for each of its values, so
// entries of many small parts weigh what they cost). What does not fit is
// left out and the listing says it was cut.
inline constexpr size_t kPackageEntries = 10000;
inline constexpr size_t kPackageListBytes = size_t{2} << 20;
inline constexpr size_t kPackageEntryBytes = size_t{64} << 10;
// What is read of a tool's listing output: a tool that prints on past it
// (a listing with no end) is ended, and the entries read so far answer,
// cut, instead of reading it until its time limit.
inline constexpr size_t kPackageOutputBytes = size_t{64} << 20;

// The entries of one listing, within the budgets.
struct PackageList {
  Json entries = Json::array();
  size_t weight = 0;
  bool truncated = false;  // an entry was left out for a budget

  bool full() const { return entries.size() >= kPackageEntries; }
  // Adds `entry` of weight `weight` when both budgets have room; otherwise
  // marks the list cut.
  void Add(Json&& entry, size_t weight);
  // Adds {"name", "version"}; a name listed before keeps its place and
  // takes the new version (the source is a JSON object, read as Python's
  // json reads one).
  void AddNamed(std::string&& name, Json&& version, size_t version_weight);

 private:
  std::unordered_map<std::string, size_t> by_name_;
};

// Something fed with a source's bytes in pieces.
class PieceReader {
 public:
  virtual ~PieceReader() = default;
  // False once the input is known to be of no use (later pieces change
  // nothing; a child may be ended).
  virtual bool Feed(std::string_view piece) = 0;
  // The input ended: the entries, or nullopt when it was of no use.
  virtual std::optional<PackageList> Finish() = 0;
  // The input went on past what is read of it (kPackageOutputBytes): the
  // entries read so far, marked cut, or nullopt when they are of no use.
  virtual std::optional<PackageList> Cut() { return std::nullopt; }
  // True once an entry was left out for the entry budget: nothing later can
  // join the list, so a child's output need not be read further (Cut
  // answers, as the list is already marked cut).
  virtual bool Full() const { return false; }
};

// pip's list: one JSON array (the system pips' output may hold text before
// it: `from_bracket` reads from the first "["). Undecodable bytes read as
// U+FFFD. Items that are not objects with a text `name` are passed over.
std::unique_ptr<PieceReader> PipListReader(bool from_bracket);

// `go list -m all`: a line of two or more fields gives name and version,
// one field gives version "unknown", a blank line nothing. Output that is
// not UTF-8 is of no use.
std::unique_ptr<PieceReader> GoModulesReader();

// The [dependencies] section of a Cargo.toml, line by line: name before the
// first "=", the rest (quotes at either end stripped) as version. A file
// that is not UTF-8 is of no use.
std::unique_ptr<PieceReader> CargoDependenciesReader();

// `npm list --json --depth=0`: its "dependencies" object in document order,
// version "unknown" where a member has none. Of no use: output that is not
// one JSON object, "dependencies" that is not an object of objects, and
// npm's error report (an "error" member and no "dependencies").
std::unique_ptr<PieceReader> NpmListReader();

// package.json: "dependencies" then "devDependencies", versions as written.
// Of no use when it is not one UTF-8 JSON object or a section is not an
// object.
std::unique_ptr<PieceReader> PackageManifestReader();

// The whole of `text` through `reader` (tests and fuzz targets).
std::optional<PackageList> ReadWhole(PieceReader& reader, std::string_view text);

// Whether `bytes` is well-formed UTF-8.
bool IsValidUtf8(std::string_view bytes);

}  // namespace quillon::venv

#endif  // QUILLON_CORE_VENV_PACKAGE_PARSERS_H_
