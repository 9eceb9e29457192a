#pragma once
// A fresh directory under the system's temporary directory for one test,
// removed with everything in it when the TempDir goes.

#include <filesystem>
#include <string>
#include <string_view>

namespace zelmo::testutil {

class TempDir {
 public:
  // The directory's name starts with prefix; a failure to create it fails
  // the test that asked (the path is then empty).
  explicit TempDir(std::string_view prefix = "zelmo-test-");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Writes content to the file at rel below the directory, creating the
  // directories on the way.
  void Write(const std::string& rel, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

}  // namespace zelmo::testutil
