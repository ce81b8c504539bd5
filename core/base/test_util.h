// Helpers shared by the core tests: a scratch folder removed afterwards.
#ifndef QUILLON_CORE_BASE_TEST_UTIL_H_
#define QUILLON_CORE_BASE_TEST_UTIL_H_

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace quillon {

class ScratchDir {
 public:
  ScratchDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "quillon-core-XXXXXX").string();
    char* made = mkdtemp(templ.data());
    path_ = made ? std::filesystem::canonical(made).string() : std::string();
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string Sub(const std::string& rel) const { return path_ + "/" + rel; }
  void MakeDir(const std::string& rel) const { std::filesystem::create_directories(Sub(rel)); }
  void Write(const std::string& rel, const std::string& text) const {
    std::ofstream(Sub(rel), std::ios::binary) << text;
  }
  void Link(const std::string& target, const std::string& rel) const {
    std::filesystem::create_symlink(target, Sub(rel));
  }

 private:
  std::string path_;
};

}  // namespace quillon

#endif  // QUILLON_CORE_BASE_TEST_UTIL_H_
