// Test and fuzz support: a private scratch folder under $TMPDIR, removed
// with everything in it when the object goes. Its path is canonical, so a
// test can compare it with what the code under test resolves. When no
// folder can be made the constructor throws: a test must never go on to
// write below an empty path (the root).
#ifndef QUILLON_CORE_TESTING_SCRATCH_DIR_H_
#define QUILLON_CORE_TESTING_SCRATCH_DIR_H_

#include <string>

namespace quillon::test {

class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  // `rel` below the folder; `rel` is taken as given (tests may pass "..").
  std::string Sub(const std::string& rel) const { return path_ + "/" + rel; }

  // The folder `rel` and any missing parents.
  void MakeDir(const std::string& rel) const;
  // Replaces the file `rel` with `bytes`; its folder must exist.
  void Write(const std::string& rel, const std::string& bytes) const;
  // Adds `bytes` to the end of the file `rel`, making it when missing.
  void Append(const std::string& rel, const std::string& bytes) const;
  // A symbolic link `rel` whose target text is `target`.
  void Link(const std::string& target, const std::string& rel) const;

 private:
  std::string path_;
};

}  // namespace quillon::test

#endif  // QUILLON_CORE_TESTING_SCRATCH_DIR_H_
