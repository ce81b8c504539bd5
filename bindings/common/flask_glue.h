// Shared glue between the C++ route handlers and the Flask host: the body
// as the framework parses it (for the request reader), building replies,
// and registering routes on a blueprint. Everything here runs with the GIL held.
#ifndef QUILLON_BINDINGS_COMMON_FLASK_GLUE_H_
#define QUILLON_BINDINGS_COMMON_FLASK_GLUE_H_

#include <pybind11/pybind11.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string>

namespace quillon::glue {

namespace py = pybind11;

// Python truthiness (None, False, 0, "", [], {} are false).
bool Truthy(py::handle value);

// The request's JSON body, or None when it is missing, not declared as JSON
// or not valid JSON. Handlers read it through the request reader
// (request.h), which checks it.
py::object JsonBodyOrNone(py::handle module);

// The JSON response for `reply` (JsonResponse of json_reply.h: what
// `jsonify(reply)` through the module's binding answers), with an optional
// status.
py::object Reply(py::handle module, py::handle reply, int status = 200);

// {"error": text} with `status`.
py::object ErrorReply(py::handle module, const std::string& text, int status);

// `text` as one POSIX shell word, through the module's `shlex_quote`.
std::string Quote(py::handle module, py::handle text);
std::string Quote(py::handle module, const std::string& text);

// Binds `names` of the host module `utils` as attributes of `module`; a
// missing name fails the import the way `from utils import name` would.
void BindFromUtils(py::module_& module, std::initializer_list<const char*> names);

// Binds `Blueprint`, `jsonify`, `request` (and `Response` when asked) from
// Flask as attributes of `module`.
void BindFlask(py::module_& module, bool with_response = false);

// A route handler: given its module, answers the current request.
using Handler = py::object (*)(py::handle module);

// Defines a module function `name`, taking no arguments, that answers the
// current request with `handler(module)`.
void DefineHandler(py::module_& module, const char* name, Handler handler);

// Registers the module attribute `name` on the module's `bp` for one rule
// and method, through `handle_error` when `wrapped`, and rebinds `name` to
// what the route decorator returned.
void RegisterRoute(py::module_& module, const char* method, const char* rule, const char* name,
                   bool wrapped);

// One row of a module's route table: the handler itself is named, so a
// route without one does not compile.
struct Route {
  const char* method;
  const char* rule;
  const char* endpoint;  // the module attribute (and Flask endpoint) it becomes
  Handler handler;
  bool wrapped;  // through the host's handle_error
  // A rule with one variable names it here and its handler below (made
  // with PathRoute); `handler` is then null.
  const char* path_param = nullptr;
  py::object (*path_handler)(py::handle module, py::handle value) = nullptr;
  // The most bytes its request body may hold, for a route that takes more
  // than every other one (a file upload); 0: the server-wide limit
  // (request.h, kRequestBodyBytes). Kept in the module's
  // _REQUEST_BODY_LIMITS, by endpoint.
  size_t body_limit = 0;
};

// A route handler whose rule has one variable: given its module and the
// text of that path segment (as the router hands it over), answers the
// current request.
using PathHandler = py::object (*)(py::handle module, py::handle value);

// A row whose rule has the one variable `param`: the module function takes
// exactly that parameter, by position or by its name (the router passes it
// by name).
constexpr Route PathRoute(const char* method, const char* rule, const char* endpoint,
                          const char* param, PathHandler handler, bool wrapped,
                          size_t body_limit = 0) {
  return Route{method, rule, endpoint, nullptr, wrapped, param, handler, body_limit};
}

// For each row in table order: defines the module function `endpoint`
// answering with `handler`, wraps it in `handle_error` when asked and
// registers it on the module's `bp`. Then joins the module to the server's
// one registry of child processes (child_cleanup.h).
void RegisterRoutes(py::module_& module, std::span<const Route> table);

// Creates the module's blueprint as its attribute `bp`. Every blueprint of
// ours is made here, so request checks that all routes need are added in
// one place: before any handler runs, a request whose Host names another
// server (DNS rebinding) or whose Origin is another site's is answered 403
// with a JSON error, and one whose body is past the route's limit 413
// (request.h, RefuseOversizedBody).
void MakeBlueprint(py::module_& module, const char* name);
// The same with a URL prefix before every rule of the blueprint.
void MakeBlueprint(py::module_& module, const char* name, const char* url_prefix);

}  // namespace quillon::glue

#endif  // QUILLON_BINDINGS_COMMON_FLASK_GLUE_H_
