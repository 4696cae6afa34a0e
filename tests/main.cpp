#include <csignal>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  // A peer that closes early must show up as a write error, not kill the test program.
  std::signal(SIGPIPE, SIG_IGN);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
