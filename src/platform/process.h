// Running outside commands: an argument list (never a shell), its output collected, always
// waited for.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"

namespace qb {

struct Command {
  // argv[0] is found through the search path unless it holds a "/".
  std::vector<std::string> argv;
  // Standard error goes into the same buffer as standard output, in the order written.
  bool combinedOutput = false;
  // Written to the standard input, which is then closed; without it the input is /dev/null.
  std::optional<std::string> input;
};

struct ProcessResult {
  // Standard output (and standard error when combined).
  std::string output;
  // Standard error when not combined.
  std::string errorOutput;
  // The failure, as "exit status 1", "signal: killed", the context's error when it ended the
  // command, or the reason it could not be started.
  Status status;
};

// Runs the command to its end. When ctx ends first the command is killed, then waited for.
// Output that a left-behind grandchild writes after the command exited is not waited for.
ProcessResult runCommand(const Context& ctx, const Command& cmd);

}  // namespace qb
