/*
 * Finds the test folders through environment variables and handles scratch folders and small
 * files.
 */
#include "support/paths.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qb::test {

namespace fs = std::filesystem;

static fs::path envPath(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  // A variable set to the empty string counts as unset.
  return v && *v ? fs::path(v) : fs::path(fallback);
}

fs::path sourceDir() {
  return envPath("QB_SOURCE_DIR", ".");
}
fs::path binaryDir() {
  return envPath("QB_BINARY_DIR", ".");
}

TempDir::TempDir() {
  // mkdtemp replaces the X characters in place, so it needs a writable string.
  std::string tmpl = (fs::temp_directory_path() / "qbtest-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports failure without throwing, as a destructor must not throw.
  fs::remove_all(path_, ec);
}

void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  // Also catches a failed open, since the stream then stays in its failed state.
  if (!f) throw std::runtime_error("writing " + path.string());
}

std::string readFile(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  // A file that can't be opened reads as an empty string.
  s << f.rdbuf();
  return s.str();
}

}  // namespace qb::test
