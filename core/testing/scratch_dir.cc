#include "core/testing/scratch_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace quillon::test {

ScratchDir::ScratchDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quillon-core-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(),
                            "cannot make a scratch folder " + pattern);
  }
  path_ = std::filesystem::canonical(pattern).string();
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void ScratchDir::MakeDir(const std::string& rel) const {
  std::filesystem::create_directories(Sub(rel));
}

void ScratchDir::Write(const std::string& rel, const std::string& bytes) const {
  std::ofstream(Sub(rel), std::ios::binary | std::ios::trunc) << bytes;
}

void ScratchDir::Append(const std::string& rel, const std::string& bytes) const {
  std::ofstream(Sub(rel), std::ios::binary | std::ios::app) << bytes;
}

void ScratchDir::Link(const std::string& target, const std::string& rel) const {
  std::filesystem::create_symlink(target, Sub(rel));
}

}  // namespace quillon::test
