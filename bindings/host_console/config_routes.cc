// GET and POST /api/config: the host configuration for the settings panel.
//
// Safety contract:
// - The stored GitHub token never leaves the server through this route: the
//   reply carries a fixed mask and `github_token_set`, and posting the mask
//   back leaves the stored token as it is.
// - An update is read and checked whole before anything is stored: a body
//   that is not a JSON object, a `workspace` that is not an absolute folder
//   path or is the root folder (it is the root of every containment check;
//   it is stored normalized; null or "" removes it, so the host's WORKSPACE
//   holds again), a token that is not text or holds control characters (it
//   ends up on a line of git's credential protocol), another member the
//   system reads as text that is not text, a value that cannot be stored as
//   text, a member past its budget or a configuration that would be past
//   its own is refused with 400 and changes nothing. The stored file thus
//   stays small: every git child reads it.
// - Keys are merged under the host's configuration lock, with the
//   configuration read inside it, so a concurrent sign-in or environment
//   change stored meanwhile is kept.
// - A failing credential refresh is reported as a warning line; the update
//   it follows has been stored and is answered as done.
#include <string>

#include "bindings/common/flask_glue.h"
#include "bindings/common/guard.h"
#include "bindings/common/json_value.h"
#include "bindings/common/request.h"
#include "bindings/host_console/console_module.h"
#include "core/console/config_budget.h"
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

// The members the system reads as text: null or text, nothing else.
constexpr const char* kTextMembers[] = {"project", "venv_path", "github_auth_method",
                                        "project_type", "mirel_server_url"};

// The configuration's budget: the host's, where it names one.
struct Budget {
  size_t whole = console::kConfigBytes;
  size_t member = console::kConfigMemberBytes;
};

Budget BudgetOf(py::handle utils) {
  Budget budget;
  for (auto [name, out] : {std::pair{"CONFIG_BYTES_LIMIT", &budget.whole},
                           std::pair{"CONFIG_MEMBER_BYTES_LIMIT", &budget.member}}) {
    py::object value = py::getattr(utils, name, py::none());
    if (PyLong_CheckExact(value.ptr()) && py::int_(value).cast<long long>() > 0) {
      *out = value.cast<size_t>();
    }
  }
  return budget;
}

// What an update asks of the workspace.
struct WorkspaceChange {
  bool posted = false;
  bool reset = false;      // null or "": back to the host's WORKSPACE
  std::string normalized;  // otherwise: the path as it is stored
};

// Checks every member to be merged: the ones the system reads (the
// workspace an absolute folder path, the token text without control
// characters, the other texts text), and each one's size; the whole body
// must be storable as UTF-8 JSON text.
WorkspaceChange CheckUpdate(glue::RequestReader& reader, const py::dict& data,
                            const Budget& budget) {
  WorkspaceChange workspace;
  if (data.contains("workspace")) {
    workspace.posted = true;
    py::object value = data["workspace"];
    std::optional<std::string> path = glue::Utf8(value);
    if (value.is_none() || (path && path->empty())) {
      workspace.reset = true;
    } else if (!path) {
      reader.Fail("workspace must be an absolute folder path");
    } else if (Result<std::string> normal = console::NormalizeWorkspacePath(*path); !normal.ok()) {
      reader.Fail(normal.status().message());
    } else {
      workspace.normalized = std::move(*normal);
    }
  }
  if (data.contains("github_token")) {
    std::optional<std::string> token = reader.OptText("github_token");
    if (token && HasControlCharacter(*token))
      reader.Fail("github_token must not contain control characters");
  }
  for (const char* name : kTextMembers) {
    if (!data.contains(name)) continue;
    // The project folder and the environment are paths: held to the
    // longest one the system takes, like the workspace.
    const std::string_view member(name);
    if (member == "project" || member == "venv_path") {
      reader.PathText(name);
    } else {
      reader.OptText(name);
    }
  }
  for (auto item : data) {
    const std::optional<std::string> name = glue::Utf8(item.first);
    const Result<JsonValue> value = glue::FromPython(item.second);
    if (!name || !value.ok()) {
      // The cause, when it is not the text: a value nested past the depth
      // limit (or a number too large) is no text problem.
      const std::string cause = name && !value.ok() ? value.status().message() : "";
      reader.Fail(cause.rfind("a value nested", 0) == 0 || cause.rfind("a number", 0) == 0
                      ? *name + " cannot be stored: " + cause
                      : "configuration values must be valid text");
      break;
    }
    const std::string text = value->dump();
    const size_t bytes = JsonValue(*name).dump().size() + 1 + text.size();
    if (Status fits = console::CheckMemberBytes(*name, bytes, budget.member); !fits.ok()) {
      reader.Fail(fits.message());
      break;
    }
    // Checked before anything is written: the host's JSON writer gives up
    // on a value about a thousand levels deep, and the file's readers
    // before that.
    if (Status shallow = console::CheckMemberDepth(*name, text); !shallow.ok()) {
      reader.Fail(shallow.message());
      break;
    }
  }
  return workspace;
}

// The configuration's size as the host stores it (json.dumps with indent=2,
// ensure_ascii=False, in UTF-8).
size_t StoredBytes(const py::dict& config) {
  py::object text = py::module_::import("json").attr("dumps")(config, py::arg("indent") = 2,
                                                              py::arg("ensure_ascii") = false);
  return py::len(text.attr("encode")("utf-8", "surrogatepass"));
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
  const Budget budget = BudgetOf(utils);

  glue::RequestReader reader = glue::RequestReader::Body(module, /*object_required=*/true);
  if (!reader.ok()) return reader.Reject(module);
  // What gets merged: the body without our reply-only member, and without
  // the token when it is the mask a GET handed out.
  py::dict data;
  for (auto item : reader.Members()) {
    const std::optional<std::string> key = glue::Utf8(item.first);
    if (key == kTokenSetKey) continue;
    if (key == "github_token" && glue::Utf8(item.second) == kTokenMask) continue;
    data[item.first] = item.second;
  }
  const WorkspaceChange workspace = CheckUpdate(reader, data, budget);
  if (!reader.ok()) return reader.Reject(module);

  // A posted workspace is stored in its normalized form, and must exist as
  // a folder (that is not the root folder through a link) before it is.
  // Null or "" removes it: the host's WORKSPACE is the workspace again.
  if (workspace.posted && !workspace.reset) {
    const std::string& path = workspace.normalized;
    data["workspace"] = path;
    Status made = glue::WithoutGil([&path] {
      Status not_root = console::CheckNotRootFolder(path);
      return not_root.ok() ? console::MakeFolders(path) : not_root;
    });
    // Whatever kept the folder from being made, the posted value is refused.
    if (!made.ok()) return glue::StatusReply(module, Status::InvalidArgument(made.message()));
  }

  py::object new_token =
      data.contains("github_token") ? py::object(data["github_token"]) : py::none();
  bool token_changed = false;
  py::object stored_workspace = py::none();
  {
    ConfigLock lock(py::getattr(utils, "_config_lock", py::none()));
    py::dict config = ReadConfig(module, load_config).members;
    // The stored token as stored: a stored null is not the empty text.
    py::object old_token = config.attr("get")("github_token", "");
    token_changed = !new_token.is_none() && new_token.not_equal(old_token);
    for (auto item : data) config[item.first] = item.second;
    if (workspace.reset) config.attr("pop")("workspace", py::none());
    if (Status fits = console::CheckConfigBytes(StoredBytes(config), budget.whole); !fits.ok()) {
      return glue::StatusReply(module, fits);
    }
    stored_workspace = config.attr("get")("workspace");
    save_config(config);
  }

  // The stored workspace (not posted here) is made again if it went
  // missing; the update itself is done either way.
  if (!workspace.posted) {
    if (std::optional<std::string> path = glue::ConfigText(stored_workspace);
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
