/*
 * Gives each test a scratch directory that lasts for one scope, and readers for what the code
 * under test leaves on disk: a whole file, one JSON value per line, the events in every file of a
 * directory, sorted file names, and a path's mode bits. TempDir makes a unique directory when
 * built and deletes it with its contents when destroyed. The directory readers return an empty
 * result when the directory does not exist, instead of throwing.
 */
#pragma once
// Helpers shared by the crash-reporting tests: temporary directories and spool readers.

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrix::testsupport {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "kestrix-crash-XXXXXX").string();
    // mkdtemp replaces the six X's in place, which is why the pattern is a writable std::string
    // passed through data(); on failure this throws instead of keeping a path that was never
    // created.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing if removal fails.
    fs::remove_all(path_, ec);
  }
  // Copying is deleted so that exactly one object removes the directory.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

inline std::vector<nlohmann::json> readLines(const fs::path& file) {
  std::vector<nlohmann::json> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) out.push_back(nlohmann::json::parse(line));
  return out;
}

// Every event written to any file in `dir`, file by file.
inline std::vector<nlohmann::json> spooled(const fs::path& dir) {
  std::vector<nlohmann::json> all;
  if (!fs::exists(dir)) return all;
  // directory_iterator visits entries in no set order, so events stay grouped by file but the
  // files come in an unspecified order.
  for (const auto& entry : fs::directory_iterator(dir)) {
    auto lines = readLines(entry.path());
    all.insert(all.end(), lines.begin(), lines.end());
  }
  return all;
}

// The crash spool inside a state directory, and the names of the files in it, sorted.
inline fs::path crashSpool(const fs::path& stateDirectory) { return stateDirectory / "kestrix" / "crashes"; }
inline std::vector<std::string> fileNames(const fs::path& dir) {
  std::vector<std::string> names;
  if (!fs::exists(dir)) return names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

inline unsigned permissions(const fs::path& path) {
  struct stat st {};
  // The 07777 mask leaves at most 07777, so 0xFFFF for a missing path never equals a real mode;
  // lstat reports a symlink's own mode, not its target's.
  if (::lstat(path.c_str(), &st) != 0) return 0xFFFF;
  return st.st_mode & 07777U;
}

}  // namespace kestrix::testsupport
