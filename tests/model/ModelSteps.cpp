#include "ModelSteps.h"

#include <random>

#include "HostSimulator.h"

namespace {

// Pieces of message texts: GBK characters, separators the plugin splits on,
// quotes and backslashes that JSON must escape, and the trail byte 0x5C.
const char* const kPieces[] = {"好", "消息", " ", "  ", ":", ":::", "\\", "\"", "abc", "123", "表", "\r\n", "「」",
                               "..", "┃", "—", "x"};

// Words that start commands of the master elsewhere in the plugin; never put
// at the start of a text, so every text keeps the meaning the model gives it.
std::string Tail(std::mt19937& random, int pieces) {
  std::string text;
  for (int i = 0; i < pieces; ++i) text += kPieces[random() % (sizeof kPieces / sizeof kPieces[0])];
  return text;
}

int Draw(std::mt19937& random, int below) { return static_cast<int>(random() % static_cast<unsigned>(below)); }

// The master's command words as plain texts of someone else: each is forwarded.
const char* const kForeignCommands[] = {"监控", "回复1 hi", "撤回1", "查询1", "删除所有ID"};

}  // namespace

std::string GroupId(int group) { return "G71000000000" + std::to_string(1000 + group); }

std::string UserId(int user) { return user == 0 ? "M20000000000001" : "U3000000000" + std::to_string(1000 + user); }

const char* DataFileName(int file) {
  static const char* const names[kFiles] = {"回复ID.ini", "撤回ID.ini", "config.ini", "复读.ini", "主人.ini",
                                                   "屏蔽.ini"};
  return names[file % kFiles];
}

std::vector<Step> GenerateSteps(std::uint32_t seed, int count) {
  std::mt19937 random(seed);
  struct Weight {
    StepKind kind;
    int weight;
  };
  const Weight weights[] = {
      {StepKind::Plain, 24},      {StepKind::Monitor, 3},         {StepKind::Reply, 10},
      {StepKind::Recall, 6},      {StepKind::Query, 12},          {StepKind::DeleteAll, 1},
      {StepKind::Echo, 8},        {StepKind::ArmCapture, 2},      {StepKind::MentionFreeEcho, 3},
      {StepKind::Button, 4},      {StepKind::Membership, 3},      {StepKind::BindAttempt, 1},
      {StepKind::HostReply, 6},   {StepKind::LimitTarget, 7},     {StepKind::LimitAll, 2},
      {StepKind::NullReplies, 1}, {StepKind::Reload, 2},          {StepKind::Damage, 4},
      {StepKind::Release, 2},     {StepKind::Settle, 4},          {StepKind::TriggerMode, 2},
      {StepKind::Mute, 4},        {StepKind::Unmute, 2},          {StepKind::UnmuteAll, 1},
      {StepKind::MuteList, 2},    {StepKind::Status, 3},          {StepKind::TwoAtOnce, 5},
      {StepKind::ScannerHold, 2}, {StepKind::FileFault, 4},
  };
  int total = 0;
  for (const Weight& w : weights) total += w.weight;

  std::vector<Step> steps;
  steps.reserve(static_cast<std::size_t>(count));
  for (int index = 0; index < count; ++index) {
    Step step;
    int roll = Draw(random, total);
    for (const Weight& w : weights) {
      if (roll < w.weight) {
        step.kind = w.kind;
        break;
      }
      roll -= w.weight;
    }
    const std::string marker = "〔" + std::to_string(index) + "〕";
    step.inGroup = Draw(random, 3) != 0;
    step.group = Draw(random, kGroups);
    // Master's commands mostly come from the master; other steps from anyone.
    const bool mastersCommand = step.kind == StepKind::Monitor || step.kind == StepKind::Reply ||
                                step.kind == StepKind::Recall || step.kind == StepKind::Query ||
                                step.kind == StepKind::DeleteAll || step.kind == StepKind::Mute ||
                                step.kind == StepKind::Unmute || step.kind == StepKind::UnmuteAll ||
                                step.kind == StepKind::MuteList || step.kind == StepKind::Status;
    step.sender = mastersCommand ? (Draw(random, 8) == 0 ? 1 + Draw(random, kUsers - 1) : 0) : Draw(random, kUsers);
    if (step.kind == StepKind::BindAttempt) step.sender = 1 + Draw(random, kUsers - 1);
    step.pick = Draw(random, 6) == 0 ? -1 - Draw(random, 4) : Draw(random, 1000);
    step.count = 1 + Draw(random, 4);
    step.variant = Draw(random, 16);
    step.file = Draw(random, kFiles);
    step.on = Draw(random, 3) != 0;
    step.noise = static_cast<std::uint32_t>(random());
    if (step.kind == StepKind::LimitTarget && Draw(random, 4) != 0) step.variant |= 1;  // mostly a group
    switch (step.kind) {
      case StepKind::Plain:
        if (Draw(random, 10) == 0) {
          step.text = std::string(kForeignCommands[Draw(random, 5)]) + marker;
          step.sender = 1 + Draw(random, kUsers - 1);
        } else {
          step.text = "说" + Tail(random, Draw(random, 5)) + marker + Tail(random, Draw(random, 3));
        }
        break;
      case StepKind::TwoAtOnce:
        // Two others: the master's messages would move the reply target of the frames while they race.
        step.sender = 1 + Draw(random, kUsers - 1);
        step.count = 1 + Draw(random, kUsers - 1);  // the second sender
        step.text = "并" + Tail(random, Draw(random, 3)) + marker;
        break;
      case StepKind::Reply:
        // Ends in the marker: a trailing space would be cut off with the last piece.
        step.text = "答" + Tail(random, Draw(random, 3)) + marker;
        break;
      case StepKind::Echo:
      case StepKind::MentionFreeEcho:
        // More copies than the echo threads, now and then, from few users:
        // one user's copies to a limited target beside that user's copies elsewhere.
        step.count = 1 + Draw(random, 6);
        step.sender = Draw(random, 3);
        step.text = "复" + marker + (Draw(random, 3) == 0 ? " 二" : "");
        break;
      case StepKind::FileFault:
        // What the fault meets: a forward from someone else, or a command of the master.
        step.text = "扰" + Tail(random, Draw(random, 3)) + marker;
        break;
      default:
        break;
    }
    steps.push_back(step);
  }
  return steps;
}

std::string DescribeStep(const Step& step) {
  static const char* const names[] = {"plain",       "monitor",     "reply",    "recall",     "query",
                                      "delete-all",  "echo",        "arm",      "mf-echo",    "button",
                                      "membership",  "bind",        "host-reply", "limit-target", "limit-all",
                                      "null-replies", "reload",     "damage",   "release",    "settle",
                                      "trigger-mode", "mute",     "unmute",   "unmute-all", "mute-list",
                                      "status",      "two-at-once", "scanner-hold", "file-fault"};
  std::string line = names[static_cast<int>(step.kind)];
  line += " from=" + std::to_string(step.sender) + (step.inGroup ? " group=" + std::to_string(step.group) : " private");
  line += " pick=" + std::to_string(step.pick) + " count=" + std::to_string(step.count) +
          " variant=" + std::to_string(step.variant) + " file=" + std::to_string(step.file) +
          " on=" + (step.on ? "1" : "0") + " noise=" + std::to_string(step.noise);
  if (!step.text.empty()) line += " text=\"" + GbkToUtf8Text(step.text) + "\"";
  std::string shown;
  for (const char c : line) {
    if (c == '\r') {
      shown += "\\r";
    } else if (c == '\n') {
      shown += "\\n";
    } else {
      shown += c;
    }
  }
  return shown;
}
