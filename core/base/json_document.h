// JSON documents from files the user's projects and the server keep
// (package.json, the run configuration), parsed with nlohmann-json.
//
// Safety contract: parsing never throws and never accepts what Python's
// json.loads of the UTF-8 text would refuse in the common cases: bytes that
// are not UTF-8 and a leading byte order mark make the document unreadable.
// A document nested deeper than kJsonDepthLimit is unreadable too, checked
// before anything is built: every walk of a value (copies, dumps, the
// conversion to Python) recurses once a level, and a hostile file must not
// reach the end of a thread's stack through it.
#ifndef QUILLON_CORE_BASE_JSON_DOCUMENT_H_
#define QUILLON_CORE_BASE_JSON_DOCUMENT_H_

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string_view>

namespace quillon {

// Members keep the order they are written in, as Python's dicts do.
using JsonValue = nlohmann::ordered_json;

// The most arrays and objects a document may have open at once (`[]` has
// one, `{"a": []}` two). Far past what any real file holds, and well below
// the depth at which the host's own JSON encoder gives up on a reply that
// holds the value.
inline constexpr size_t kJsonDepthLimit = 512;

// True when no array or object of the JSON text `text` opens deeper than
// `limit` levels (brackets inside strings do not count). One pass, no
// recursion, no allocation; text that is not JSON may pass, the parser
// judges that.
bool JsonNestingWithin(std::string_view text, size_t limit = kJsonDepthLimit);

// The document, or nullopt when it is not JSON in UTF-8 (a byte order mark
// counts as not JSON) or is nested deeper than kJsonDepthLimit.
std::optional<JsonValue> ParseJsonDocument(std::string_view bytes);

// Python's truthiness of the value json.loads would give: null, false, 0,
// "", [] and {} are false.
bool JsonTruthy(const JsonValue& value);

}  // namespace quillon

#endif  // QUILLON_CORE_BASE_JSON_DOCUMENT_H_
