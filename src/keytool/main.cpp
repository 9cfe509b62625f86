/*
 * Passes the arguments after the program name to runKeyTool and returns its exit status.
 */
#include <string_view>
#include <vector>

#include "keytool/commands.hpp"
#include "signing/context.hpp"

int main(int argc, char** argv) {
  sigproxy::signing::signingContext();
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  return sigproxy::keytool::runKeyTool(args);
}
