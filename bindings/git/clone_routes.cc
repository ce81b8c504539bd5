// POST /api/git/clone, GET /api/git/remote and POST /api/git/remote-add.
//
// Every value from the request reaches git after --end-of-options, so a URL
// or remote name that begins with a dash is never read as an option (a clone
// URL "--upload-pack=<command>" would otherwise run the command). Credentials
// in URLs are masked in every reply and log line; what git stores stays as
// the user sent it.
#include <string>

#include "bindings/common/flask_glue.h"
#include "bindings/git/git_module.h"
#include "core/git/git_remote.h"
#include "core/base/path_contain.h"
#include "core/git/url_credentials.h"

namespace quillon::git_bind {
namespace {

using glue::Truthy;

constexpr double kCloneTimeout = 300;
constexpr double kSetUrlTimeout = 10;

// The folder name git itself would pick: the URL's last piece without
// trailing slashes and without a lower-case ".git" suffix.
std::string NameFromUrl(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  const size_t slash = url.rfind('/');
  std::string name = slash == std::string::npos ? url : url.substr(slash + 1);
  if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".git") == 0) name.resize(name.size() - 4);
  return name;
}

// `target` relative to `root`; both canonical, `target` inside `root`.
std::string RelativeTo(const std::string& root, const std::string& target) {
  if (target == root) return ".";
  return target.substr(root == "/" ? 1 : root.size() + 1);
}

py::object GitClone(py::handle module) {
  py::object body = glue::JsonBodyStrict(module);
  py::object url_value = body.attr("get")("url", "");
  py::object path_value = body.attr("get")("path", "");
  py::object config = module.attr("load_config")();
  py::object workspace_value = config.attr("get")("workspace", module.attr("WORKSPACE"));
  if (!Truthy(url_value)) return ErrorReply(module, "URL required", 400);
  const std::string url = RequireText(url_value, "url");
  const std::string workspace = RequireText(workspace_value, "workspace");
  const std::string clean_url = module.attr("_strip_token_from_url")(url).cast<std::string>();
  const std::string rel = Truthy(path_value) ? RequireText(path_value, "path") : NameFromUrl(url);

  std::string root;
  std::string target;
  bool inside = false;
  {
    py::gil_scoped_release unlocked;
    root = RealPath(workspace);
    inside = ConfinedJoin(workspace, rel, &target);
  }
  if (!inside) return ErrorReply(module, "Target folder must be inside the workspace", 400);

  const GitCall clone = CallGitCmd(
      module, "clone --end-of-options " + Quote(module, url) + " " + Quote(module, target),
      workspace, kCloneTimeout);
  if (!clone.ok) return ErrorReply(module, MaskUrlCredentials(clone.err), 500);

  py::dict reply;
  reply["ok"] = true;
  reply["path"] = RelativeTo(root, target);
  if (!UrlCarriesUserInfo(url)) return glue::Reply(module, reply);

  const GitCall set_url = CallGitCmd(
      module, "remote set-url --end-of-options origin " + Quote(module, clean_url), target,
      kSetUrlTimeout);
  if (set_url.ok) {
    py::print("[git/clone] stripped token from remote URL in " + target, py::arg("flush") = true);
  } else {
    // The clone stands, but its configuration still holds the credentials:
    // the user must hear it rather than a plain success.
    py::print("[git/clone] warning: could not remove credentials from remote URL in " + target,
              py::arg("flush") = true);
    reply["warning"] =
        "Cloned, but the remote origin still holds the credentials from the URL: " +
        MaskUrlCredentials(set_url.err);
  }
  py::object token = config.attr("get")("github_token", "");
  if (!Truthy(token)) token = py::str(HttpsUserInfo(url));
  if (Truthy(token)) module.attr("_setup_git_auth")(target, token);
  return glue::Reply(module, reply);
}

py::object GitRemote(py::handle module) {
  const std::string folder = CallResolveCwd(module);
  const GitCall run = CallGitCmd(module, "remote -v", folder);
  py::list remotes;
  if (run.ok) {
    for (const RemoteEntry& e : ParseRemoteList(run.out)) {
      py::dict item;
      item["name"] = e.name;
      item["url"] = MaskUrlCredentials(e.url);
      remotes.append(item);
    }
  }
  py::dict reply;
  reply["remotes"] = remotes;
  return glue::Reply(module, reply);
}

// A request member as Python's str.strip() leaves it; anything but text
// (null included) is refused the way the handler's error path reports it.
std::string StrippedText(py::handle value, const char* what) {
  RequireText(value, what);
  return value.attr("strip")().cast<std::string>();
}

py::object GitRemoteAdd(py::handle module) {
  py::object body = glue::JsonBodyStrict(module);
  if (!Truthy(body)) body = py::dict();
  const std::string name = StrippedText(body.attr("get")("name", "origin"), "name");
  const std::string url = StrippedText(body.attr("get")("url", ""), "url");
  if (name.empty()) return ErrorReply(module, "Remote name is required", 400);
  if (url.empty()) return ErrorReply(module, "Remote URL is required", 400);

  const std::string folder = CallResolveCwd(module);
  const std::string quoted_name = Quote(module, name);
  const bool exists =
      CallGitCmd(module, "remote get-url --end-of-options " + quoted_name, folder).ok;
  const char* verb = exists ? "set-url" : "add";
  const GitCall run = CallGitCmd(
      module,
      std::string("remote ") + verb + " --end-of-options " + quoted_name + " " + Quote(module, url),
      folder);
  if (!run.ok) {
    return ErrorReply(module,
                      std::string(exists ? "更新远程地址失败: " : "添加远程地址失败: ") +
                          MaskUrlCredentials(run.err),
                      500);
  }
  // A failing sweep must not turn a stored remote into an error.
  try {
    py::object token = module.attr("load_config")().attr("get")("github_token", "");
    if (Truthy(token)) module.attr("_setup_git_auth")(folder, token);
  } catch (py::error_already_set&) {
  } catch (const std::exception&) {
  }
  py::dict reply;
  reply["ok"] = true;
  reply["action"] = exists ? "updated" : "added";
  reply["name"] = name;
  reply["url"] = MaskUrlCredentials(url);
  return glue::Reply(module, reply);
}

}  // namespace

void DefineCloneAndRemoteRoutes(py::module_& module) {
  DefineHandler(module, "git_clone", GitClone);
  DefineHandler(module, "git_remote", GitRemote);
  // Defined directly rather than through DefineHandler to carry its
  // documentation text, which the route wrapper passes on.
  py::handle m = module;
  py::options options;
  options.disable_function_signatures();
  module.def("git_remote_add", [m]() { return GitRemoteAdd(m); },
             "Add or update a remote for the current repository.");
}

}  // namespace quillon::git_bind
