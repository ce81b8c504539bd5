#include "core/run_exec_args.h"

#include <gtest/gtest.h>

namespace quillon {
namespace {

TEST(RunExecArgsTest, PortOptions) {
  struct Case {
    const char* args;
    std::vector<int> want;
  };
  const Case cases[] = {
      {"", {}},
      {"--port 8080", {8080}},
      {"-p 3000", {3000}},
      {"-p\t\n 3000", {3000}},
      {"--port=8080", {}},
      {"-p3000", {}},
      {"-p 5", {}},
      {"-p 10", {10}},
      {"-p 65535", {65535}},
      {"-p 65536", {}},
      {"-p 99999", {}},
      {"-p 123456", {12345}},
      {"-p 700000", {}},
      {"-p 08080", {8080}},
      {"-p 00009", {}},
      {"--port 80 -p 3000 --port 80", {80, 3000, 80}},
      {"x--port 4000", {4000}},
      {"--portal 4000", {}},
      {"--port -p 4000", {4000}},
      {"-P 4000", {}},
      {"-p 40a", {40}},
      {"-p ٣٠٠٠", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PortOptionPorts(c.args), c.want) << "args '" << c.args << "'";
  }
}

}  // namespace
}  // namespace quillon
