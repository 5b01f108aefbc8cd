// Send replies in JSON forms that are valid but unusual: they must be read for
// what they say, not taken as success.
#include "PluginFixture.h"

namespace e2e {
namespace {

class HostileReplies : public PluginTest {
protected:
  void SetUp() override {
    PluginTest::SetUp();
    BindMaster("M1");
  }
};

TEST_F(HostileReplies, ARefusalWithAHugeCodeOrALoneSurrogateIsStillARefusal) {
  Group("GA", "M1", "m1", "监控");
  Group("G9", "u9", "g9", "hello");
  struct Case {
    const char* reply;
    const char* answer;
  };
  const Case cases[] = {
      {"{\"message\":\"消息被拒绝\",\"code\":1e400}", "发送失败\r\n原因：消息被拒绝\r\n错误码：Infinity"},
      {"{\"message\":\"\\ud800被拒绝\",\"code\":304}", "发送失败\r\n原因：?被拒绝\r\n错误码：304"},
      {"{\"code\":-1e400,\"message\":\"x\"}", "发送失败\r\n原因：x\r\n错误码：-Infinity"},
  };
  for (const Case& c : cases) {
    host->QueueSendReply(c.reply);
    Group("GA", "M1", "r", "回复1 hi");
    EXPECT_EQ(GroupSends().back().content, c.answer) << c.reply;
  }
  EXPECT_FALSE(FileExists(DataFilePath("撤回ID.ini")));
}

TEST_F(HostileReplies, ARateLimitReplyWithAHugeCodeKeepsTheCopyRetrying) {
  host->QueueSendReply("{\"message\":\"接口调用超过频率限制\",\"code\":1e400}");
  host->QueueSendReply("{\"code\":22009e999,\"message\":\"接口调用超过频率限制\"}");
  Group("G1", "U1", "cmd", "复读hello 1");
  ASSERT_TRUE(host->WaitForCalls(kSendGroup, 3, 5000));
  SleepMs(300);
  EXPECT_EQ(GroupSends().size(), 3u);  // two refused attempts, then the copy that passed
}

}  // namespace
}  // namespace e2e
