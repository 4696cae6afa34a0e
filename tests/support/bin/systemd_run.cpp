// `systemd-run` for tests: hands its arguments to the test service on the bus, which plays what
// systemd would do, and prints and exits as that service says.
#include <cstdio>
#include <string>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    auto conn = sdbus::createSystemBusConnection();
    auto proxy = sdbus::createProxy(*conn, "org.freedesktop.machine1", "/org/quaybox/test");
    int32_t code = 0;
    std::string output;
    proxy->callMethod("SystemdRun")
        .onInterface("org.quaybox.Test")
        .withArguments(args)
        .storeResultsTo(code, output);
    std::fputs(output.c_str(), stdout);
    return code;
  } catch (const sdbus::Error& e) {
    std::fprintf(stderr, "systemd-run stand-in: %s\n", e.getMessage().c_str());
    return 1;
  }
}
