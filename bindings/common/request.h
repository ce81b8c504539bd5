// The one request reader of every handler. A handler reads the whole
// request into a plain C++ struct through it first, with the GIL held;
// every member is type-checked as it is read and the first problem is kept.
// Only when ok() does the handler act (releasing the GIL once around the
// core call); otherwise it answers Reject() and has changed nothing.
//
// One rule for text: a member must be a str to be text, and a str that
// cannot be encoded as UTF-8 (a lone surrogate from a "\udc80" escape) is
// refused as "<name> is not valid text" instead of reaching the core.
#ifndef QUILLON_BINDINGS_COMMON_REQUEST_H_
#define QUILLON_BINDINGS_COMMON_REQUEST_H_

#include <pybind11/pybind11.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bindings/common/python_gate.h"
#include "bindings/common/text.h"
#include "core/base/status.h"

namespace quillon::glue {

namespace py = pybind11;

// The refusal of a body that holds NaN, Infinity or a number too large for
// a double: the framework's parser accepts them, but JSON has no such
// numbers, so whatever stored or echoed one would answer invalid JSON.
inline constexpr char kNonJsonNumber[] =
    "Request body holds a number that JSON does not allow (NaN, Infinity or out of range)";

// The refusal of a body that is not a JSON object.
inline constexpr char kNotObject[] = "Request body must be a JSON object";

// The refusal of a body that is not JSON at all, where a rule asks for it,
// or one nested deeper than the parser goes.
inline constexpr char kNotJson[] = "Request body is not valid JSON";

// The body limit of every route that states none of its own, when the host
// application sets none either (Flask's MAX_CONTENT_LENGTH, which the host
// stand-in sets to the same 4 MiB).
inline constexpr size_t kRequestBodyBytes = size_t{4} << 20;

// The longest path a request may name: the longest the system takes in one
// call (PATH_MAX less its NUL). Nothing longer names a file, and resolving
// one would only cost time.
inline constexpr size_t kPathTextBytes = 4095;

// The refusal of a body larger than `limit` bytes (answered 413).
std::string BodyTooLarge(size_t limit);

// Runs before every handler of our blueprints: a body larger than the
// route's limit (`module`'s _REQUEST_BODY_LIMITS names the routes that
// state their own, the application's MAX_CONTENT_LENGTH or
// kRequestBodyBytes holds for the others) is answered 413 with a JSON
// error before anything reads it. A declared length decides at once; a
// chunked body is read here, never past the limit. None lets the request on.
py::object RefuseOversizedBody(py::handle module);

// True when the parsed body `value` holds, at any depth of its lists and
// objects, a float that is not finite.
bool HoldsNonJsonNumber(py::handle value);

// How a handler takes its JSON body. Whatever the rule, a body the parser
// gives up on (nested deeper than it goes) is refused (kNotJson), a body
// holding a number JSON does not allow is refused (kNonJsonNumber), and a
// JSON value that is not an object (a false one only when it does not read
// as {}) is refused (kNotObject).
struct BodyRule {
  // No JSON value at all (no body, one not declared as JSON, one that does
  // not parse, or null) reads as {}, unless this names its refusal.
  const char* missing_refusal = nullptr;
  // Any false value (false, 0, "", [], {}) reads as {} too.
  bool false_reads_empty = false;
};

class RequestReader {
 public:
  // The JSON body, taken by `rule`: the one path every body goes through.
  static RequestReader Json(py::handle module, const BodyRule& rule);
  // The JSON body. A missing or unparsable body reads as {} unless
  // `object_required`, when it is refused ("Request body must be a JSON
  // object"); a body that is JSON but not an object is always refused, and
  // so is one holding a number JSON does not allow (kNonJsonNumber).
  static RequestReader Body(py::handle module, bool object_required = false);
  // The JSON body where a false value (missing, unparsable, null, false, 0,
  // "", [], {}) reads as {}; a true value must be an object ("Request body
  // must be a JSON object") without a number JSON does not allow.
  static RequestReader BodyOrEmptyWhenFalse(py::handle module);
  // The query string (every member is text there).
  static RequestReader Query(py::handle module);
  // Whether the request says its body is JSON (a route that also takes a
  // form upload picks its reader by it).
  static bool SaysJson(py::handle module);

  bool Has(const char* name) const;
  // Absent or null: nullopt. Not text: an error "<name> must be text".
  std::optional<std::string> OptText(const char* name);
  std::string Text(const char* name, std::string_view fallback = "");
  // Text that names a file or folder: longer than kPathTextBytes, it is
  // refused at once ("<name> is too long (at most 4095 bytes)"), before
  // anything resolves it.
  std::string PathText(const char* name, std::string_view fallback = "");
  // The same refusal for a path read some other way (a raw member, a
  // stripped query value, one item of a list): false once refused.
  bool PathFits(const char* name, std::string_view text);
  // Python truthiness of the member, as `data.get(name)` in an if reads it.
  bool Truthy(const char* name, bool fallback = false);
  // A JSON boolean; anything else present is "<name> must be true or false".
  bool Bool(const char* name, bool fallback = false);
  // A JSON integer (not a boolean); "<name> must be an integer" otherwise.
  // In a query string, the text of a whole decimal number.
  std::optional<long long> OptInt(const char* name);
  // A JSON number (not a boolean); "<name> must be a number" otherwise.
  std::optional<double> OptNumber(const char* name);
  // A list of texts; "<name> must be a list of texts" otherwise.
  std::optional<std::vector<std::string>> OptTextList(const char* name);
  // A list of paths: OptTextList, each item held to kPathTextBytes.
  std::optional<std::vector<std::string>> OptPathTextList(const char* name);
  // The member as the framework parsed it (None when absent), for the rare
  // pass-through member; the handler checks it itself.
  py::object Raw(const char* name) const;
  // The members as the framework parsed them: the body's object ({} when
  // the body read as empty or was refused), for a handler that takes them
  // all on.
  py::dict Members() const;

  // Records a handler-level problem (the first one wins).
  void Fail(std::string message);
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // {"error": error()} with 400: every request refused for its shape (a
  // body or a member of the wrong kind) is a bad request, on every route;
  // 413 for a body past its limit.
  py::object Reject(py::handle module) const;

 private:
  RequestReader(py::object members, bool from_query)
      : members_(std::move(members)), query_(from_query) {}
  py::object members_;  // a dict (JSON body) or the framework's args
  bool query_;
  std::string error_;
  int error_status_ = 400;
};

// The HTTP status a failed core Status answers with: invalid argument 400,
// permission 403, not found 404, conflict 409, resource exhausted 429,
// time-out 504, a failure or an I/O error 500. The one place a code becomes an HTTP status; an OK
// Status passed by mistake answers 500, never a success.
int HttpStatusOf(const Status& status);

// {"error": status.message()} with HttpStatusOf(status).
py::object StatusReply(py::handle module, const Status& status);
// `members` followed by "error": status.message(), with HttpStatusOf(status),
// for a route whose failures carry more than the error ({"ok": false, ...}).
py::object StatusReply(py::handle module, const Status& status, const py::dict& members);

// Runs `body` with the GIL released (the one release around a core call);
// the GIL comes back through the gate (see python_gate.h): a request thread
// whose call ends while the server exits stops there instead of crashing.
template <class Body>
auto WithoutGil(Body&& body) {
  GilReleased unlocked;
  return std::forward<Body>(body)();
}

// ---- Reads of the request beside its body ----------------------------------

// The first value of the query parameter `name`; nullopt when it is absent
// or not valid text.
std::optional<std::string> QueryValue(py::handle module, const char* name);

// The file part `name` of a form upload (the framework's file object), or
// None when the request carries none.
py::object UploadedFile(py::handle module, const char* name);

// The client's address as the framework gives it; "" when it is unknown or
// not valid text.
std::string RemoteAddress(py::handle module);

}  // namespace quillon::glue

#endif  // QUILLON_BINDINGS_COMMON_REQUEST_H_
