#include "core/run/run_config_store.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include <optional>
#include <unordered_map>

#include "core/base/decode.h"
#include "core/base/file_io.h"
#include "core/base/json_stream.h"
#include "core/base/path_contain.h"

namespace quillon::run {
namespace {

std::string ErrnoText(const std::string& what, int err) { return what + ": " + std::strerror(err); }

Status MakeFolders(const std::string& folder) {
  struct stat st;
  if (stat(folder.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? Status::OK() : Status::Error(folder + ": not a folder");
  }
  const std::string parent = ParentFolder(folder);
  if (parent != folder) {
    Status made = MakeFolders(parent);
    if (!made.ok()) return made;
  }
  if (mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) {
    return Status::Error(ErrnoText(folder, errno));
  }
  return Status::OK();
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

}  // namespace

Status WriteFileAtomically(const std::string& path, const std::string& bytes) {
  // A linked file (dotfile managers keep it elsewhere) is replaced where it
  // lives, so the link stays.
  struct stat st;
  const std::string target =
      lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) ? RealPath(path) : path;
  const std::string folder = ParentFolder(target);
  Status made = MakeFolders(folder);
  if (!made.ok()) return made;
  mode_t mode = 0644;
  if (stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    // A file its owner made read-only stays as it is, whoever we run as.
    if ((st.st_mode & 0222) == 0) {
      return Status::PermissionDenied("[Errno 13] " + std::string(std::strerror(EACCES)) + ": '" +
                                      path + "'");
    }
    mode = st.st_mode & 07777;
  }
  return ReplaceFileAtomically(target, bytes, mode);
}

Status SetFileAside(const std::string& path, std::string* aside) {
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  const std::string base = path + ".corrupt-" + stamp;
  std::string name = base;
  for (int n = 1; Exists(name); ++n) {
    if (n > 1000) return Status::Error(path + ": no free name to keep it aside");
    name = base + "-" + std::to_string(n);
  }
  if (rename(path.c_str(), name.c_str()) != 0) return Status::Error(ErrnoText(path, errno));
  *aside = name;
  return Status::OK();
}

namespace {

// The top-level object's members, one record at a time.
class Records final : public JsonStreamHandler {
 public:
  explicit Records(RunConfigFile* out) : out_(out) { reader.KeepEscapedBytes(); }
  JsonStreamReader reader{this, kJsonDepthLimit, kRunConfigRecordBytes};

 private:
  bool Open(bool array) override {
    if (reader.depth() == 1) return !array;
    Forward([&](JsonValueBuilder& b) { b.Open(array); });
    return true;
  }
  bool Close() override {
    if (record_) {
      record_->Close();
      if (record_->complete()) End();
    }
    return true;
  }
  bool Key(std::string&& name, bool cut) override {
    if (reader.depth() == 1) {
      name_ = std::move(name);
      name_cut_ = cut;
      return true;
    }
    if (record_) record_->Key(std::move(name), cut);
    return true;
  }
  bool Scalar(JsonValue&& value, bool cut) override {
    if (reader.depth() == 0) return false;  // the store must be an object
    Forward([&](JsonValueBuilder& b) { b.Scalar(std::move(value), cut); });
    if (record_ && record_->complete()) End();
    return true;
  }

  template <class Event>
  void Forward(Event&& event) {
    if (!record_) record_.emplace(name_cut_ ? 0 : kRunConfigRecordBytes);
    event(*record_);
  }
  void End() {
    JsonValueBuilder record = std::move(*record_);
    record_.reset();
    if (record.over()) {
      ++out_->left_out;
      return;
    }
    if (const auto it = index_.find(name_); it != index_.end()) {
      out_->projects[it->second].second = std::move(record.value());
      return;
    }
    if (out_->projects.size() >= kRunConfigProjects) {
      ++out_->left_out;
      return;
    }
    index_.emplace(name_, out_->projects.size());
    out_->projects.emplace_back(std::move(name_), std::move(record.value()));
  }

  RunConfigFile* out_;
  std::string name_;
  bool name_cut_ = false;
  std::optional<JsonValueBuilder> record_;
  std::unordered_map<std::string, size_t> index_;
};

}  // namespace

namespace {

// `name` as a JSON string: its characters as nlohmann writes them, each
// byte that is not part of one as "\udcXX".
std::string NameText(std::string_view name) {
  std::string valid;
  std::string out;
  const auto flush = [&] {
    const std::string quoted = JsonValue(valid).dump();
    out.append(quoted, 1, quoted.size() - 2);
    valid.clear();
  };
  for (size_t i = 0; i < name.size();) {
    bool whole = false;
    const size_t length = Utf8SequenceAt(name, i, &whole);
    if (whole) {
      valid.append(name.substr(i, length));
      i += length;
      continue;
    }
    flush();
    static constexpr char kHex[] = "0123456789abcdef";
    const auto byte = static_cast<unsigned char>(name[i++]);
    out += "\\udc";
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
  }
  flush();
  return "\"" + out + "\"";
}

}  // namespace

std::string RunConfigText(const std::vector<std::pair<std::string, JsonValue>>& projects) {
  if (projects.empty()) return "{}";
  std::string text = "{";
  bool first = true;
  for (const auto& [name, record] : projects) {
    text += first ? "\n  " : ",\n  ";
    first = false;
    text += NameText(name);
    text += ": ";
    // A record's own text one level further in: every line break of
    // nlohmann's dump is between members (one inside a string is "\n").
    for (const char c : record.dump(2)) {
      text += c;
      if (c == '\n') text += "  ";
    }
  }
  text += "\n}";
  return text;
}

RunConfigFile ParseRunConfig(std::string_view bytes) {
  RunConfigFile out;
  Records records(&out);
  out.parsed = records.reader.Feed(bytes) && records.reader.Finish();
  if (!out.parsed) out = RunConfigFile();
  return out;
}

Result<RunConfigFile> ReadRunConfig(const std::string& path) {
  Result<std::string> bytes = ReadFileUpTo(path, kRunConfigReadBytes);
  if (!bytes.ok()) return bytes.status();
  return ParseRunConfig(*bytes);
}

}  // namespace quillon::run
