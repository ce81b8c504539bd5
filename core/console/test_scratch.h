// A scratch folder for the console core tests, removed afterwards.
#ifndef QUILLON_CORE_CONSOLE_TEST_SCRATCH_H_
#define QUILLON_CORE_CONSOLE_TEST_SCRATCH_H_

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace quillon::console {

class Scratch {
 public:
  Scratch() {
    std::string templ = (std::filesystem::temp_directory_path() / "quillon-console-XXXXXX").string();
    char* made = mkdtemp(templ.data());
    path_ = made ? std::filesystem::canonical(made).string() : std::string();
  }
  ~Scratch() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  const std::string& path() const { return path_; }
  std::string Sub(const std::string& rel) const { return path_ + "/" + rel; }
  void Write(const std::string& rel, const std::string& bytes) const {
    std::ofstream(Sub(rel), std::ios::binary | std::ios::trunc) << bytes;
  }
  void Append(const std::string& rel, const std::string& bytes) const {
    std::ofstream(Sub(rel), std::ios::binary | std::ios::app) << bytes;
  }

 private:
  std::string path_;
};

}  // namespace quillon::console

#endif  // QUILLON_CORE_CONSOLE_TEST_SCRATCH_H_
