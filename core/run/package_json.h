// package.json as the run routes read it: which scripts it lists and what
// they say. Parsed with nlohmann-json from the file's bytes.
//
// Safety contract: nothing here runs a script or trusts the document's
// shape; a file that is not a UTF-8 JSON object (a byte order mark counts
// as not JSON) is "unknowable", never an error or an exception.
#ifndef QUILLON_CORE_RUN_PACKAGE_JSON_H_
#define QUILLON_CORE_RUN_PACKAGE_JSON_H_

#include <optional>
#include <string>
#include <string_view>

#include "core/run/port_patterns.h"

namespace quillon::run {

struct ScriptLookup {
  // False only when the document lists scripts and `name` is not among
  // them; a missing, unparsable or oddly shaped file lets the package
  // manager decide.
  bool listed_or_unknowable = true;
  // The script's command text, when it is listed as text.
  std::optional<std::string> text;
};

// `package_json` is the file's bytes, nullopt when it could not be read.
ScriptLookup LookUpScript(const std::optional<std::string>& package_json, std::string_view name);

// Ports that the scripts' texts name (by any pattern of port_patterns.h,
// the --port / -p options included), in document order; the walk stops at
// the first script that is not text, keeping what it found before.
PortSet PortsOfScripts(std::string_view package_json);

}  // namespace quillon::run

#endif  // QUILLON_CORE_RUN_PACKAGE_JSON_H_
