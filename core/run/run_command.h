// Command lines that compile (where the language needs it) and run one
// source file for a compiler id, and the extension of the temporary source
// file the editor's buffer is written to. Pure text: nothing is started,
// nothing is read or written.
#ifndef QUILLON_CORE_RUN_RUN_COMMAND_H_
#define QUILLON_CORE_RUN_RUN_COMMAND_H_

#include <optional>
#include <string>
#include <string_view>

namespace quillon::run {

// ".py", ".js", ".cpp", ... for the ids that have a source type of their
// own; ".py" for every other id. Ids compare case-sensitively.
std::string TempFileExtension(std::string_view compiler);

// False for the ids whose command line never reads the source file
// ("cargo run" and "make" build the project instead): no temporary source is
// written for them, so none is left to mislead project detection.
bool CommandReadsSource(std::string_view compiler);

// The temporary executable a compile step writes: ".quillon_tmp_rust" for
// rustc, ".quillon_tmp_cpp" for g++, gcc, clang++ and clang, joined to
// `cwd` (".exe" appended on Windows). nullopt for ids that compile nothing.
std::optional<std::string> TempExecutablePath(std::string_view compiler, std::string_view cwd,
                                              bool windows);

// The pieces of one command line. Everything that names a program or a file
// arrives already quoted as one shell operand; `args` is the user's own
// argument text and goes in as written, for the shell to split.
struct CommandParts {
  std::string compiler;         // the id, as the request gave it
  std::string quoted_compiler;  // the id as one shell operand
  std::string quoted_source;
  std::string quoted_executable;  // empty unless TempExecutablePath() gave one
  std::string args;
};

// The shell command line for the id: "go run", "cargo run", "make", a
// compile step joined by "&&" to the run of its executable, or
// "<program> <source> <args>". `args` always follows one blank.
std::string CompileAndRunCommand(const CommandParts& parts);

}  // namespace quillon::run

#endif  // QUILLON_CORE_RUN_RUN_COMMAND_H_
