#include "core/run/run_command.h"

#include <array>
#include <utility>

#include "core/base/path_contain.h"

namespace quillon::run {
namespace {

enum class Kind { kInterpreter, kGoRun, kCargoRun, kRustc, kCFamily, kMake, kOther };

Kind Classify(std::string_view compiler) {
  if (compiler == "python3" || compiler == "python" || compiler == "node" || compiler == "bash") {
    return Kind::kInterpreter;
  }
  if (compiler == "go" || compiler == "go run") return Kind::kGoRun;
  if (compiler == "cargo run") return Kind::kCargoRun;
  if (compiler == "rustc") return Kind::kRustc;
  if (compiler == "g++" || compiler == "gcc" || compiler == "clang++" || compiler == "clang") {
    return Kind::kCFamily;
  }
  if (compiler == "make") return Kind::kMake;
  return Kind::kOther;
}

const char* CompileFlags(std::string_view compiler) {
  return compiler == "g++" || compiler == "clang++" ? "-std=c++17" : "-std=c11";
}

std::string Join(std::initializer_list<std::string_view> words) {
  std::string line;
  bool first = true;
  for (std::string_view w : words) {
    if (!first) line.push_back(' ');
    line.append(w);
    first = false;
  }
  return line;
}

}  // namespace

bool CommandReadsSource(std::string_view compiler) {
  const Kind kind = Classify(compiler);
  return kind != Kind::kCargoRun && kind != Kind::kMake;
}

std::string TempFileExtension(std::string_view compiler) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kExtensions = {{
      {"python3", ".py"},
      {"python", ".py"},
      {"node", ".js"},
      {"go", ".go"},
      {"go run", ".go"},
      {"rustc", ".rs"},
      {"g++", ".cpp"},
      {"gcc", ".c"},
      {"clang++", ".cpp"},
      {"clang", ".c"},
      {"java", ".java"},
  }};
  if (compiler == "bash") return ".sh";
  for (const auto& [id, ext] : kExtensions) {
    if (id == compiler) return std::string(ext);
  }
  return ".py";
}

std::optional<std::string> TempExecutablePath(std::string_view compiler, std::string_view cwd,
                                              bool windows) {
  const Kind kind = Classify(compiler);
  if (kind != Kind::kRustc && kind != Kind::kCFamily) return std::nullopt;
  std::string path = JoinPath(cwd, kind == Kind::kRustc ? ".quillon_tmp_rust" : ".quillon_tmp_cpp");
  if (windows) path += ".exe";
  return path;
}

std::string CompileAndRunCommand(const CommandParts& p) {
  switch (Classify(p.compiler)) {
    case Kind::kGoRun:
      return Join({"go run", p.quoted_source, p.args});
    case Kind::kCargoRun:
      return Join({"cargo run", p.args});
    case Kind::kRustc:
      return Join(
          {"rustc", p.quoted_source, "-o", p.quoted_executable, "&&", p.quoted_executable, p.args});
    case Kind::kCFamily:
      return Join({p.quoted_compiler, CompileFlags(p.compiler), p.quoted_source, "-o",
                   p.quoted_executable, "&&", p.quoted_executable, p.args});
    case Kind::kMake:
      return Join({"make", p.args});
    case Kind::kInterpreter:
    case Kind::kOther:
      break;
  }
  return Join({p.quoted_compiler, p.quoted_source, p.args});
}

}  // namespace quillon::run
