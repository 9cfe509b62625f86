// scripts/run.sh, which `make run` calls: the reminder about port 6000 comes exactly when the
// proxy will listen there. The proxy is replaced by a stub that only reports its arguments.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "harness.hpp"

namespace sigproxy::blackbox {
namespace {

namespace fs = std::filesystem;

TEST(RunScript, SaysWhenBrowsersWillRefuseTheListenPort) {
  const fs::path dir =
      fs::temp_directory_path() / ("sigproxy-run-script-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path stub = dir / "sigproxy";
  std::ofstream(stub) << "#!/bin/sh\necho \"started $*\"\n";
  fs::permissions(stub, fs::perms::owner_all);

  const struct {
    std::vector<std::string> args;
    bool reminds;
  } cases[] = {
      {{}, true},
      {{"-upstreamPort", "5001"}, true},
      {{"--listenPort=6000"}, true},
      {{"-listenPort", "7000"}, false},
      {{"--listenPort", "6000", "-listenPort=7001"}, false},
  };
  for (const auto& c : cases) {
    ProcessOptions options;
    options.binary = "/bin/bash";
    options.args = {SIGPROXY_RUN_SCRIPT, dir.string()};
    options.args.insert(options.args.end(), c.args.begin(), c.args.end());
    ProxyProcess run(options, /*waitForPort=*/false);
    ExitResult result = run.waitForExit();
    const std::string args = ::testing::PrintToString(c.args);
    EXPECT_EQ(result.status, 0) << args << result.err;
    EXPECT_EQ(result.err.find("Port 6000: browsers and fetch") != std::string::npos, c.reminds)
        << args << ": " << result.err;
    EXPECT_TRUE(result.out.starts_with("started")) << args << ": " << result.out;
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace sigproxy::blackbox
