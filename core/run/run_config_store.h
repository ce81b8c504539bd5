// The run configuration file's safe writes: replacing it atomically, and
// keeping a copy that cannot be parsed aside instead of overwriting it.
#ifndef QUILLON_CORE_RUN_RUN_CONFIG_STORE_H_
#define QUILLON_CORE_RUN_RUN_CONFIG_STORE_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/json_document.h"
#include "core/base/json_stream.h"
#include "core/base/status.h"

namespace quillon::run {

// Writes `bytes` to a new file beside `path` and renames it over `path`, so
// readers see the old content or the new, never a torn one. Missing parent
// folders are created; an existing file's permission bits are kept (0644
// for a new one). A symbolic link is written through: its target is
// replaced the same way and the link stays. A read-only file (no write bit)
// is not replaced: "[Errno 13] Permission denied: '<path>'".
Status WriteFileAtomically(const std::string& path, const std::string& bytes);

// Renames `path` to "<path>.corrupt-<UTC time>" (with "-N" added when that
// name is taken) and stores the new name in *aside.
Status SetFileAside(const std::string& path, std::string* aside);

// The run configuration's budgets: the file is read only up to
// kRunConfigReadBytes (a larger one is not read at all), and keeps the
// settings of at most kRunConfigProjects projects, each record at most
// kRunConfigRecordBytes (the weight of core/base/json_stream.h: its texts
// plus kJsonValueWeight a value). A save is refused when the file it would
// write is past kRunConfigReadBytes, so what was saved always reads back.
inline constexpr size_t kRunConfigReadBytes = size_t{8} << 20;
inline constexpr size_t kRunConfigProjects = 1000;
inline constexpr size_t kRunConfigRecordBytes = size_t{256} << 10;

// The most one stored member (`run_file`, `npm_script`, `compiler`) takes
// as compact JSON text, and the most such a text can weigh as read: each
// value takes at least two bytes of it (one of its own and a comma), and a
// text's bytes weigh one each, so n bytes weigh at most
// (n + 1) * kJsonValueWeight / 2.
inline constexpr size_t kRunConfigMemberBytes = 4096;
inline constexpr size_t kRunConfigMemberWeight =
    (kRunConfigMemberBytes + 1) * kJsonValueWeight / 2 + kJsonValueWeight;
// A record of the three members at their heaviest (the record itself and
// the members' names included) is kept whole when read back.
static_assert(kRunConfigRecordBytes >= kJsonValueWeight + 3 * kRunConfigMemberWeight +
                                           sizeof("run_file") + sizeof("npm_script") +
                                           sizeof("compiler"),
              "a record the route accepts must read back");

struct RunConfigFile {
  bool parsed = false;  // one JSON object in UTF-8
  // Each project's record in the file's order; a name given twice keeps its
  // first place and its last record, as Python's json reads it.
  std::vector<std::pair<std::string, JsonValue>> projects;
  size_t left_out = 0;  // records past the budgets, not kept
};

// The file's text for these projects, as Python's json.dumps(store,
// indent=2, ensure_ascii=False) writes it, but for a project name that is
// not UTF-8 (a workspace path of other bytes): each byte of it that is not
// part of a well-formed character is written as the escape "\udcXX" of
// Python's surrogateescape, so the file stays UTF-8, Python's json reads
// the name as os.fsdecode gives the path, and ParseRunConfig reads it back
// as the same bytes. Records must be valid UTF-8 (nlohmann's dump throws
// otherwise).
std::string RunConfigText(const std::vector<std::pair<std::string, JsonValue>>& projects);

// Reads the run configuration at `path` a block at a time, in time linear in
// its size, keeping only what the budgets allow. The errors of ReadFileUpTo
// (not found, not a regular file, larger than kRunConfigReadBytes: an
// invalid argument).
Result<RunConfigFile> ReadRunConfig(const std::string& path);
// Project names keep the bytes RunConfigText escaped.
// The same reading of text already in memory: what a save is about to
// write, so it is written only when it reads back whole.
RunConfigFile ParseRunConfig(std::string_view bytes);

}  // namespace quillon::run

#endif  // QUILLON_CORE_RUN_RUN_CONFIG_STORE_H_
