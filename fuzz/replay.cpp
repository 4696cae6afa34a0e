// Feeds every file of CORPUS/<target>/ through its target, so that every input that ever
// crashed a target keeps being tried in the normal builds, without clang or libFuzzer.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "fuzz.h"

namespace qb::fuzz {
namespace {

std::map<std::string, TargetFn>& targets() {
  static std::map<std::string, TargetFn> table;
  return table;
}

}  // namespace

Registrar::Registrar(const char* name, TargetFn fn) {
  targets().emplace(name, fn);
}

}  // namespace qb::fuzz

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR [TARGET...]\n", argv[0]);
    return 2;
  }
  // QB_FUZZ_LOGS=1 keeps the log lines, to see where an input goes.
  if (const char* logs = std::getenv("QB_FUZZ_LOGS"); logs == nullptr || std::string(logs) != "1") {
    qb::fuzz::quietLogs();
  }
  const fs::path corpus = argv[1];
  std::vector<std::string> wanted(argv + 2, argv + argc);
  int status = 0;
  for (const auto& [name, fn] : qb::fuzz::targets()) {
    if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), name) == wanted.end()) continue;
    const fs::path dir = corpus / name;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
      std::fprintf(stderr, "%s: no corpus at %s\n", name.c_str(), dir.c_str());
      status = 1;
      continue;
    }
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.is_regular_file()) files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      fn(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
    std::printf("%s: %zu inputs\n", name.c_str(), files.size());
    if (files.empty()) status = 1;
  }
  return status;
}
