/*
 * Splits fuzz input into message batches, silences the log and keeps scratch files. The first
 * scratchFile call makes scratchDir create a folder for the process and register its removal at
 * normal exit; later calls reuse it.
 */
#include "fuzz.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/log.h"

namespace qb::fuzz {

std::vector<std::vector<std::string>> batches(std::string_view input) {
  // Starting with one batch means empty input yields one empty batch; "a\n===\nb" yields {a} and
  // {b}.
  std::vector<std::vector<std::string>> out(1);
  while (!input.empty()) {
    size_t end = input.find('\n');
    std::string_view line = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    if (line == "===") {
      out.emplace_back();
    } else {
      out.back().emplace_back(line);
    }
  }
  return out;
}

void quietLogs() {
  setLogSink([](std::string_view) {});
}

const std::string& scratchDir() {
  // Never destroyed: the exit handler that removes the folder runs after static destructors.
  static const std::string* const dir = [] {
    std::error_code ec;
    std::string base = std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : "/tmp";
    // The process id keeps fuzzers running side by side out of each other's files.
    auto* d = new std::string(base + "/qb-fuzz-" + std::to_string(getpid()));
    std::filesystem::create_directories(*d, ec);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(scratchDir(), ignored);
    });
    return d;
  }();
  return *dir;
}

std::string scratchFile(const std::string& name, std::string_view content) {
  std::string path = scratchDir() + "/" + name;
  // Truncation drops the previous input's content under the same name; the temporary stream closes
  // here, so the file is complete before its path is returned.
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(content.data(), content.size());
  return path;
}

}  // namespace qb::fuzz
