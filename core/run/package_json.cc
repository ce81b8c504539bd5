#include "core/run/package_json.h"

#include "core/base/json_document.h"

namespace quillon::run {
namespace {

using Json = JsonValue;

std::optional<Json> Parse(std::string_view bytes) { return ParseJsonDocument(bytes); }

}  // namespace

ScriptLookup LookUpScript(const std::optional<std::string>& package_json, std::string_view name) {
  ScriptLookup lookup;
  if (!package_json) return lookup;
  const std::optional<Json> doc = Parse(*package_json);
  if (!doc || !doc->is_object()) return lookup;
  const auto scripts = doc->find("scripts");
  if (scripts == doc->end()) {  // no scripts: none is listed
    lookup.listed_or_unknowable = false;
    return lookup;
  }
  const std::string key(name);
  if (scripts->is_object()) {
    const auto script = scripts->find(key);
    lookup.listed_or_unknowable = script != scripts->end();
    if (lookup.listed_or_unknowable && script->is_string())
      lookup.text = script->get<std::string>();
  } else if (scripts->is_array()) {  // a list of names: listed, with no text
    lookup.listed_or_unknowable = false;
    for (const Json& item : *scripts) {
      if (item.is_string() && item.get<std::string>() == key) lookup.listed_or_unknowable = true;
    }
  } else if (scripts->is_string()) {  // membership in a text is a substring
    lookup.listed_or_unknowable = scripts->get<std::string>().find(key) != std::string::npos;
  }
  return lookup;
}

PortSet PortsOfScripts(std::string_view package_json) {
  PortSet ports;
  const std::optional<Json> doc = Parse(package_json);
  if (!doc || !doc->is_object()) return ports;
  const auto scripts = doc->find("scripts");
  if (scripts == doc->end() || !scripts->is_object()) return ports;
  for (const auto& [name, value] : scripts->items()) {
    if (!value.is_string()) break;
    const std::string text = value.get<std::string>();
    ports.merge(ExtractPorts(text));
    ports.merge(ExtractPortOptions(text));
  }
  return ports;
}

}  // namespace quillon::run
