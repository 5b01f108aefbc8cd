#pragma once
// The steps of a model-based run: drawn from a seed up front, each complete in
// itself (what it needs of the model's state, such as which known short ID it
// names, is a choice resolved when it runs), so that any subset of a run's
// steps is a run too, and the shrinker can cut a failing run down.
#include <cstdint>
#include <string>
#include <vector>

enum class StepKind {
  Plain,            // a message that is no command (or a master's command word from someone else)
  Monitor,          // "监控"
  Reply,            // "回复" + short ID + text
  Recall,           // "撤回" + short ID [+ count]
  Query,            // "查询" + short ID
  DeleteAll,        // "删除所有ID"
  Echo,             // "复读" + text + count
  ArmCapture,       // bare "无艾特复读"
  MentionFreeEcho,  // "无艾特复读" + text + count
  Button,           // an interaction event: "艾特", "测试" or other data
  Membership,       // a friend or group membership event
  BindAttempt,      // "#设置主人" with or without a wrong code, from someone not the master
  HostReply,        // queues replies for the next sends
  LimitTarget,      // the rate limit of one target, on or off
  LimitAll,         // the rate limit for everyone, on or off
  NullReplies,      // sends answered with a null pointer, on or off
  Reload,           // Uninit, FreeLibrary, LoadLibrary, Init, Enable
  Damage,           // a data file truncated, garbled, deleted or held open
  Release,          // files held open are let go
  Settle,           // limits lifted; every echo copy and recall must arrive
  TriggerMode,      // the settings window's choice: echoes for everyone, or for the master only
  Mute,             // "屏蔽" + short ID
  Unmute,           // "解除屏蔽" + short ID
  UnmuteAll,        // "解除屏蔽全部"
  MuteList,         // "屏蔽列表"
  Status,           // "状态"
  TwoAtOnce,        // two messages from two host threads at the same moment
  ScannerHold,      // a data file held with every share right, as a scanner does, for a while
  FileFault,        // one file call of the plugin fails during a master's command or a forward
};

struct Step {
  StepKind kind = StepKind::Plain;
  bool inGroup = true;  // sent in a group, else in the sender's private chat
  int group = 0;        // which group
  int sender = 0;       // 0 is the master
  int pick = 0;         // which known short ID (any value, taken modulo), or < 0 for one never given
  int count = 1;        // copies, attempts, replies
  int variant = 0;      // the form of the step: reply form, damage form, event type, button data
  int file = 0;         // the data file damaged or held
  bool on = true;       // for the switches
  std::uint32_t noise = 0;  // for texts and damage
  std::string text;     // a text of the step (GBK), unique in the run where it must be found again
};

constexpr int kGroups = 4;
constexpr int kUsers = 6;  // the master and five others
constexpr int kFiles = 6;

std::string GroupId(int group);
std::string UserId(int user);
const char* DataFileName(int file);  // GBK

std::vector<Step> GenerateSteps(std::uint32_t seed, int count);
std::string DescribeStep(const Step& step);  // UTF-8, one line
