// Failures made on purpose, to see what a person reads when a test fails. They
// are disabled: tests/scripts/test-one-test.sh runs them with
// --gtest_also_run_disabled_tests and checks their output.
#include <string>

#include "PluginFixture.h"

namespace e2e {
namespace {

using FailureOutput = PluginTest;

// The reply text differs in one character after a ClearCalls: the message shows
// both texts in UTF-8 with the character marked, and the host-call log still
// holds the binding that came before the ClearCalls.
TEST_F(FailureOutput, DISABLED_AReplyTextOffByOneCharacter) {
  BindMaster("U-master");
  Group("G-home", "U-master", "m1", "监控");
  EXPECT_EQ(GroupSends().back().content, "开始了");
}

}  // namespace
}  // namespace e2e
