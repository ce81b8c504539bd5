// JSON documents from files the user's projects and the server keep
// (package.json, the run configuration), parsed with nlohmann-json.
//
// Safety contract: parsing never throws and never accepts what Python's
// json.loads of the UTF-8 text would refuse in the common cases: bytes that
// are not UTF-8 and a leading byte order mark make the document unreadable.
#ifndef QUILLON_CORE_BASE_JSON_DOCUMENT_H_
#define QUILLON_CORE_BASE_JSON_DOCUMENT_H_

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

namespace quillon {

// Members keep the order they are written in, as Python's dicts do.
using JsonValue = nlohmann::ordered_json;

// The document, or nullopt when it is not JSON in UTF-8 (a byte order mark
// counts as not JSON).
std::optional<JsonValue> ParseJsonDocument(std::string_view bytes);

// Python's truthiness of the value json.loads would give: null, false, 0,
// "", [] and {} are false.
bool JsonTruthy(const JsonValue& value);

}  // namespace quillon

#endif  // QUILLON_CORE_BASE_JSON_DOCUMENT_H_
