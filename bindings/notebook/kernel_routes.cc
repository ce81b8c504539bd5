// The kernel routes: start, execute (an event stream), interrupt, restart,
// stop and status, plus the module's helper functions.
//
// Safety contract: each handler reads its whole request first (a body that
// is missing, not JSON or an empty JSON value reads as {}; any other
// non-object body and members of the wrong type are refused with 400),
// confines the kernel's folder to the workspace (400 otherwise), and calls
// the core with the GIL released: starting, signalling, waiting for and
// writing to kernels never holds the interpreter up. A cell stream is the
// shared event-stream loop (bindings/common/event_stream.h): each pass over
// the kernel's output runs with the GIL released and never blocks, and the
// waits between passes are Python's, on a descriptor the kernel's readers
// make readable, so no C++ frame of ours waits on the request's thread. It
// ends with its "done" frame; when the client goes away (noticed at the
// next write, or by a look at the connection's socket while nothing is
// written) the kernel is released for the next cell.
#include <pybind11/stl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bindings/common/event_stream.h"
#include "bindings/common/flask_glue.h"
#include "bindings/common/guard.h"
#include "bindings/common/host_config.h"
#include "bindings/common/request.h"
#include "bindings/common/timers.h"
#include "bindings/notebook/notebook_module.h"
#include "core/base/file_io.h"
#include "core/base/path_contain.h"
#include "core/base/peer_socket.h"
#include "core/notebook/cell_magic.h"
#include "core/notebook/kernel_process.h"
#include "core/notebook/python_choice.h"
#include "core/notebook/repl_output.h"
#include "core/proc/subprocess.h"

namespace quillon::notebook_bind {

using notebook::KernelLaunch;
using notebook::Millis;

notebook::KernelManager& Manager() {
  static notebook::PosixSpawner* spawner = new notebook::PosixSpawner(TheSystemClock());
  static notebook::KernelManager* manager = new notebook::KernelManager(*spawner, TheSystemClock());
  return *manager;
}

double NumberAttr(py::handle module, const char* name, double fallback) {
  py::object value = py::getattr(module, name, py::none());
  if ((PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr())) && !PyBool_Check(value.ptr())) {
    const double n = PyFloat_AsDouble(value.ptr());
    if (!PyErr_Occurred()) return std::isfinite(n) ? n : fallback;
    PyErr_Clear();
  }
  return fallback;
}

namespace {

Millis MillisAttr(py::handle module, const char* name, double fallback_seconds) {
  return glue::TimerMillis(glue::TimerSeconds(module, name, fallback_seconds));
}

// A POST body's members as the kernel routes read them.
struct KernelBody {
  // A number names no kernel: it reads as "", which no kernel has either,
  // so the core answers it as the unknown id it is.
  std::string kernel_id;
  std::string cwd;
  std::string code;
  Status refused;  // not ok: the request is answered with it
};

KernelBody ReadKernelBody(py::handle module, bool with_id, bool with_cwd, bool with_code) {
  KernelBody out;
  // None, not JSON or an empty value reads as {}.
  glue::RequestReader reader = glue::RequestReader::BodyOrEmptyWhenFalse(module);
  if (with_id) {
    py::object raw = reader.Raw("kernel_id");
    if (!PyLong_Check(raw.ptr()) && !PyFloat_Check(raw.ptr()))
      out.kernel_id = reader.Text("kernel_id");
  }
  if (with_cwd) out.cwd = reader.PathText("cwd");
  if (with_code) out.code = reader.Text("code");
  if (!reader.ok()) out.refused = Status::InvalidArgument(reader.error());
  return out;
}

// Diagnostics go to the server's standard output; a stdout that cannot be
// written must not fail a request whose kernel already runs.
void PrintLines(const std::vector<std::string>& lines) {
  py::object print = py::module_::import("builtins").attr("print");
  for (const std::string& line : lines) {
    glue::CallQuietly("notebook diagnostics", print, py::str(line), py::arg("flush") = true);
  }
}

// The module's own functions are called through the module, so a host or a
// test that replaces `_resolve_python_bin` or `_preprocess_colab_magic`
// changes what the routes do.
notebook::PythonChoice CallResolvePythonBin(py::handle module, const std::string& folder) {
  py::tuple choice = module.attr("_resolve_python_bin")(folder);
  notebook::PythonChoice out;
  out.python = choice[0].cast<std::string>();
  if (!choice[1].is_none()) out.venv_path = choice[1].cast<std::string>();
  return out;
}

std::string CallPreprocessMagic(py::handle module, const std::string& code) {
  return module.attr("_preprocess_colab_magic")(code).cast<std::string>();
}

std::string TextOr(py::handle value, const std::string& fallback) {
  std::optional<std::string> text = glue::Utf8(value);
  return text ? *text : fallback;
}

// What the interpreter choice reads from the host.
struct HostFacts {
  std::string workspace;
  std::string project;
  std::string venv_path;
  std::string path_env;
};

HostFacts ReadHostFacts(py::handle module) {
  // A failure is the host's to answer.
  const glue::HostConfig config = glue::ReadHostConfig(module, glue::Unreadable::kRaise);
  HostFacts facts;
  facts.workspace = config.workspace;
  facts.project = config.project;
  facts.venv_path = config.venv_path;
  facts.path_env = TextOr(py::module_::import("os").attr("environ").attr("get")("PATH", ""), "");
  return facts;
}

// The output budgets as the module's attributes say now.
void ApplyOutputBudgets(py::handle module) {
  constexpr double kMost = 1e15;
  const double queue = std::clamp(
      NumberAttr(module, "OUTPUT_QUEUE_BYTES", notebook::kDefaultQueueBytes), 0.0, kMost);
  const double total = std::clamp(
      NumberAttr(module, "OUTPUT_TOTAL_BYTES", notebook::kDefaultTotalBytes), 0.0, kMost);
  Manager().queue_bytes.store(static_cast<size_t>(queue));
  Manager().output_budget().set_limit(static_cast<size_t>(total));
}

// Builds the launch of a kernel for the request folder `cwd` (confined to
// the workspace; "" is the workspace itself). InvalidArgument when the
// folder is not one a kernel may run in.
Status PrepareLaunch(py::handle module, const std::string& cwd, KernelLaunch* launch,
                     std::vector<std::string>* log) {
  const HostFacts facts = ReadHostFacts(module);
  std::string folder;
  Status inside = glue::WithoutGil([&] {
    if (!cwd.empty() && ConfinedJoin(facts.workspace, cwd, &folder)) return Status::OK();
    if (cwd.empty()) {
      if (const std::optional<std::string> root = ResolvePath(facts.workspace)) {
        folder = *root;
        return Status::OK();
      }
    }
    // The reason the git routes give for the same folder.
    if (NeedsTooManyLinks(facts.workspace, cwd)) {
      return Status::InvalidArgument("Folder path has too many symbolic links" +
                                     (cwd.empty() ? std::string() : ": " + cwd));
    }
    return Status::InvalidArgument("Folder must be inside the workspace");
  });
  if (!inside.ok()) return inside;
  // Said plainly here rather than as the spawn's failure, which names the
  // absolute path.
  Status there = glue::WithoutGil([&] {
    if (IsDirectory(folder)) return Status::OK();
    return Status::InvalidArgument(access(folder.c_str(), F_OK) == 0 ? "Not a folder"
                                                                     : "Folder does not exist");
  });
  if (!there.ok()) return there;
  const notebook::PythonChoice choice = CallResolvePythonBin(module, folder);
  const std::string server_python = TextOr(py::module_::import("sys").attr("executable"), "");
  log->push_back("[notebook] kernel python: " + choice.python +
                 "  (sys.executable=" + server_python + ")");
  if (!choice.venv_path.empty()) log->push_back("[notebook] kernel venv: " + choice.venv_path);
  const std::vector<std::string> base_env = proc::EnvironmentWith({});
  const std::string marker = notebook::MakeReadyMarker(notebook::RandomHex8());
  launch->end_fd = notebook::KernelEndFd();
  launch->ready_input = notebook::KernelSetupInput(marker, launch->end_fd);
  launch->ready_marker = marker;
  launch->ready_timeout = MillisAttr(module, "KERNEL_START_TIMEOUT", 30);
  launch->program = choice.python;
  launch->argv = {choice.python, "-u", "-i", "-q"};
  launch->cwd = folder;
  launch->env =
      glue::WithoutGil([&] { return notebook::KernelEnvironment(base_env, choice.venv_path); });
  return Status::OK();
}

// The module attribute holding the cell streams' loop.
constexpr char kCellStreamLoop[] = "_cell_stream_next";

// The next step of a cell stream's body: its frames (UTF-8 already, handed
// to the server as they are), None at its end, or the wait before the next.
py::object CellStreamStep(const std::shared_ptr<notebook::CellRun>& cell) {
  std::string chunk;
  const notebook::CellStep step = glue::WithoutGil([&] { return cell->Pass(&chunk); });
  switch (step.kind) {
    case notebook::CellStep::Kind::kFrames:
      return py::bytes(chunk);
    case notebook::CellStep::Kind::kEnded:
      return py::none();
    case notebook::CellStep::Kind::kWait:
      break;
  }
  return glue::WaitForReadable(cell->wake_fd(), std::chrono::duration<double>(step.wait).count());
}

}  // namespace

py::object KernelStart(py::handle module) {
  const KernelBody body = ReadKernelBody(module, false, true, false);
  if (!body.refused.ok()) return glue::StatusReply(module, body.refused);
  KernelLaunch launch;
  std::vector<std::string> log;
  if (const Status prepared = PrepareLaunch(module, body.cwd, &launch, &log); !prepared.ok()) {
    return glue::StatusReply(module, prepared);
  }
  ApplyOutputBudgets(module);
  Manager().max_kernels.store(static_cast<size_t>(
      std::clamp(NumberAttr(module, "MAX_KERNELS", notebook::kDefaultMaxKernels), 0.0, 1e6)));
  const Result<std::string> id = glue::WithoutGil([&] {
    return Manager().Start(body.cwd, launch,
                           [&log](std::string line) { log.push_back(std::move(line)); });
  });
  PrintLines(log);
  if (!id.ok()) return glue::StatusReply(module, id.status());
  py::dict reply;
  reply["kernel_id"] = *id;
  return glue::Reply(module, reply);
}

py::object KernelExecute(py::handle module) {
  const KernelBody body = ReadKernelBody(module, true, false, true);
  if (!body.refused.ok()) return glue::StatusReply(module, body.refused);
  notebook::CellSettings settings;
  // The time-out's message names the value in use: the host's own text,
  // or the default's (the settings' own) when the host's is refused.
  py::object timeout = py::getattr(module, "KERNEL_TIMEOUT", py::none());
  if (const std::optional<double> seconds = glue::TimerValue(timeout)) {
    settings.timeout_seconds = *seconds;
    settings.timeout_text = py::str(timeout).cast<std::string>();
  }
  const double write_seconds =
      std::min(settings.timeout_seconds, glue::TimerSeconds(module, "CELL_WRITE_TIMEOUT", 10));
  settings.write_timeout = glue::TimerMillis(write_seconds);
  // Never so short that an end still on its way through our reader counts
  // as lost.
  settings.end_grace = std::max(Millis(100), MillisAttr(module, "CELL_END_GRACE", 1));
  // Bounded so that any number a host sets stays a valid count.
  settings.max_output =
      static_cast<long long>(std::clamp(NumberAttr(module, "MAX_OUTPUT", 512 * 1024), 0.0, 1e18));
  // A cell that waits for an earlier one is dropped once its client has
  // left: nobody would see it run. Left is a reset or the end of what the
  // client sends: a browser that closes its tab or aborts the request closes
  // with a plain FIN, which looks the same as a client that only shut its
  // sending side until something is written to it, and nothing may be
  // written before this cell's reply is known. A cell already running is
  // different: its stream goes on to a client whose sending side is shut.
  if (const int client = glue::ClientSocketFd(module); client >= 0) {
    settings.client_left = [client] { return LookAtPeer(client) != PeerState::kThere; };
  }
  const std::string processed = CallPreprocessMagic(module, body.code);
  const Result<std::shared_ptr<notebook::CellRun>> run = glue::WithoutGil([&] {
    return Manager().Execute(body.kernel_id, processed,
                             notebook::MakeSentinel(notebook::RandomHex8()), settings);
  });
  if (!run.ok()) return glue::StatusReply(module, run.status());
  const std::shared_ptr<notebook::CellRun>& cell = *run;
  glue::StreamSteps steps;
  steps.step = py::cpp_function([cell] { return CellStreamStep(cell); });
  steps.close = py::cpp_function([cell] { cell->Close(); });
  // Sent once to a client whose sending side is shut while the cell is
  // quiet: a browser that closed its tab or aborted the request (a plain
  // FIN) answers it with a reset and its stream ends at the next look, so
  // the kernel is free at once and the cell runs on as any abandoned one;
  // a client that only half-closed reads a frame that adds nothing (the
  // one every cell's end brings) and goes on reading.
  steps.probe = py::bytes(notebook::EventFrame("stderr", ""));
  return glue::EventStream(module, kCellStreamLoop, steps);
}

py::object KernelInterrupt(py::handle module) {
  const KernelBody body = ReadKernelBody(module, true, false, false);
  if (!body.refused.ok()) return glue::StatusReply(module, body.refused);
  const Status sent = glue::WithoutGil([&] { return Manager().Interrupt(body.kernel_id); });
  if (!sent.ok()) return glue::StatusReply(module, sent);
  py::dict reply;
  reply["status"] = "interrupted";
  return glue::Reply(module, reply);
}

py::object KernelRestart(py::handle module) {
  const KernelBody body = ReadKernelBody(module, true, false, false);
  if (!body.refused.ok()) return glue::StatusReply(module, body.refused);
  const Result<std::string> cwd = glue::WithoutGil([&] { return Manager().CwdOf(body.kernel_id); });
  if (!cwd.ok()) return glue::StatusReply(module, cwd.status());
  KernelLaunch launch;
  std::vector<std::string> log;
  if (const Status prepared = PrepareLaunch(module, *cwd, &launch, &log); !prepared.ok()) {
    return glue::StatusReply(module, prepared);
  }
  Manager().stop_grace_ms.store(MillisAttr(module, "_STOP_GRACE", 5).count());
  ApplyOutputBudgets(module);
  const Status restarted = glue::WithoutGil([&] {
    return Manager().Restart(body.kernel_id, launch,
                             [&log](std::string line) { log.push_back(std::move(line)); });
  });
  PrintLines(log);
  if (!restarted.ok()) return glue::StatusReply(module, restarted);
  py::dict reply;
  reply["status"] = "restarted";
  reply["kernel_id"] = body.kernel_id;
  return glue::Reply(module, reply);
}

py::object KernelStop(py::handle module) {
  const KernelBody body = ReadKernelBody(module, true, false, false);
  if (!body.refused.ok()) return glue::StatusReply(module, body.refused);
  Manager().stop_grace_ms.store(MillisAttr(module, "_STOP_GRACE", 5).count());
  const Status stopped = glue::WithoutGil([&] { return Manager().Stop(body.kernel_id); });
  if (!stopped.ok()) return glue::StatusReply(module, stopped);
  py::dict reply;
  reply["status"] = "stopped";
  return glue::Reply(module, reply);
}

py::object KernelStatus(py::handle module) {
  glue::RequestReader reader = glue::RequestReader::Query(module);
  const std::string id = reader.Text("kernel_id");
  const bool alive = reader.ok() && glue::WithoutGil([&] { return Manager().IsAlive(id); });
  py::dict reply;
  reply["alive"] = alive;
  return glue::Reply(module, reply);
}

void DefineKernelFunctions(py::module_& module) {
  glue::DefineStreamLoop(module, kCellStreamLoop);
  py::handle m = module;
  module.def(
      "_resolve_python_bin",
      [m](py::object cwd) -> py::tuple {
        const std::string folder = cwd.is_none() ? std::string() : cwd.cast<std::string>();
        const HostFacts facts = ReadHostFacts(m);
        const notebook::PythonChoice choice = glue::WithoutGil([&] {
          return notebook::ResolvePythonBin(
              {facts.venv_path, folder, facts.workspace, facts.project, facts.path_env});
        });
        py::object venv = choice.venv_path.empty() ? py::object(py::none())
                                                   : py::object(py::str(choice.venv_path));
        return py::make_tuple(choice.python, venv);
      },
      py::arg("cwd") = "");
  module.def(
      "_preprocess_colab_magic",
      [](const std::string& code) { return notebook::PreprocessMagic(code); }, py::arg("code"));
  module.def(
      "_clean_repl_output",
      [](const std::string& text, py::object) { return notebook::CleanReplOutput(text); },
      py::arg("text"), py::arg("stream_type") = "stdout");
  module.def("_reap_dead_kernels", [] { glue::WithoutGil([] { Manager().ReapDead(); }); });
  // The process id of a registered kernel, or None (for tests and tools).
  module.def("_kernel_pid", [](const std::string& id) -> py::object {
    std::shared_ptr<notebook::KernelEntry> entry = Manager().Lookup(id);
    if (!entry) return py::none();
    return py::int_(entry->process->pid());
  });
  // What a registered kernel's queued output costs now, or None.
  module.def("_kernel_queued_bytes", [](const std::string& id) -> py::object {
    std::shared_ptr<notebook::KernelEntry> entry = Manager().Lookup(id);
    if (!entry) return py::none();
    return py::int_(entry->queue->bytes());
  });
  // The registered kernel ids.
  module.def("_kernel_ids", [] { return Manager().Ids(); });
}

}  // namespace quillon::notebook_bind
