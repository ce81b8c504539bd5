#include "bindings/common/flask_glue.h"

#include "bindings/common/child_cleanup.h"

#include <pybind11/stl.h>

#include "bindings/common/json_reply.h"
#include "bindings/common/request.h"
#include "core/base/request_origin.h"

namespace quillon::glue {

bool Truthy(py::handle value) {
  const int r = PyObject_IsTrue(value.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

py::object JsonBodyOrNone(py::handle module) {
  return module.attr("request").attr("get_json")(py::arg("silent") = true);
}

py::object Reply(py::handle module, py::handle reply, int status) {
  py::object response = JsonResponse(module, reply);
  if (status == 200) return response;
  return py::make_tuple(response, status);
}

py::object ErrorReply(py::handle module, const std::string& text, int status) {
  py::dict reply;
  reply["error"] = text;
  return Reply(module, reply, status);
}

std::string Quote(py::handle module, py::handle text) {
  return module.attr("shlex_quote")(text).cast<std::string>();
}

std::string Quote(py::handle module, const std::string& text) {
  return Quote(module, py::str(text));
}

void BindFromUtils(py::module_& module, std::initializer_list<const char*> names) {
  py::module_ utils = py::module_::import("utils");
  for (const char* name : names) {
    if (!py::hasattr(utils, name)) {
      throw py::import_error(std::string("cannot import name '") + name + "' from 'utils'");
    }
    module.attr(name) = utils.attr(name);
  }
}

void BindFlask(py::module_& module, bool with_response) {
  py::module_ flask = py::module_::import("flask");
  module.attr("Blueprint") = flask.attr("Blueprint");
  module.attr("jsonify") = flask.attr("jsonify");
  module.attr("request") = flask.attr("request");
  if (with_response) module.attr("Response") = flask.attr("Response");
}

void DefineHandler(py::module_& module, const char* name, Handler handler) {
  py::handle m = module;
  module.def(name, [m, handler]() { return handler(m); });
}

void RegisterRoute(py::module_& module, const char* method, const char* rule, const char* name,
                   bool wrapped) {
  py::list methods;
  methods.append(method);
  py::object decorator = module.attr("bp").attr("route")(rule, py::arg("methods") = methods);
  py::object handler = module.attr(name);
  if (wrapped) handler = module.attr("handle_error")(handler);
  module.attr(name) = decorator(handler);
}

void RegisterRoutes(py::module_& module, std::span<const Route> table) {
  py::dict body_limits;
  for (const Route& route : table) {
    if (route.body_limit > 0) body_limits[route.endpoint] = route.body_limit;
    if (route.path_param != nullptr) {
      py::handle m = module;
      const PathHandler handler = route.path_handler;
      module.def(
          route.endpoint, [m, handler](py::object value) { return handler(m, value); },
          py::arg(route.path_param));
      RegisterRoute(module, route.method, route.rule, route.endpoint, route.wrapped);
      continue;
    }
    DefineHandler(module, route.endpoint, route.handler);
    RegisterRoute(module, route.method, route.rule, route.endpoint, route.wrapped);
  }
  module.attr("_REQUEST_BODY_LIMITS") = body_limits;
  // Every route module may start children: all of them go in one registry,
  // which the server ends on a restart or at exit.
  ShareChildRegistry();
  // And its handlers let the GIL go: all of them come back through one gate.
  PythonGate::Install();
}

namespace {

constexpr char kForeignHost[] = "Request refused: the Host header does not name this server";
constexpr char kForeignOrigin[] = "Request refused: requests from other sites are not accepted";

// True when the request comes from a page of another site: a foreign
// Origin (a form post, a script's request), a browser's "Sec-Fetch-Site:
// cross-site" or a foreign Referer (a plain GET from an image or a link,
// which carries no Origin). A header that is not text counts as foreign.
bool FromAnotherSite(py::handle request, const std::string& host) {
  py::object headers = request.attr("headers");
  const std::string scheme = Utf8(request.attr("scheme")).value_or("");
  py::object origin = headers.attr("get")("Origin");
  if (!origin.is_none()) {
    const std::optional<std::string> text = Utf8(origin);
    if (!text || !OriginAllowed(*text, scheme, host)) return true;
  }
  py::object site = headers.attr("get")("Sec-Fetch-Site");
  if (!site.is_none()) {
    const std::optional<std::string> text = Utf8(site);
    if (!text || !FetchSiteAllowed(*text)) return true;
  }
  py::object referer = headers.attr("get")("Referer");
  if (!referer.is_none()) {
    const std::optional<std::string> text = Utf8(referer);
    if (!text || (!text->empty() && !RefererAllowed(*text, scheme, host))) return true;
  }
  return false;
}

// Runs before every handler of the blueprint: None lets the request through,
// a 403 reply ends it. A web page whose name an attacker points at this
// machine (DNS rebinding) sends its own name as Host; a page on another site
// is told by its Origin, or by what the browser says of a request without
// one (Sec-Fetch-Site, Referer). Neither reaches a handler.
py::object RefuseForeignRequest() {
  py::object request = py::module_::import("flask").attr("request");
  const std::string host = Utf8(request.attr("host")).value_or("");
  py::object listen = request.attr("environ").attr("get")("SERVER_NAME", "");
  const std::string listening = Utf8(listen).value_or("");
  std::optional<std::string> refusal;
  if (!HostAllowed(host, listening)) {
    refusal = kForeignHost;
  } else if (FromAnotherSite(request, host)) {
    refusal = kForeignOrigin;
  }
  if (!refusal) return py::none();
  // Answered before any module's handler: Flask's own jsonify makes it.
  return StatusReply(py::module_::import("flask"), Status::PermissionDenied(*refusal));
}

// Every request to one of the module's routes is checked before its handler.
void AddRequestChecks(py::module_& module) {
  py::handle m = module;
  module.attr("bp").attr("before_request")(py::cpp_function([m]() {
    py::object refused = RefuseForeignRequest();
    return refused.is_none() ? RefuseOversizedBody(m) : refused;
  }));
}

}  // namespace

void MakeBlueprint(py::module_& module, const char* name) {
  module.attr("bp") = module.attr("Blueprint")(name, module.attr("__name__"));
  AddRequestChecks(module);
}

void MakeBlueprint(py::module_& module, const char* name, const char* url_prefix) {
  module.attr("bp") =
      module.attr("Blueprint")(name, module.attr("__name__"), py::arg("url_prefix") = url_prefix);
  AddRequestChecks(module);
}

}  // namespace quillon::glue
