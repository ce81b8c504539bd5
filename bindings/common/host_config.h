// The one reader of the host's configuration (`load_config()` of the host
// module `utils`). Every module reads it here, once per use, into a typed
// struct; nothing is cached, so a change stored meanwhile is seen by the
// next read. Everything here is called with the GIL held; it lets go of
// it only while the workspace paths are resolved (the root rule).
//
// One root rule: a workspace that resolves to the root folder (also through
// a link) is never served. A configured one reads as unset (the host's
// WORKSPACE, with one line saying so); a WORKSPACE that is the root fails
// the read with ValueError kRootWorkspace.
//
// One text rule: a member counts when it is a non-empty str, taken as the
// file system takes it (os.fsencode: UTF-8, with the lone surrogates that
// stand for the undecodable bytes of a file name turned back into those
// bytes, as os.fsdecode made them). Anything else (absent, null, a number,
// a list, "", a surrogate no file name holds) counts as not configured. An
// unconfigured `workspace` is the host's WORKSPACE.
//
// One failure rule: the configuration is unreadable when load_config()
// raises or answers something other than an object; nothing else fails a
// read. What an unreadable configuration means is the caller's to say, by
// the route's documented behaviour: its error propagates (the host's
// handle_error answers it) or it reads as {}.
#ifndef QUILLON_BINDINGS_COMMON_HOST_CONFIG_H_
#define QUILLON_BINDINGS_COMMON_HOST_CONFIG_H_

#include <pybind11/pybind11.h>

#include <optional>
#include <string>

namespace quillon::glue {

namespace py = pybind11;

inline constexpr char kRootWorkspace[] =
    "The workspace is the root folder (/): the server does not serve from there";

struct HostConfig {
  // The configuration object as load_config() answered it ({} when it was
  // unreadable and read as empty), for the writers that merge into it and
  // the routes that show it.
  py::dict members;
  // `workspace` as stored, whatever its value, else WORKSPACE: what the
  // status routes show and what a restarted server is handed.
  py::object stored_workspace;
  std::string workspace;  // the workspace root
  // Its canonical form as resolved when the configuration was read (""
  // when it could not be resolved, or is empty): a reader that needs it
  // does not resolve it again.
  std::string workspace_real;
  std::string project;             // the open project; "" when none is
  std::string venv_path;           // the chosen environment; "" when none
  std::string github_token;        // "" when none is stored
  std::string github_auth_method;  // how the token was got; "" when unknown
};

// An unreadable configuration: its error propagates, or it reads as {}.
enum class Unreadable { kRaise, kEmpty };

// `value` by the text rule, or nullopt.
std::optional<std::string> ConfigText(py::handle value);

// A configured text as Python has it (os.fsdecode), for a reply or a call.
py::str ConfigStr(const std::string& text);

// Reads the configuration through `host`'s `load_config` and `WORKSPACE`
// (a route module's bindings, which tests replace, or `utils` itself).
HostConfig ReadHostConfig(py::handle host, Unreadable on_unreadable);

// The same with `load_config` and the default workspace given apart (a
// module that takes load_config afresh from utils but keeps the WORKSPACE
// it bound at load).
HostConfig ReadHostConfig(py::handle load_config, py::handle default_workspace,
                          Unreadable on_unreadable);

// A configuration object already loaded (a helper handed one), by the
// same rules; one that is not an object raises TypeError.
HostConfig HostConfigOf(py::handle config, py::handle default_workspace);

}  // namespace quillon::glue

#endif  // QUILLON_BINDINGS_COMMON_HOST_CONFIG_H_
