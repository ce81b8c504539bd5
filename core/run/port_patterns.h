// Guessing which TCP ports a program will listen on, from its text alone:
// source code, a command line, a configuration file, a package.json script.
// Nothing is run or parsed as a program; fixed textual patterns decide.
#ifndef QUILLON_CORE_RUN_PORT_PATTERNS_H_
#define QUILLON_CORE_RUN_PORT_PATTERNS_H_

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::run {

// Ports are kept from 10 to 65535; anything outside is not a plausible
// server port and is passed over.
using PortSet = std::set<int>;

// Ports named in `text` by the assignment, host:port, listen(...), quoted
// "port" and { port: N } forms. Character classes are ASCII.
PortSet ExtractPorts(std::string_view text);

// Ports given as "--port N" or "-p N" (blanks between, as a package script
// writes them).
PortSet ExtractPortOptions(std::string_view text);

// `bytes` with every byte that is not part of a well-formed UTF-8 sequence
// removed (what reading a file with decoding errors ignored yields).
std::string DropInvalidUtf8(std::string_view bytes);

// The configuration files looked at directly in a project folder, in order.
const std::vector<std::string>& PortConfigFileNames();

struct ProjectPortScan {
  PortSet ports;  // from the configuration files
  // The raw bytes of package.json when it is a regular file that could be
  // read; its scripts are for the caller to parse and hand to the
  // extractors above.
  std::optional<std::string> package_json;
};

// Reads the configuration files of `base_dir` (not its subfolders); a file
// that is missing, not a regular file or unreadable contributes nothing.
ProjectPortScan ScanProjectConfigFiles(const std::string& base_dir);

}  // namespace quillon::run

#endif  // QUILLON_CORE_RUN_PORT_PATTERNS_H_
