// GET /api/git/conflicts and POST /api/git/conflict-resolve: the unmerged
// files with their conflict blocks, and rewriting one block by the user's
// choice; plus the module function _parse_conflict_markers.
//
// Safety: which file may be read or rewritten is decided by the core; this
// file only supplies Python's codecs for the file's encoding.
#include <Python.h>

#include "bindings/common/python_gate.h"
#include "bindings/common/text.h"
#include "bindings/git/git_module.h"
#include "core/git/conflict_files.h"
#include "core/git/conflict_markers.h"

namespace quillon::git_bind {
namespace {

// A file the listing left unread because its budget was spent.
const std::string kPastListingBudget = "Not read: past the listing budget of " +
                                       std::to_string(git::kConflictListingBytes) +
                                       " bytes of files";

// Tried in order; each decodes the whole file strictly.
constexpr const char* kEncodings[] = {"utf-8", "utf-8-sig", "gbk", "gb2312", "latin-1"};

// Python's codecs, called from the core without the GIL: each call takes
// it. An unexpected Python error is kept for Reraise(), like ModuleRunner.
class PythonCodec final : public git::TextCodec {
 public:
  std::optional<Decoded> Decode(std::string_view bytes) override {
    if (failure_) return std::nullopt;
    glue::GilReacquired gil;
    try {
      py::bytes raw(bytes.data(), bytes.size());
      for (const char* encoding : kEncodings) {
        try {
          py::object text = raw.attr("decode")(encoding);
          return Decoded{text.cast<std::string>(), encoding};
        } catch (py::error_already_set& e) {
          if (!e.matches(PyExc_UnicodeDecodeError) && !e.matches(PyExc_LookupError)) throw;
        }
      }
    } catch (...) {
      failure_ = std::current_exception();
    }
    return std::nullopt;
  }

  std::string Encode(std::string_view text, const std::string& encoding) override {
    if (failure_) return std::string();
    glue::GilReacquired gil;
    try {
      return PyText(text).attr("encode")(encoding, "replace").cast<std::string>();
    } catch (...) {
      failure_ = std::current_exception();
    }
    return std::string();
  }

  void Reraise() {
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  }

 private:
  std::exception_ptr failure_;
};

template <class Flow>
auto RunWithCodec(py::handle module, Access access, Flow&& flow) {
  PythonCodec codec;
  auto outcome = RunFlow(
      module, [&](git::Runner& runner) { return flow(runner, codec); }, access);
  codec.Reraise();
  return outcome;
}

py::dict BlockDict(const git::ConflictBlock& block) {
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

py::list BlockList(const std::vector<git::ConflictBlock>& blocks) {
  py::list list;
  for (const git::ConflictBlock& block : blocks) list.append(BlockDict(block));
  return list;
}

py::object ParseConflictMarkersFn(const py::str& content) {
  // Lone surrogates kept, so that any str is parsed.
  const std::string text = glue::Utf8KeepingSurrogates(content);
  return BlockList(glue::WithoutGil([&] { return git::ParseConflictMarkers(text); }));
}

py::object Failure(py::handle module, const std::string& error) {
  py::dict reply;
  reply["ok"] = false;
  reply["error"] = PyText(error);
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

}  // namespace

py::object GitConflicts(py::handle module) {
  std::string folder;
  if (std::optional<py::object> refused = WorkFolder(module, &folder, RepoCheck::kByRoute))
    return *refused;
  const std::string workspace = WorkspaceRoot(module);
  if (std::optional<py::object> refused = RepositoryRefusedOkFalse(module, folder)) return *refused;
  // Held until the reply is made: what the files became counts against the
  // budget all listings share until then.
  ByteGate::Hold held;
  const Result<std::vector<git::ConflictFile>> listed =
      RunWithCodec(module, Access::kReadOnly, [&](git::Runner& runner, git::TextCodec& codec) {
        return git::ListConflicts(runner, codec, folder, workspace, git::kConflictFileBytes,
                                  git::kConflictListingBytes, &git::ConflictListingGate(), &held);
      });
  if (!listed.ok()) {
    if (listed.status().code() == StatusCode::kIoError)
      return glue::StatusReply(module, listed.status());
    return Failure(module, listed.status().message());
  }
  py::list files;
  for (const git::ConflictFile& file : *listed) {
    py::dict entry;
    entry["file"] = PyText(file.path);
    entry["conflicts"] = BlockList(file.blocks);
    if (file.unreadable) entry["error"] = "Cannot read file";
    if (file.past_listing_budget) entry["error"] = kPastListingBudget;
    if (file.changed_while_read) entry["error"] = "Not read: changed while read";
    files.append(entry);
  }
  py::dict reply;
  reply["ok"] = true;
  reply["files"] = files;
  return glue::Reply(module, reply);
}

py::object GitConflictResolve(py::handle module) {
  glue::RequestReader in = glue::RequestReader::Body(module, /*object_required=*/true);
  if (!in.ok()) return Rejected(module, in);
  git::ResolveRequest request;
  py::object file = in.Has("file") ? in.Raw("file") : py::object(py::str(""));
  request.file = glue::Utf8(file);
  if (request.file && !in.PathFits("file", *request.file)) return Rejected(module, in);
  request.index = in.Has("index") ? BlockNumber(in.Raw("index")) : std::optional<std::size_t>(0);
  std::optional<git::ConflictChoice> choice = git::ConflictChoice::kOurs;
  if (in.Has("choice")) {
    const std::optional<std::string> word = glue::Utf8(in.Raw("choice"));
    choice = word ? git::ParseConflictChoice(*word) : std::nullopt;
  }
  if (!choice) return Failure(module, "Invalid choice, must be \"ours\", \"theirs\", or \"both\"");
  request.choice = *choice;
  WriteTurn turn;
  if (std::optional<py::object> refused =
          WriteFolder(module, &request.folder, &turn, RepoCheck::kByRoute)) {
    return *refused;
  }
  request.workspace = WorkspaceRoot(module);
  if (std::optional<py::object> refused = RepositoryRefusedOkFalse(module, request.folder)) {
    return *refused;
  }
  const Result<git::Resolved> resolved =
      RunWithCodec(module, Access::kMayWrite, [&](git::Runner& runner, git::TextCodec& codec) {
        return git::ResolveConflict(runner, codec, request);
      });
  if (!resolved.ok()) {
    if (resolved.status().code() == StatusCode::kIoError) {
      return glue::StatusReply(module, resolved.status());
    }
    return Failure(module, resolved.status().message());
  }
  py::dict reply;
  reply["ok"] = true;
  reply["remaining_in_file"] = resolved->remaining_in_file;
  reply["total_unmerged_files"] = resolved->total_unmerged_files;
  reply["file"] = file;
  return glue::Reply(module, reply);
}

void DefineConflictFunctions(py::module_& module) {
  module.def("_parse_conflict_markers", &ParseConflictMarkersFn, py::arg("content"));
}

}  // namespace quillon::git_bind
