// GET and POST /api/config: the host configuration for the settings panel.
//
// Safety contract:
// - The stored GitHub token never leaves the server through this route: the
//   reply carries a fixed mask and `github_token_set`, and posting the mask
//   back leaves the stored token as it is.
// - An update is read and checked whole before anything is stored: a body
//   that is not a JSON object, a `workspace` that is not an absolute folder
//   path or is the root folder (it is the root of every containment check;
//   it is stored normalized), a token that is not
//   text or holds control characters (it ends up on a line of git's
//   credential protocol) or a value that cannot be stored as text is
//   refused with 400 and changes nothing.
// - Keys are merged under the host's configuration lock, with the
//   configuration read inside it, so a concurrent sign-in or environment
//   change stored meanwhile is kept.
// - A failing credential refresh is reported as a warning line; the update
//   it follows has been stored and is answered as done.
#include <string>

#include "bindings/common/flask_glue.h"
#include "bindings/common/guard.h"
#include "bindings/common/request.h"
#include "bindings/host_console/console_module.h"
#include "core/console/workspace_folder.h"

namespace quillon::console_bind {
namespace {

constexpr char kTokenMask[] = "********";
// A reply member of GET, never stored.
constexpr char kTokenSetKey[] = "github_token_set";

bool HasControlCharacter(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Holds the host's configuration lock (when it has one) for a scope.
class ConfigLock {
 public:
  explicit ConfigLock(py::object lock) : lock_(std::move(lock)) {
    if (!lock_.is_none()) lock_.attr("acquire")();
  }
  ~ConfigLock() {
    if (lock_.is_none()) return;
    glue::RunQuietly("host_console config lock", [this] { lock_.attr("release")(); });
  }
  ConfigLock(const ConfigLock&) = delete;
  ConfigLock& operator=(const ConfigLock&) = delete;

 private:
  py::object lock_;
};

void PrintLine(const std::string& head, py::handle detail) {
  py::module_::import("builtins")
      .attr("print")(py::str(head) + RedactedText(detail), py::arg("flush") = true);
}

// Checks the members this route looks at, and that the whole body can be
// stored as UTF-8 JSON text. The workspace's normalized form is put in
// `*workspace`.
void CheckUpdate(glue::RequestReader& reader, py::handle data, std::string* workspace) {
  if (reader.Has("workspace")) {
    py::object value = reader.Raw("workspace");
    std::optional<std::string> path = glue::Utf8(value);
    if (!path) {
      reader.Fail("workspace must be an absolute folder path");
    } else if (Result<std::string> normal = console::NormalizeWorkspacePath(*path); !normal.ok()) {
      reader.Fail(normal.status().message());
    } else {
      *workspace = std::move(*normal);
    }
  }
  if (reader.Has("github_token")) {
    std::optional<std::string> token = reader.OptText("github_token");
    if (token && HasControlCharacter(*token))
      reader.Fail("github_token must not contain control characters");
  }
  try {
    py::module_ json = py::module_::import("json");
    json.attr("dumps")(data, py::arg("ensure_ascii") = false).attr("encode")("utf-8");
  } catch (py::error_already_set&) {
    reader.Fail("configuration values must be valid text");
  }
}

}  // namespace

py::object GetConfig(py::handle module) {
  const glue::HostConfig config = ReadConfig(module, Utils().attr("load_config"));
  py::dict reply;
  for (auto item : config.members) reply[item.first] = item.second;
  bool token_set = false;
  if (reply.contains("github_token")) {
    token_set = glue::Truthy(reply["github_token"]);
    if (token_set) reply["github_token"] = kTokenMask;
  }
  reply[kTokenSetKey] = token_set;
  return glue::Reply(module, reply);
}

py::object UpdateConfig(py::handle module) {
  py::module_ utils = Utils();
  py::object save_config = utils.attr("save_config");
  py::object load_config = utils.attr("load_config");

  glue::RequestReader reader = glue::RequestReader::Body(module, /*object_required=*/true);
  if (!reader.ok()) return reader.Reject(module);
  py::dict posted = reader.Members();
  std::string workspace_path;
  CheckUpdate(reader, posted, &workspace_path);
  if (!reader.ok()) return reader.Reject(module);

  // What gets merged: the body without our reply-only member, and without
  // the token when it is the mask a GET handed out.
  py::dict data;
  for (auto item : posted) {
    const std::string key = py::str(item.first).cast<std::string>();
    if (key == kTokenSetKey) continue;
    if (key == "github_token" && py::isinstance<py::str>(item.second) &&
        item.second.cast<std::string>() == kTokenMask) {
      continue;
    }
    data[item.first] = item.second;
  }

  // A posted workspace is stored in its normalized form, and must exist as
  // a folder (that is not the root folder through a link) before it is.
  if (data.contains("workspace")) {
    data["workspace"] = workspace_path;
    Status made = glue::WithoutGil([&workspace_path] {
      Status not_root = console::CheckNotRootFolder(workspace_path);
      return not_root.ok() ? console::MakeFolders(workspace_path) : not_root;
    });
    // Whatever kept the folder from being made, the posted value is refused.
    if (!made.ok()) return glue::StatusReply(module, Status::InvalidArgument(made.message()));
  }

  py::object new_token =
      data.contains("github_token") ? py::object(data["github_token"]) : py::none();
  bool token_changed = false;
  py::object workspace = py::none();
  {
    ConfigLock lock(py::getattr(utils, "_config_lock", py::none()));
    py::dict config = ReadConfig(module, load_config).members;
    // The stored token as stored: a stored null is not the empty text.
    py::object old_token = config.attr("get")("github_token", "");
    token_changed = !new_token.is_none() && new_token.not_equal(old_token);
    for (auto item : data) config[item.first] = item.second;
    workspace = config.attr("get")("workspace");
    save_config(config);
  }

  // The stored workspace (not posted here) is made again if it went
  // missing; the update itself is done either way.
  if (!data.contains("workspace")) {
    if (std::optional<std::string> path = glue::ConfigText(workspace);
        path && console::CheckWorkspacePath(*path).ok()) {
      Status made = glue::WithoutGil([&path] { return console::MakeFolders(*path); });
      if (!made.ok())
        PrintLine("[config] warning: cannot create the workspace folder: ",
                  py::str(made.message()));
    }
  }

  py::object refreshed = py::int_(0);
  if (token_changed) {
    try {
      py::object git = py::module_::import("importlib").attr("import_module")("routes.git");
      refreshed = git.attr("_refresh_all_project_git_auth")(new_token);
    } catch (py::error_already_set& e) {
      refreshed = py::int_(0);
      PrintLine("[config] warning: failed to refresh project git auth: ", e.value());
    }
  }

  py::dict reply;
  reply["ok"] = true;
  reply["token_changed"] = token_changed;
  reply["projects_refreshed"] = refreshed;
  return glue::Reply(module, reply);
}

}  // namespace quillon::console_bind
