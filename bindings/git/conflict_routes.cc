// GET /api/git/conflicts and POST /api/git/conflict-resolve: the unmerged
// files with their conflict blocks, and rewriting one block by the user's
// choice; plus the module function _parse_conflict_markers.
#include <Python.h>

#include "bindings/common/flask_glue.h"
#include "bindings/git/conflict_common.h"
#include "bindings/git/git_module.h"
#include "core/git/conflict_markers.h"
#include "core/base/path_contain.h"
#include "core/base/file_io.h"
#include "core/git/repo_files.h"

namespace quillon::git_bind {
namespace {

// Tried in order; each decodes the whole file strictly.
constexpr const char* kEncodings[] = {"utf-8", "utf-8-sig", "gbk", "gb2312", "latin-1"};

struct DecodedFile {
  std::string text;  // UTF-8
  const char* encoding;
};

std::optional<DecodedFile> DecodeWithChain(const std::string& bytes) {
  py::bytes raw(bytes);
  for (const char* encoding : kEncodings) {
    try {
      py::object text = raw.attr("decode")(encoding);
      return DecodedFile{text.cast<std::string>(), encoding};
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_UnicodeDecodeError) && !e.matches(PyExc_LookupError)) throw;
    }
  }
  return std::nullopt;
}

std::string EncodeAs(const std::string& text, const char* encoding) {
  return PyText(text).attr("encode")(encoding, "replace").cast<std::string>();
}

// Raises the OSError that reading `path` met, for handle_error to answer.
[[noreturn]] void RaiseReadError(const std::string& path, int error_number) {
  errno = error_number;
  PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
  throw py::error_already_set();
}

py::dict BlockDict(const ConflictBlock& block) {
  py::dict d;
  d["index"] = block.index;
  d["start_line"] = block.start_line;
  d["ours"] = TextList(block.ours);
  d["ours_start"] = block.ours_start;
  d["ours_label"] = PyText(block.ours_label);
  d["theirs"] = TextList(block.theirs);
  d["theirs_start"] = block.theirs_start;
  d["theirs_label"] = PyText(block.theirs_label);
  return d;
}

py::list BlockList(const std::vector<ConflictBlock>& blocks) {
  py::list list;
  for (const ConflictBlock& block : blocks) list.append(BlockDict(block));
  return list;
}

py::object ParseConflictMarkersFn(const py::str& content) {
  // "surrogatepass" so that any str, lone surrogates included, is parsed.
  const std::string text = content.attr("encode")("utf-8", "surrogatepass").cast<std::string>();
  std::vector<ConflictBlock> blocks;
  {
    py::gil_scoped_release unlocked;
    blocks = ParseConflictMarkers(text);
  }
  return BlockList(blocks);
}

py::dict Failure(const char* error) {
  py::dict reply;
  reply["ok"] = false;
  reply["error"] = error;
  return reply;
}

// One listed file: its blocks, or "Cannot read file"; nullopt when the path
// is no regular file inside the work tree.
std::optional<py::dict> FileEntry(const std::string& top, const std::string& path) {
  std::string bytes;
  std::string full;
  int error_number = 0;
  bool readable = true;
  {
    py::gil_scoped_release unlocked;
    if (!ConfinedJoin(top, path, &full) || !IsRegularFile(full)) return std::nullopt;
    Result<std::string> read = ReadFile(full);
    readable = read.ok();
    if (readable) bytes = std::move(*read);
    error_number = read.status().code() == StatusCode::kNotFound ? ENOENT : read.status().error_number();
  }
  if (!readable) RaiseReadError(full, error_number);
  py::dict entry;
  entry["file"] = PyText(path);
  const std::optional<DecodedFile> decoded = DecodeWithChain(bytes);
  if (!decoded) {
    entry["conflicts"] = py::list();
    entry["error"] = "Cannot read file";
    return entry;
  }
  std::vector<ConflictBlock> blocks;
  {
    py::gil_scoped_release unlocked;
    blocks = ParseConflictMarkers(ToEditingText(decoded->text, nullptr));
  }
  entry["conflicts"] = BlockList(blocks);
  return entry;
}

py::object GitConflicts(py::handle module) {
  const std::string folder = CallResolveCwd(module);
  // Unmerged paths are always tracked: untracked files need not be walked.
  const GitCall status = CallGitCmd(module, "status --porcelain -z -uno", folder);
  if (!status.ok) return glue::Reply(module, Failure("Failed to get git status"));
  const std::vector<std::string> paths = UnmergedFromStatusZ(status.out);
  py::list files;
  if (!paths.empty()) {
    // Status names paths from the top of the work tree, whatever the folder.
    const std::string top = WorkTreeTop(module, folder).value_or(folder);
    for (const std::string& path : paths) {
      if (std::optional<py::dict> entry = FileEntry(top, path)) files.append(*entry);
    }
  }
  py::dict reply;
  reply["ok"] = true;
  reply["files"] = files;
  return glue::Reply(module, reply);
}

// The block number as JSON gave it: a whole, non-negative number (true and
// false count as 1 and 0); anything else names no block.
std::optional<std::size_t> BlockNumber(py::handle value) {
  if (PyBool_Check(value.ptr())) return value.ptr() == Py_True ? 1 : 0;
  if (PyLong_Check(value.ptr())) {
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow || n < 0) return std::nullopt;
    return static_cast<std::size_t>(n);
  }
  if (PyFloat_Check(value.ptr())) {
    const double d = PyFloat_AsDouble(value.ptr());
    if (!(d >= 0) || d >= 9.0e18 || d != static_cast<double>(static_cast<long long>(d))) {
      return std::nullopt;
    }
    return static_cast<std::size_t>(d);
  }
  return std::nullopt;
}

py::object GitConflictResolve(py::handle module) {
  py::object body = glue::JsonBodyStrict(module);
  py::object file = body.attr("get")("file", "");
  py::object index = body.attr("get")("index", 0);
  py::object choice_word = body.attr("get")("choice", "ours");
  std::optional<ConflictChoice> choice;
  if (py::isinstance<py::str>(choice_word)) choice = ParseConflictChoice(choice_word.cast<std::string>());
  if (!choice) {
    return glue::Reply(module,
                       Failure("Invalid choice, must be \"ours\", \"theirs\", or \"both\""));
  }
  const std::string folder = CallResolveCwd(module);
  const std::optional<std::string> top = WorkTreeTop(module, folder);
  // Only a file that git counts as unmerged, inside this work tree, is ever
  // rewritten.
  const std::optional<std::vector<std::string>> unmerged = UnmergedPaths(module, folder);
  std::optional<std::string> target;
  if (top && unmerged && py::isinstance<py::str>(file)) {
    const std::string requested = file.cast<std::string>();
    py::gil_scoped_release unlocked;
    target = UnmergedFileTarget(*top, requested, *unmerged);
  }
  if (!target) return glue::Reply(module, Failure("File not found"));

  std::string bytes;
  int error_number = 0;
  bool readable = true;
  {
    py::gil_scoped_release unlocked;
    Result<std::string> read = ReadFile(*target);
    readable = read.ok();
    if (readable) bytes = std::move(*read);
    error_number = read.status().code() == StatusCode::kNotFound ? ENOENT : read.status().error_number();
  }
  if (!readable) RaiseReadError(*target, error_number);
  const std::optional<DecodedFile> decoded = DecodeWithChain(bytes);
  if (!decoded) return glue::Reply(module, Failure("Cannot read file"));

  const std::optional<std::size_t> number = BlockNumber(index);
  TextShape shape;
  std::optional<std::string> rewritten;
  {
    py::gil_scoped_release unlocked;
    const std::string text = ToEditingText(decoded->text, &shape);
    if (number) rewritten = ResolveConflictBlock(text, *number, *choice);
  }
  if (!rewritten) return glue::Reply(module, Failure("Conflict block not found"));

  const std::string encoded = EncodeAs(FromEditingText(*rewritten, shape), decoded->encoding);
  Status written;
  std::size_t remaining = 0;
  {
    py::gil_scoped_release unlocked;
    written = WriteWholeFile(*target, encoded, WriteMode::kExistingOnly);
    remaining = ParseConflictMarkers(*rewritten).size();
  }
  if (!written.ok()) {
    py::dict reply;
    reply["ok"] = false;
    reply["error"] = "Write failed: " + written.message();
    return glue::Reply(module, reply);
  }
  py::dict reply;
  reply["ok"] = true;
  reply["remaining_in_file"] = remaining;
  // The index is untouched, so git still counts the rewritten file.
  reply["total_unmerged_files"] = unmerged->size();
  reply["file"] = file;
  return glue::Reply(module, reply);
}

}  // namespace

py::str PyText(std::string_view text) {
  PyObject* str = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()),
                                       "surrogatepass");
  if (!str) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(str);
}

py::list TextList(const std::vector<std::string>& items) {
  py::list list;
  for (const std::string& item : items) list.append(PyText(item));
  return list;
}

std::optional<std::string> WorkTreeTop(py::handle module, const std::string& folder) {
  const GitCall run = CallGitCmd(module, "rev-parse --show-toplevel", folder);
  if (!run.ok) return std::nullopt;
  std::string top = run.out;
  if (!top.empty() && top.back() == '\n') top.pop_back();
  if (top.empty()) return std::nullopt;
  return top;
}

std::optional<RepoProbe> ProbeRepo(py::handle module, const std::string& folder) {
  const GitCall run = CallGitCmd(module, RepoProbeFragment(), folder);
  if (!run.ok) return std::nullopt;
  py::gil_scoped_release unlocked;
  return ReadRepoProbe(run.out, folder);
}

std::optional<std::vector<std::string>> UnmergedPaths(py::handle module, const std::string& folder) {
  const GitCall run = CallGitCmd(module, "diff --name-only --diff-filter=U -z", folder);
  if (!run.ok) return std::nullopt;
  return NulSeparatedNames(run.out);
}

void DefineConflictRoutes(py::module_& module) {
  DefineHandler(module, "git_conflicts", GitConflicts);
  DefineHandler(module, "git_conflict_resolve", GitConflictResolve);
  module.def("_parse_conflict_markers", &ParseConflictMarkersFn, py::arg("content"));
  DefineMergeRoutes(module);
}

}  // namespace quillon::git_bind
