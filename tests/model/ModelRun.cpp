// A model-based random test of the whole plugin: seeded random steps drive the
// real Lumaret.dll through the host simulator, a small model says what must be
// observed, and invariants are checked after every step.
//
//   model_run.exe --seconds T [--seed S] [--steps N] [--shrink-seconds T] [--keep-going]
//       runs episodes of N steps (seeds S, S+1, ...) for T seconds, each in a
//       child process of its own; a failing episode prints its seed and is
//       shrunk to a minimal list of steps that still fails; then the run ends,
//       or with --keep-going goes on with the next seed.
//   model_run.exe --episode S [--steps N] [--only i,j,...] [--trace]
//       runs one episode (only the steps listed), in this process.
//   model_run.exe --shrink S [--steps N]
//
// Exit codes: 0 passed, 1 a check failed, 3 a step hung, 4 the process crashed.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "HostSimulator.h"
#include "ModelSteps.h"
#include "WindowsFileRules.h"
#include "host/HostFunctions.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string kSendGroup = NameOf(HostFunction::SendGroupMessage);
const std::string kSendPrivate = NameOf(HostFunction::SendPrivateMessage);
const std::string kRecallGroup = NameOf(HostFunction::RecallGroupMessage);
const std::string kRecallPrivate = NameOf(HostFunction::RecallPrivateMessage);
const std::string kAnswerInteraction = NameOf(HostFunction::AnswerInteraction);
const std::string kRateLimitText = "接口调用超过频率限制";
const std::string kRateLimitReply = "{\"message\":\"接口调用超过频率限制\",\"code\":22009}";
const std::string kNotFound = "ID不存在，请重新输入";
const std::string kLine = "───────────────";
const std::string kMuteNotSaved = "屏蔽列表保存失败，请稍后再试";

constexpr int kMuteFile = 5;  // 屏蔽.ini
constexpr int kMasterFile = 4;
constexpr int kRetriedAnswerTries = 10;  // answers of 状态 and the mute commands, on the rate limit

constexpr int kStepTimeoutMs = 40000;
constexpr int kSettleTimeoutMs = 20000;
constexpr int kThreadAllowance = 12;   // echo 4 + recall 2 + two timers, and threads on their way out
constexpr int kHandleAllowance = 64;

// --- failures, hangs and crashes ----------------------------------------------

struct CheckFailed {
  std::string what;
};

// A failure message is GBK throughout, as this file's narrow literals and the
// plugin's texts are, and is converted to UTF-8 once, where it is printed.
[[noreturn]] void Fail(const std::string& what) { throw CheckFailed{what}; }

void Require(bool holds, const std::string& what) {
  if (!holds) Fail(what);
}

// A text of the plugin inside a failure message: line breaks made visible.
std::string Shown(const std::string& gbk) {
  std::string out;
  for (const char c : gbk) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::atomic<long long> stepDeadline{0};  // ms on the steady clock; 0 while no step runs
std::atomic<int> currentStep{-1};
std::uint32_t currentSeed = 0;

long long NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

void StartWatchdog() {
  std::thread([] {
    for (;;) {
      Sleep(200);
      const long long deadline = stepDeadline.load();
      if (deadline != 0 && NowMs() > deadline) {
        std::printf("HANG: seed %u, step %d did not end within %d ms\n", currentSeed, currentStep.load(),
                    kStepTimeoutMs);
        std::fflush(stdout);
        TerminateProcess(GetCurrentProcess(), 3);
      }
    }
  }).detach();
}

LONG WINAPI OnCrash(EXCEPTION_POINTERS* info) {
  std::printf("CRASH: seed %u, step %d, exception 0x%08lx\n", currentSeed, currentStep.load(),
              info && info->ExceptionRecord ? static_cast<unsigned long>(info->ExceptionRecord->ExceptionCode) : 0ul);
  std::fflush(stdout);
  TerminateProcess(GetCurrentProcess(), 4);
  return EXCEPTION_EXECUTE_HANDLER;
}

// --- files ----------------------------------------------------------------------

std::string DataFolder() { return HostSimulator::ExecutableDir() + "插件数据\\Lumaret\\"; }

void WipeDataFolder() {
  WIN32_FIND_DATAA found;
  const std::string folder = DataFolder();
  HANDLE search = FindFirstFileA((folder + "*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    const std::string path = folder + found.cFileName;
    SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileA(path.c_str());
  } while (FindNextFileA(search, &found));
  FindClose(search);
}

bool ReadWhole(const std::string& path, std::string& text) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                            nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  text.assign(static_cast<std::size_t>(GetFileSize(file, nullptr)), '\0');
  DWORD read = 0;
  if (!text.empty()) ReadFile(file, &text[0], static_cast<DWORD>(text.size()), &read, nullptr);
  CloseHandle(file);
  text.resize(read);
  return true;
}

bool WriteWhole(const std::string& path, const std::string& text) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const BOOL ok = text.empty() || WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
  return ok != FALSE;
}

// The profile functions may keep the file cached: flushed before and after a direct write.
void FlushProfileCache(const std::string& path) { WritePrivateProfileStringA(nullptr, nullptr, nullptr, path.c_str()); }

// --- what the model knows ------------------------------------------------------

enum class Known { Off, On, Unknown };

struct Record {
  std::string conversation, messageId;
  bool group = true;
};

struct IdFile {
  std::map<std::string, Record> live;  // short IDs whose file has not been damaged since they were shown
  std::set<std::string> unknown;       // shown, then their file was damaged
  bool damaged = false;                // the file holds what the plugin did not write
};

// A conversation in the mute list: a private chat is named by the user.
struct Muted {
  bool privateChat = false;
  std::string id;
  bool operator==(const Muted& other) const { return privateChat == other.privateChat && id == other.id; }
};

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}
// "<file> 读取失败（错误 N），请稍后再试"
bool IsReadFailure(const std::string& answer, const std::string& fileName) {
  const std::string open = fileName + " 读取失败（错误 ", close = "），请稍后再试";
  if (!StartsWith(answer, open) || answer.size() <= open.size() + close.size()) return false;
  if (answer.compare(answer.size() - close.size(), close.size(), close) != 0) return false;
  const std::string number = answer.substr(open.size(), answer.size() - open.size() - close.size());
  return number.find_first_not_of("0123456789") == std::string::npos;
}

struct ExpectedEcho {
  std::string function, target, content, replyTo;
  int copies = 0;
  bool definite = true;  // false once a reload may have dropped copies still queued
};

struct ExpectedRecall {
  std::string function, conversation, messageId;
  int attempts = 0;
  bool definite = true;
};

// A forward whose send was refused for the rate limit, or that was not sent at
// once while such a one was outstanding: it may be delivered later, in order,
// or never.
struct LateForward {
  std::string marker;
  std::string frameStart;  // the frame up to the hint; empty for a membership notice
  std::string target;      // order is kept per target
  int step = 0;
  std::size_t fromCall = 0;  // the number of the first host call of its step
  int pair = -1;             // the step of two messages sent at once: their order is not known
};

struct ReplyMeaning {
  std::string message, code, id;
};

std::string ShortId(const std::string& id) { return "┃" + (id.size() > 11 ? id.substr(0, id.size() - 11) : "") + "..."; }

std::string FrameWithoutHint(bool group, const std::string& conversation, const std::string& sender,
                             const std::string& content) {
  std::string text;
  if (group) {
    text = kLine + "\r\n┃收到群聊消息\r\n" + kLine + "\r\n┃消息来源：\r\n" + ShortId(conversation) + "\r\n┃消息触发者：";
  } else {
    text = kLine + "\r\n┃收到好友消息\r\n" + kLine + "\r\n┃消息触发者：";
  }
  return text + ShortId(sender) + "\r\n" + kLine + "\r\n┃消息内容：" + content + "\r\n" + kLine;
}

// The short ID in a frame's hint; false when the frame is not the one expected.
bool HintOf(const std::string& frame, const std::string& start, std::string& id) {
  id.clear();
  // A record that could not be stored: the frame says so in place of the hint.
  if (frame == start + "\r\n┃此消息未能保存短ID，无法回复\r\n" + kLine) return true;
  const std::string open = start + "\r\n┃可用「回复";
  const std::string close = "  xxx」来回复\r\n" + kLine;
  if (frame.size() <= open.size() + close.size() || frame.compare(0, open.size(), open) != 0 ||
      frame.compare(frame.size() - close.size(), close.size(), close) != 0) {
    return false;
  }
  id = frame.substr(open.size(), frame.size() - open.size() - close.size());
  return !id.empty();
}

// The lines of an answer, split at CR LF.
std::vector<std::string> AnswerLines(const std::string& answer) {
  std::vector<std::string> lines;
  for (std::size_t at = 0;;) {
    const std::size_t end = answer.find("\r\n", at);
    lines.push_back(answer.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) return lines;
    at = end + 2;
  }
}

std::string JsonEscape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x81 && c <= 0xFE && i + 1 < text.size()) {
      out += text[i];
      out += text[++i];
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += text[i];
    } else {
      out += text[i];
    }
  }
  return out;
}

// --- one episode ----------------------------------------------------------------

class Episode {
public:
  Episode(std::uint32_t seed, std::vector<Step> steps, bool trace)
      : seed_(seed), steps_(std::move(steps)), trace_(trace) {}

  int Run(const std::vector<int>& indices);
  std::size_t StepsRun() const { return stepsRun_; }

private:
  using Calls = std::vector<HostCall>;

  void Start();
  void Finish();
  void RunStep(int index, const Step& step);
  void CheckBounds(const char* when);

  // Steps.
  void Plain(int index, const Step& step, const std::string& content);
  void CheckForward(int index, const Step& step, const std::string& content, const std::string& messageId,
                    const Calls& calls, int pair);
  void TwoAtOnce(int index, const Step& step);
  void MuteOrUnmute(int index, const Step& step, bool mute);
  void UnmuteAll(int index, const Step& step);
  void MuteList(int index, const Step& step);
  void Status(int index, const Step& step);
  void ScannerHold(const Step& step);
  void FileFault(int index, const Step& step);
  void Rebind(int index, const Step& step);
  void Monitor(int index, const Step& step);
  void Reply(int index, const Step& step);
  void Recall(int index, const Step& step);
  void Query(int index, const Step& step);
  void DeleteAll(int index, const Step& step);
  void Echo(int index, const Step& step);
  void ArmCapture(int index, const Step& step);
  void MentionFreeEcho(int index, const Step& step);
  void Button(int index, const Step& step);
  void Membership(int index, const Step& step);
  void BindAttempt(int index, const Step& step);
  void HostReply(int index, const Step& step);
  void Reload();
  void Damage(const Step& step);
  void ReleaseHolds();
  void Settle();

  // Helpers.
  int Send(const Step& step, const std::string& messageId, const std::string& content);
  Calls StepCalls() const { return host_->CallsSince(stepStart_); }
  static std::vector<std::string> AnswersTo(const Calls& calls, bool group, const std::string& conversation,
                                            const std::string& replyTo, const std::string& except = {});
  static bool Final(const HostCall& call) { return call.resultWasNull || call.result != kRateLimitReply; }
  // A notice refused for the rate limit waits in the queue as a forward does:
  // later posts may wait behind it until it is delivered, which may be after a settle.
  void HoldBackNotice(const HostCall& notice, int index) {
    forwardOutstanding_ = true;
    lateForwards_.push_back({notice.args[1], "", notice.args[0], index, stepStart_});
  }
  ReplyMeaning Interpret(const HostCall& call) const;
  void KeepAlive(const Step& step, const std::string& messageId);
  bool ForwardingOn() const { return monitoring_ == Known::On && !passive_.empty(); }
  bool Held(int file) const { return holds_.count(file) > 0; }
  // Whether the record file is in a form that is never written: UTF-16, with
  // its mark or without (a NUL among its first two bytes).
  bool NeverWritten(int file) const {
    std::string text;
    if (!ReadWhole(DataFolder() + DataFileName(file), text)) return false;
    return text.compare(0, 2, "\xFF\xFE") == 0 || text.compare(0, 2, "\xFE\xFF") == 0 ||
           text.substr(0, 2).find('\0') != std::string::npos;
  }
  void Register(IdFile& file, const std::string& id, const Record& record, const char* what);
  std::string PickId(const IdFile& file, const Step& step) const;
  enum class IdState { Live, Absent, Lax };
  IdState StateOf(const IdFile& file, const std::string& id) const;
  void Toggle(const std::vector<std::string>& answers, bool group, const std::string& conversation,
              const std::string& replyTo);
  void Bind(const std::string& user);
  // The answer of a command that is tried again on the rate limit: true with
  // the answer that got through, false when every try met the limit.
  bool RetriedAnswer(const Calls& calls, bool group, const std::string& conversation, const std::string& replyTo,
                     std::string& answer) const;
  // Whether a write of the file may fail visibly now: a scanner holds it, or
  // an injected fault took effect during this step.
  bool MayFail(int file) const {
    return scanned_.count(file) > 0 || (faultArmed_ && file_shim::FaultsFired() > 0);
  }
  // Whether an injected fault took effect during this step: a read may have failed.
  bool ReadMayFail() const { return faultArmed_ && file_shim::FaultsFired() > 0; }
  // Whether the plugin may have no mute list to go by: 屏蔽.ini held since it
  // may have last read it, damaged, or failing this step.
  bool MuteListMayBeUnread() const {
    return (Held(kMuteFile) && muteMaybeUnread_) || muteMayFail_ || MayFail(kMuteFile);
  }
  // The answer to a look-up in a file that could not be read, which says so;
  // it is given only while the file cannot be read.
  bool ReadFailureAnswered(const std::string& answer, int file, bool mayFail) {
    if (!IsReadFailure(answer, DataFileName(file))) return false;
    Require(mayFail, Shown(answer) + " answered while " + DataFileName(file) + " is readable");
    ++counts_.misreads;
    return true;
  }
  enum class MuteState { Muted, NotMuted, Unknown };
  MuteState MuteStateOf(bool privateChat, const std::string& conversation) const {
    if (!muteKnown_) return MuteState::Unknown;
    return std::find(muted_.begin(), muted_.end(), Muted{privateChat, conversation}) != muted_.end()
               ? MuteState::Muted
               : MuteState::NotMuted;
  }

  const std::uint32_t seed_;
  const std::vector<Step> steps_;
  const bool trace_;
  std::unique_ptr<HostSimulator> host_;
  std::size_t stepStart_ = 0;
  std::size_t stepsRun_ = 0;

  Known monitoring_ = Known::Off;
  std::string monitoredConversation_;
  bool monitoredGroup_ = true;
  std::string passive_;
  bool captureKnown_ = true;
  bool armed_ = false;
  std::string captureGroup_, captureCallback_;  // callback empty: nothing captured
  bool masterFileDamaged_ = false;
  bool masterOnly_ = false;    // the echoes answer the master only
  bool triggerKnown_ = true;   // false once 主人.ini was damaged after the mode was set
  IdFile replies_, recalls_;
  std::map<int, HANDLE> holds_;
  std::vector<ExpectedEcho> echoes_;
  std::vector<ExpectedRecall> expectedRecalls_;
  std::vector<LateForward> lateForwards_;
  bool forwardOutstanding_ = false;  // a forward refused for the rate limit, not delivered since
  std::map<std::string, ReplyMeaning> replyTable_;
  std::set<std::string> limitedTargets_;
  bool limitAll_ = false;
  std::vector<Muted> muted_;   // in the order muted
  bool muteKnown_ = true;      // muted_ is the list the plugin goes by
  bool muteMaybeUnread_ = false;  // 屏蔽.ini has been held since the plugin may have last read it
  bool muteMayFail_ = false;   // 屏蔽.ini was damaged: a change may fail until one is saved
  std::set<int> scanned_;      // files a scanner may still hold
  bool faultArmed_ = false;    // an injected file fault is scheduled for this step
  std::size_t recallsCheckedUpTo_ = 0;
  int laxRecalls_ = 0;  // attempts of recalls whose record the model no longer knows, since the last settle  // host calls before this one were checked by an earlier settle
  struct Counts {
    int frames = 0, queries = 0, replies = 0, recalls = 0, copies = 0, reloads = 0, damages = 0, heldBack = 0;
    int mutes = 0, statuses = 0, pairs = 0, scans = 0, faults = 0, faultsFired = 0, misreads = 0;
    int heldAnswers = 0;  // look-ups of a known record answered, not refused, while its file was held
  } counts_;
  int baseThreads_ = 0, baseHandles_ = 0, mostThreads_ = 0, mostHandles_ = 0;
};

int Episode::Send(const Step& step, const std::string& messageId, const std::string& content) {
  const std::string user = UserId(step.sender);
  return step.inGroup ? host_->GroupMessage(GroupId(step.group), user, messageId, content)
                      : host_->FriendMessage(user, messageId, content);
}

std::vector<std::string> Episode::AnswersTo(const Calls& calls, bool group, const std::string& conversation,
                                            const std::string& replyTo, const std::string& except) {
  std::vector<std::string> answers;
  const std::string& function = group ? kSendGroup : kSendPrivate;
  for (const HostCall& call : calls) {
    if (call.function == function && call.args.size() == 4 && call.args[0] == conversation &&
        call.args[3] == replyTo && (except.empty() || call.args[1] != except)) {
      answers.push_back(call.args[1]);
    }
  }
  return answers;
}

ReplyMeaning Episode::Interpret(const HostCall& call) const {
  if (call.resultWasNull || call.result.empty()) return {};
  if (call.result == kRateLimitReply) return {kRateLimitText, "22009", ""};
  const std::string sentPrefix = "{\"id\":\"sent-";
  if (call.result.compare(0, sentPrefix.size(), sentPrefix) == 0) {
    return {"", "", call.result.substr(7, call.result.size() - 9)};
  }
  const auto known = replyTable_.find(call.result);
  if (known == replyTable_.end()) Fail("a send got a reply the model does not know: " + Shown(call.result));
  return known->second;
}

void Episode::KeepAlive(const Step& step, const std::string& messageId) {
  if (step.sender != 0) return;
  if (monitoring_ == Known::On && monitoredGroup_ == step.inGroup) passive_ = messageId;
}

void Episode::Register(IdFile& file, const std::string& id, const Record& record, const char* what) {
  Require(file.live.count(id) == 0, std::string("short ID ") + id + " of " + what + " given to a second record");
  file.unknown.erase(id);
  file.live[id] = record;
}

std::string Episode::PickId(const IdFile& file, const Step& step) const {
  static const char* const madeUp[] = {"0", "99999", "abc", "-1"};
  if (step.pick < 0) return madeUp[(-step.pick - 1) % 4];
  if (!file.unknown.empty() && step.pick % 7 == 0) {
    auto it = file.unknown.begin();
    std::advance(it, static_cast<long>(static_cast<std::size_t>(step.pick) % file.unknown.size()));
    return *it;
  }
  if (file.live.empty()) return madeUp[step.pick % 4];
  auto it = file.live.begin();
  std::advance(it, static_cast<long>(static_cast<std::size_t>(step.pick) % file.live.size()));
  return it->first;
}

// A held file gives no leeway: what the plugin answers without reading it
// comes from memory under an unchanged stamp and must be exact; where it has
// to read the file it answers the read failure, which the callers accept
// while the file is held.
Episode::IdState Episode::StateOf(const IdFile& file, const std::string& id) const {
  if (file.live.count(id)) return IdState::Live;
  if (file.damaged || file.unknown.count(id)) return IdState::Lax;
  return IdState::Absent;
}

void Episode::Toggle(const std::vector<std::string>& answers, bool group, const std::string& conversation,
                     const std::string& replyTo) {
  Require(answers.size() == 1, "monitoring toggled with " + std::to_string(answers.size()) + " answers");
  // config.ini could not change: the period stays as it was, and the master is told.
  const std::string notChanged = "），config.ini 被其他程序占用或为只读，请稍后再试";
  for (const char* failed : {"开始失败（错误 ", "结束失败（错误 "}) {
    if (!StartsWith(answers[0], failed)) continue;
    Require(MayFail(2), "monitoring answered " + Shown(answers[0]) + " while config.ini is writable");
    Require(answers[0].size() > notChanged.size() &&
                answers[0].compare(answers[0].size() - notChanged.size(), notChanged.size(), notChanged) == 0,
            "monitoring answered " + Shown(answers[0]));
    if (monitoring_ == Known::On) {
      Require(StartsWith(failed, "结束"), "an open period answered " + Shown(answers[0]));
    } else if (monitoring_ == Known::Off) {
      Require(StartsWith(failed, "开始"), "a closed period answered " + Shown(answers[0]));
    }
    return;
  }
  if (monitoring_ == Known::On) {
    Require(answers[0] == "结束", "an open period answered " + Shown(answers[0]));
  } else if (monitoring_ == Known::Off) {
    Require(answers[0] == "开始", "a closed period answered " + Shown(answers[0]));
  } else {
    Require(answers[0] == "开始" || answers[0] == "结束", "monitoring answered " + Shown(answers[0]));
  }
  if (answers[0] == "开始") {
    monitoring_ = Known::On;
    monitoredConversation_ = conversation;
    monitoredGroup_ = group;
    passive_ = replyTo;
  } else {
    monitoring_ = Known::Off;
  }
}

void Episode::Bind(const std::string& user) {
  // A 主人.ini in a form that is never written over (a NUL among its first
  // bytes, UTF-16) refuses the code visibly; the operator then replaces it.
  if (NeverWritten(4)) {
    const std::size_t asked = host_->CallCount();
    host_->GroupMessage("G-bind", user, "bind-0", "#设置主人");
    const auto refused = AnswersTo(host_->CallsSince(asked), true, "G-bind", "bind-0");
    Require(refused.size() == 1 && refused[0].rfind("验证码保存失败（错误 ", 0) == 0,
            "a 主人.ini that is never written over did not refuse the code visibly");
    const std::string path = DataFolder() + DataFileName(4);
    SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileA(path.c_str());
  }
  const std::size_t before = host_->CallCount();
  host_->GroupMessage("G-bind", user, "bind-1", "#设置主人");
  const std::string code = host_->LatestConsoleCode();
  Require(code.size() == 10, "no verification code on the console");
  host_->GroupMessage("G-bind", user, "bind-2", "#设置主人" + code);
  const auto answers = AnswersTo(host_->CallsSince(before), true, "G-bind", "bind-2");
  Require(answers.size() == 1 && answers[0] == "设置主人成功", "binding the master failed");
}

void Episode::Start() {
  WipeDataFolder();
  host_ = std::make_unique<HostSimulator>();
  Require(host_->Load("Lumaret.dll"), "Lumaret.dll did not load");
  Require(host_->Init() == 1, "Init did not return 1");
  host_->Enable();
  Bind(UserId(0));
  // Most steps mean more with a period on: the master opens one where the seed says.
  const bool inGroup = seed_ % 3 != 0;
  const std::string conversation = inGroup ? GroupId(static_cast<int>(seed_ % kGroups)) : UserId(0);
  const std::size_t before = host_->CallCount();
  if (inGroup) {
    host_->GroupMessage(conversation, UserId(0), "open", "监控");
  } else {
    host_->FriendMessage(UserId(0), "open", "监控");
  }
  Toggle(AnswersTo(host_->CallsSince(before), inGroup, conversation, "open"), inGroup, conversation, "open");
  baseThreads_ = mostThreads_ = HostSimulator::ThreadCount();
  baseHandles_ = mostHandles_ = HostSimulator::HandleCount();
}

void Episode::CheckBounds(const char* when) {
  Require(HostSimulator::StackFaults() == 0, "an export left the stack pointer moved: a calling convention differs");
  const int threads = HostSimulator::ThreadCount();
  mostThreads_ = std::max(mostThreads_, threads);
  Require(threads <= baseThreads_ + kThreadAllowance,
          std::string(when) + ": " + std::to_string(threads) + " threads, " + std::to_string(baseThreads_) + " at start");
  const int handles = HostSimulator::HandleCount();
  mostHandles_ = std::max(mostHandles_, handles);
  Require(handles <= baseHandles_ + kHandleAllowance + static_cast<int>(holds_.size()),
          std::string(when) + ": " + std::to_string(handles) + " handles, " + std::to_string(baseHandles_) + " at start");
}

void Episode::Finish() {
  ReleaseHolds();
  Settle();
  host_->Uninit();
  host_->Unload();
  // No plugin thread outlives the DLL.
  const auto until = Clock::now() + std::chrono::seconds(5);
  while (HostSimulator::ThreadCount() > baseThreads_ && Clock::now() < until) Sleep(20);
  Require(HostSimulator::ThreadCount() <= baseThreads_,
          "threads left after FreeLibrary: " + std::to_string(HostSimulator::ThreadCount() - baseThreads_));
  const int handles = HostSimulator::HandleCount();
  Require(handles <= baseHandles_ + 16, "handles left after FreeLibrary: " + std::to_string(handles - baseHandles_));
  host_.reset();
}

int Episode::Run(const std::vector<int>& indices) {
  currentSeed = seed_;
  try {
    stepDeadline = NowMs() + kStepTimeoutMs;
    Start();
    for (const int index : indices) {
      currentStep = index;
      stepDeadline = NowMs() + kStepTimeoutMs;
      if (trace_) std::printf("step %d: %s\n", index, DescribeStep(steps_[static_cast<std::size_t>(index)]).c_str());
      RunStep(index, steps_[static_cast<std::size_t>(index)]);
      CheckBounds("after the step");
      ++stepsRun_;
    }
    currentStep = -1;
    stepDeadline = NowMs() + kStepTimeoutMs;
    Finish();
    stepDeadline = 0;
    std::printf("ok: seed %u, %u steps: %d frames, %d queries, %d replies, %d echo copies (%d settles with copies to "
                "free targets beside limited ones), %d recalls, %d reloads, %d damaged files; at most %d threads "
                "(%d at start), %d handles (%d); %d mute answers, %d statuses, %d pairs at once, %d scanner holds, "
                "%d file faults (%d fired, %d answered as unreadable), %d records answered while their file was held\n",
                seed_, static_cast<unsigned>(stepsRun_), counts_.frames, counts_.queries, counts_.replies,
                counts_.copies, counts_.heldBack, counts_.recalls, counts_.reloads, counts_.damages, mostThreads_,
                baseThreads_, mostHandles_, baseHandles_, counts_.mutes, counts_.statuses, counts_.pairs,
                counts_.scans, counts_.faults, counts_.faultsFired, counts_.misreads, counts_.heldAnswers);
  } catch (const CheckFailed& failure) {
    stepDeadline = 0;
    std::printf("FAIL: seed %u, step %d (%s): %s\n", seed_, currentStep.load(),
                currentStep >= 0 ? DescribeStep(steps_[static_cast<std::size_t>(currentStep.load())]).c_str() : "end",
                GbkToUtf8Text(failure.what).c_str());
    if (trace_ && host_) {
      // The road to the failure: every host call of the episode, in UTF-8.
      for (const HostCall& call : host_->History().calls) {
        std::string line;
        for (const std::string& arg : call.args) line += (line.empty() ? "" : ", ") + GbkToUtf8Text(arg);
        std::printf("  %8.1f ms  thread %lu  %s(%s) -> %s\n", call.atMs, call.threadId,
                    GbkToUtf8Text(call.function).c_str(), line.c_str(), GbkToUtf8Text(call.result).c_str());
      }
    }
    std::fflush(stdout);
    for (auto& hold : holds_) CloseHandle(hold.second);
    holds_.clear();
    file_shim::ReleaseAllHolds();
    file_shim::ClearFaults();
    return 1;
  }
  return 0;
}

void Episode::RunStep(int index, const Step& step) {
  stepStart_ = host_->CallCount();
  // A scanner's hold ends on its own: past its time, the next file call closes it.
  if (!scanned_.empty() && file_shim::HoldCount() == 0) scanned_.clear();
  switch (step.kind) {
    case StepKind::Plain: return Plain(index, step, step.text);
    case StepKind::Monitor: return Monitor(index, step);
    case StepKind::Reply: return Reply(index, step);
    case StepKind::Recall: return Recall(index, step);
    case StepKind::Query: return Query(index, step);
    case StepKind::DeleteAll: return DeleteAll(index, step);
    case StepKind::Echo: return Echo(index, step);
    case StepKind::ArmCapture: return ArmCapture(index, step);
    case StepKind::MentionFreeEcho: return MentionFreeEcho(index, step);
    case StepKind::Button: return Button(index, step);
    case StepKind::Membership: return Membership(index, step);
    case StepKind::BindAttempt: return BindAttempt(index, step);
    case StepKind::HostReply: return HostReply(index, step);
    case StepKind::LimitTarget: {
      const std::string target = step.variant % 2 ? GroupId(step.group) : UserId(step.sender);
      host_->RateLimitTarget(target, step.on);
      if (step.on) {
        limitedTargets_.insert(target);
      } else {
        limitedTargets_.erase(target);
      }
      return;
    }
    case StepKind::LimitAll:
      limitAll_ = step.on && step.variant % 2 == 0;
      return host_->RateLimitForever(limitAll_);
    case StepKind::NullReplies: return host_->SetNullSendReply(step.on && step.variant % 3 == 0);
    case StepKind::Reload: return Reload();
    case StepKind::Damage: return Damage(step);
    case StepKind::Release: return ReleaseHolds();
    case StepKind::Settle: return Settle();
    case StepKind::Mute: return MuteOrUnmute(index, step, true);
    case StepKind::Unmute: return MuteOrUnmute(index, step, false);
    case StepKind::UnmuteAll: return UnmuteAll(index, step);
    case StepKind::MuteList: return MuteList(index, step);
    case StepKind::Status: return Status(index, step);
    case StepKind::TwoAtOnce: return TwoAtOnce(index, step);
    case StepKind::ScannerHold: return ScannerHold(step);
    case StepKind::FileFault: return FileFault(index, step);
    case StepKind::TriggerMode: {
      // As the settings window stores it; read again on every echo.
      const std::string path = DataFolder() + "主人.ini";
      masterOnly_ = step.on && step.variant % 2 == 0;
      WritePrivateProfileStringA("设置", "触发模式", masterOnly_ ? "主人触发" : "所有人触发", path.c_str());
      triggerKnown_ = true;
      return;
    }
  }
}

// --- messages ---------------------------------------------------------------------

void Episode::Plain(int index, const Step& step, const std::string& content) {
  const std::string messageId = "m" + std::to_string(index);
  KeepAlive(step, messageId);
  Require(Send(step, messageId, content) == 0, "a message callback did not return 0");
  CheckForward(index, step, content, messageId, StepCalls(), -1);
}

void Episode::CheckForward(int index, const Step& step, const std::string& content, const std::string& messageId,
                           const Calls& calls, int pair) {
  const std::string user = UserId(step.sender);
  const std::string conversation = step.inGroup ? GroupId(step.group) : user;

  const std::string marker = "┃消息内容：" + content + "\r\n" + kLine;
  std::vector<const HostCall*> frames;
  for (const HostCall& call : calls) {
    if ((call.function == kSendGroup || call.function == kSendPrivate) && call.args.size() == 4 &&
        call.args[1].find(marker) != std::string::npos) {
      frames.push_back(&call);
    }
  }
  Require(frames.size() <= 1, "a message forwarded " + std::to_string(frames.size()) + " times at once");
  for (const std::string& answer : AnswersTo(calls, step.inGroup, conversation, messageId)) {
    // The master's own message in the monitored conversation is forwarded there, replying to itself.
    Require(answer.find(marker) != std::string::npos, "a plain message was answered " + Shown(answer));
  }
  const std::string start = FrameWithoutHint(step.inGroup, conversation, user, content);
  const Record record{conversation, messageId, step.inGroup};
  // A muted conversation's messages are neither forwarded nor recorded.
  const MuteState mute = MuteStateOf(!step.inGroup, conversation);
  if (mute == MuteState::Muted) {
    Require(frames.empty(), "a message of a muted conversation was forwarded");
    return;
  }

  if (monitoring_ == Known::Unknown) {
    // Where config.ini was damaged, a frame may go anywhere; its short ID still counts.
    std::string id;
    if (!frames.empty() && HintOf(frames[0]->args[1], start, id) && !id.empty()) {
      Register(replies_, id, record, "回复ID.ini");
    }
    // A frame refused for the rate limit waits, and later posts may wait behind it.
    if (!frames.empty() && !Final(*frames[0])) forwardOutstanding_ = true;
    return;
  }
  if (!ForwardingOn()) {
    Require(frames.empty(), "a message forwarded while no period is on");
    return;
  }
  if (frames.empty()) {
    if (mute == MuteState::Unknown && !forwardOutstanding_) return;  // muted, as it seems
    // Loaded while 屏蔽.ini could not be read: the plugin forwards nothing, lest a muted conversation go out.
    if (MuteListMayBeUnread() && !forwardOutstanding_) return;
    // Held back behind a forward that waits for the rate limit to lift; its record is stored already.
    Require(forwardOutstanding_, "a message not forwarded while a period is on");
    lateForwards_.push_back({marker, start, monitoredConversation_, index, stepStart_, pair});
    return;
  }
  const HostCall& frame = *frames[0];
  Require(frame.function == (monitoredGroup_ ? kSendGroup : kSendPrivate) && frame.args[0] == monitoredConversation_,
          "a frame went to " + Shown(frame.args[0]) + ", not to the monitored conversation");
  Require(frame.args[3] == passive_, "a frame replies to " + Shown(frame.args[3]) + ", not to " + Shown(passive_));
  std::string id;
  Require(HintOf(frame.args[1], start, id), "a frame is not as expected:\n  got  " + Shown(frame.args[1]) +
                                                "\n  want " + Shown(start) + "[hint]");
  ++counts_.frames;
  if (id.empty()) {
    Require(Held(0) || NeverWritten(0) || MayFail(0), "a frame without a short ID while 回复ID.ini is writable");
  } else {
    Register(replies_, id, record, "回复ID.ini");
  }
  if (!Final(frame)) {
    forwardOutstanding_ = true;
    lateForwards_.push_back({marker, start, frame.args[0], index, stepStart_, pair});
  }
}

void Episode::Monitor(int index, const Step& step) {
  if (step.sender != 0) return Plain(index, step, "监控〔" + std::to_string(index) + "〕");
  const std::string messageId = "m" + std::to_string(index);
  const std::string conversation = step.inGroup ? GroupId(step.group) : UserId(0);
  KeepAlive(step, messageId);
  Send(step, messageId, "监控");
  Toggle(AnswersTo(StepCalls(), step.inGroup, conversation, messageId), step.inGroup, conversation, messageId);
}

void Episode::Reply(int index, const Step& step) {
  const std::string id = PickId(replies_, step);
  const std::string command = "回复" + id + " " + step.text;
  if (step.sender != 0) return Plain(index, step, command);
  const std::string messageId = "m" + std::to_string(index);
  const std::string conversation = step.inGroup ? GroupId(step.group) : UserId(0);
  KeepAlive(step, messageId);
  Send(step, messageId, command);
  const Calls calls = StepCalls();
  std::vector<const HostCall*> sends;
  for (const HostCall& call : calls) {
    if ((call.function == kSendGroup || call.function == kSendPrivate) && call.args.size() == 4 &&
        call.args[1] == step.text) {
      sends.push_back(&call);
    }
  }
  const auto answers = AnswersTo(calls, step.inGroup, conversation, messageId, step.text);
  const IdState state = StateOf(replies_, id);
  if (answers.size() == 1 && sends.empty() && ReadFailureAnswered(answers[0], 0, Held(0) || ReadMayFail())) return;
  if (Held(0) && state == IdState::Live) ++counts_.heldAnswers;
  if (state == IdState::Absent) {
    Require(sends.empty() && answers.size() == 1 && answers[0] == kNotFound,
            "a reply to unknown ID " + Shown(id) + " was not refused");
    return;
  }
  Require(answers.size() == 1, "a reply answered " + std::to_string(answers.size()) + " times");
  if (state == IdState::Lax && sends.empty()) {
    Require(answers[0] == kNotFound, "a reply not sent answered " + Shown(answers[0]));
    return;
  }
  Require(sends.size() == 1, "a reply sent " + std::to_string(sends.size()) + " times");
  const HostCall& send = *sends[0];
  Record target;
  if (state == IdState::Live) {
    ++counts_.replies;
    target = replies_.live[id];
    Require(send.function == (target.group ? kSendGroup : kSendPrivate) && send.args[0] == target.conversation &&
                send.args[3] == target.messageId,
            "a reply went to " + Shown(send.args[0]) + " replying to " + Shown(send.args[3]));
  } else {
    target = {send.args[0], send.args[3], send.function == kSendGroup};
  }
  const ReplyMeaning meaning = Interpret(send);
  if (!meaning.message.empty()) {
    const std::string want = "发送失败\r\n原因：" + meaning.message + "\r\n错误码：" + meaning.code;
    Require(answers[0] == want, "a failed reply answered " + Shown(answers[0]) + ", not " + Shown(want));
    return;
  }
  if (meaning.id.empty()) {
    // No message id: nothing to recall, nothing stored.
    Require(answers[0] == "发送成功", "a reply without a message id answered " + Shown(answers[0]));
    return;
  }
  const std::string open = "发送成功\r\n可用「撤回";
  const std::string close = "」来撤回消息";
  if (answers[0] == "发送成功") {
    Require(Held(1) || NeverWritten(1) || MayFail(1), "a reply offered no recall while 撤回ID.ini is writable");
    return;
  }
  Require(answers[0].size() > open.size() + close.size() && answers[0].compare(0, open.size(), open) == 0 &&
              answers[0].compare(answers[0].size() - close.size(), close.size(), close) == 0,
          "a reply answered " + Shown(answers[0]));
  const std::string recallId = answers[0].substr(open.size(), answers[0].size() - open.size() - close.size());
  if (state == IdState::Live) {
    Register(recalls_, recallId, Record{target.conversation, meaning.id, target.group}, "撤回ID.ini");
  } else {
    Require(recalls_.live.count(recallId) == 0, "short ID " + recallId + " of 撤回ID.ini given to a second record");
    recalls_.unknown.insert(recallId);
  }
}

void Episode::Recall(int index, const Step& step) {
  const std::string id = PickId(recalls_, step);
  const int form = step.variant % 4;  // 0: no count; 1: a count that is no number; else a count
  const std::string command = "撤回" + id + (form == 0 ? "" : form == 1 ? " x" : " " + std::to_string(step.count));
  if (step.sender != 0) return Plain(index, step, command + "〔" + std::to_string(index) + "〕");
  const std::string messageId = "m" + std::to_string(index);
  const std::string conversation = step.inGroup ? GroupId(step.group) : UserId(0);
  KeepAlive(step, messageId);
  Send(step, messageId, command);
  const auto answers = AnswersTo(StepCalls(), step.inGroup, conversation, messageId);
  const IdState state = StateOf(recalls_, id);
  const int attempts = form == 0 ? 1 : form == 1 ? 0 : step.count;
  if (answers.size() == 1 && ReadFailureAnswered(answers[0], 1, Held(1) || ReadMayFail())) return;
  if (Held(1) && state == IdState::Live) ++counts_.heldAnswers;
  if (state == IdState::Absent || (state == IdState::Live && recalls_.live[id].messageId.empty())) {
    Require(answers.size() == 1 && answers[0] == kNotFound, "a recall of unknown ID " + Shown(id) + " was not refused");
    return;
  }
  if (state == IdState::Lax) {
    Require(answers.size() <= 1, "a recall answered twice");
    // The record may have outlived the damage: its message may be recalled this often more.
    if (answers.empty()) laxRecalls_ += attempts;
    return;
  }
  Require(answers.empty(), "a recall answered " + (answers.empty() ? std::string() : Shown(answers[0])));
  const Record& record = recalls_.live[id];
  if (attempts > 0) {
    expectedRecalls_.push_back(
        {record.group ? kRecallGroup : kRecallPrivate, record.conversation, record.messageId, attempts, true});
  }
}

void Episode::Query(int index, const Step& step) {
  const std::string id = PickId(replies_, step);
  if (step.sender != 0) return Plain(index, step, "查询" + id + "〔" + std::to_string(index) + "〕");
  const std::string messageId = "m" + std::to_string(index);
  const std::string conversation = step.inGroup ? GroupId(step.group) : UserId(0);
  KeepAlive(step, messageId);
  Send(step, messageId, "查询" + id);
  const auto answers = AnswersTo(StepCalls(), step.inGroup, conversation, messageId);
  if (answers.size() == 1 && ReadFailureAnswered(answers[0], 0, Held(0) || ReadMayFail())) return;
  if (Held(0) && StateOf(replies_, id) == IdState::Live) ++counts_.heldAnswers;
  switch (StateOf(replies_, id)) {
    case IdState::Live: {
      ++counts_.queries;
      const Record& record = replies_.live[id];
      const std::vector<std::string> want = {
          record.group ? "消息类型：群聊" : "消息类型：好友",
          (record.group ? "群聊ID：" : "好友ID：") + record.conversation, "消息ID：" + record.messageId};
      if (answers != want) {
        std::string got;
        for (const std::string& answer : answers) got += " [" + Shown(answer) + "]";
        Fail("查询" + id + " answered" + got + ", not [" + Shown(want[0]) + "] [" + Shown(want[1]) + "] [" +
             Shown(want[2]) + "]");
      }
      return;
    }
    case IdState::Absent:
      Require(answers.size() == 1 && answers[0] == kNotFound, "查询 of unknown ID " + Shown(id) + " was not refused");
      return;
    case IdState::Lax:
      Require(answers.size() == 1 || answers.size() == 3, "查询 answered " + std::to_string(answers.size()) + " times");
      return;
  }
}

void Episode::DeleteAll(int index, const Step& step) {
  if (step.sender != 0) return Plain(index, step, "删除所有ID〔" + std::to_string(index) + "〕");
  const std::string messageId = "m" + std::to_string(index);
  const std::string conversation = step.inGroup ? GroupId(step.group) : UserId(0);
  KeepAlive(step, messageId);
  Send(step, messageId, "删除所有ID");
  const auto answers = AnswersTo(StepCalls(), step.inGroup, conversation, messageId);
  Require(answers.size() == 1, "删除所有ID answered " + std::to_string(answers.size()) + " times");
  const std::string& answer = answers[0];
  // A file held open by another program cannot be deleted: it keeps its
  // records and its numbering, and the master is told which one stayed.
  bool deleted[2] = {true, true};
  if (StartsWith(answer, "删除失败（错误 ")) {
    deleted[0] = deleted[1] = false;
  } else if (StartsWith(answer, "回复ID.ini 已删除；撤回ID.ini 删除失败（错误 ")) {
    deleted[1] = false;
  } else if (StartsWith(answer, "撤回ID.ini 已删除；回复ID.ini 删除失败（错误 ")) {
    deleted[0] = false;
  } else {
    Require(answer == "删除成功", "删除所有ID answered " + Shown(answer));
  }
  int fileIndex = 0;
  for (IdFile* file : {&replies_, &recalls_}) {
    const bool mayStay = Held(fileIndex) || MayFail(fileIndex);
    Require(deleted[fileIndex] || mayStay, std::string("删除所有ID kept ") + DataFileName(fileIndex) +
                                               " while nothing held it: " + Shown(answer));
    Require(!deleted[fileIndex] || !Held(fileIndex),
            std::string("删除所有ID deleted ") + DataFileName(fileIndex) + " while it was held open");
    if (deleted[fileIndex]) {
      file->unknown.clear();
      file->damaged = false;
      file->live.clear();
    }
    ++fileIndex;
  }
}

// --- echoes and events ------------------------------------------------------------

void Episode::Echo(int index, const Step& step) {
  const std::string messageId = "m" + std::to_string(index);
  const std::string conversation = step.inGroup ? GroupId(step.group) : UserId(step.sender);
  KeepAlive(step, messageId);
  Send(step, messageId, "复读" + step.text + " " + std::to_string(step.count));
  Require(AnswersTo(StepCalls(), step.inGroup, conversation, messageId, step.text).empty(), "an echo was answered");
  const bool refused = masterOnly_ && step.sender != 0;  // silently
  echoes_.push_back({step.inGroup ? kSendGroup : kSendPrivate, conversation, step.text, messageId,
                     refused && triggerKnown_ ? 0 : step.count, triggerKnown_ || step.sender == 0});
  if (refused) return;
  if (step.variant < 5 && step.inGroup) {
    // The same user's echo elsewhere right after: it must not wait for the first one's target.
    const std::string secondId = messageId + "b";
    const std::string secondText = step.text + "又";
    if (step.sender == 0 && monitoring_ == Known::On && !monitoredGroup_) passive_ = secondId;
    host_->FriendMessage(UserId(step.sender), secondId, "复读" + secondText + " 1");
    echoes_.push_back({kSendPrivate, UserId(step.sender), secondText, secondId, 1, true});
  }
}

void Episode::ArmCapture(int index, const Step& step) {
  const std::string messageId = "m" + std::to_string(index);
  const std::string conversation = step.inGroup ? GroupId(step.group) : UserId(step.sender);
  KeepAlive(step, messageId);
  Send(step, messageId, "无艾特复读");
  const auto answers = AnswersTo(StepCalls(), step.inGroup, conversation, messageId);
  Require(answers.size() == 1 && answers[0] == "请点击任意回调", "arming the capture was not answered");
  armed_ = true;
}

void Episode::MentionFreeEcho(int index, const Step& step) {
  const std::string messageId = "m" + std::to_string(index);
  const std::string conversation = step.inGroup ? GroupId(step.group) : UserId(step.sender);
  KeepAlive(step, messageId);
  Send(step, messageId, "无艾特复读" + step.text + " " + std::to_string(step.count));
  const auto answers = AnswersTo(StepCalls(), step.inGroup, conversation, messageId);
  const std::string noCapture =
      step.inGroup ? "\r\n请先激活回调\r\n指令：无艾特复读" : "请先激活回调\r\n指令：无艾特复读";
  if (masterOnly_ && step.sender != 0) {
    if (!triggerKnown_) return;
    Require(answers.empty(), "a refused mention-free echo was answered");
    if (captureKnown_ && !captureCallback_.empty()) {
      echoes_.push_back({kSendGroup, captureGroup_, step.text, captureCallback_, 0, true});  // none may go out
    }
    return;
  }
  if (!captureKnown_) {
    Require(answers.empty() || (answers.size() == 1 && answers[0] == noCapture), "a mention-free echo answered oddly");
    return;
  }
  if (captureCallback_.empty()) {
    Require(answers.size() == 1 && answers[0] == noCapture, "a mention-free echo without a capture was not refused");
    return;
  }
  Require(answers.empty(), "a mention-free echo was answered");
  echoes_.push_back({kSendGroup, captureGroup_, step.text, captureCallback_, step.count, true});
}

void Episode::Button(int index, const Step& step) {
  const std::string user = UserId(step.sender);
  const std::string conversation = step.inGroup ? GroupId(step.group) : user;
  const std::string eventId = "ev" + std::to_string(index);
  const std::string callback = step.variant == 15 ? "" : "cb" + std::to_string(index);
  const std::string json = step.variant == 15 ? "{" : "{\"id\":\"" + callback + "\"}";
  const std::string data = step.variant < 6 ? "艾特" : step.variant < 11 ? "测试" : "其他";

  const int result = host_->Event("INTERACTION_CREATE", conversation, user, eventId, data, json);
  const Calls calls = StepCalls();
  std::size_t answered = 0;
  for (const HostCall& call : calls) {
    if (call.function == kAnswerInteraction && !call.args.empty() && call.args[0] == eventId) ++answered;
  }
  const bool byMaster = step.sender == 0;
  if (data == "艾特" && byMaster && (armed_ || !captureKnown_)) {
    if (!captureKnown_ && answered == 0) return;  // not armed after all
    Require(result == 1 && answered == 1, "a capture was not answered once");
    captureKnown_ = true;
    armed_ = false;
    captureGroup_ = conversation;
    captureCallback_ = callback;
    return;
  }
  if (data == "测试" && byMaster) {
    Require(answered == 1, "the 测试 button was not answered once");
    Toggle(AnswersTo(calls, step.inGroup, conversation, callback), step.inGroup, conversation, callback);
    return;
  }
  Require(answered == 0 && result == 0, "a button of no meaning was answered");
}

void Episode::Membership(int index, const Step& step) {
  static const char* const types[] = {"FRIEND_ADD", "FRIEND_DEL", "GROUP_ADD_ROBOT", "GROUP_DEL_ROBOT"};
  static const char* const heads[] = {"┃被添加好友", "┃被删除好友", "┃被邀请入群", "┃被踢出群"};
  const int type = step.variant % 4;
  const std::string conversation = type < 2 ? UserId(step.sender) : GroupId(step.group);
  host_->Event(types[type], conversation, UserId(step.sender), "ev" + std::to_string(index), "", "{}");
  std::vector<const HostCall*> notices;
  const std::string head = kLine + "\r\n" + heads[type] + "\r\n";
  const Calls calls = StepCalls();
  for (const HostCall& call : calls) {
    if ((call.function == kSendGroup || call.function == kSendPrivate) && call.args.size() == 4 &&
        call.args[1].compare(0, head.size(), head) == 0) {
      notices.push_back(&call);
    }
  }
  if (monitoring_ == Known::Unknown) {
    // A notice refused for the rate limit waits, and later posts may wait behind it.
    for (const HostCall* notice : notices) {
      if (!Final(*notice)) HoldBackNotice(*notice, index);
    }
    return;
  }
  if (monitoring_ == Known::Off) {
    Require(notices.empty(), "a membership notice while no period is on");
    return;
  }
  // Held back, as forwards are, behind a forward that waits for the rate limit to lift.
  if (notices.empty() && forwardOutstanding_) return;
  Require(notices.size() == 1, "a membership notice sent " + std::to_string(notices.size()) + " times");
  if (!Final(*notices[0])) HoldBackNotice(*notices[0], index);
  Require(notices[0]->args[0] == monitoredConversation_ && notices[0]->args[3] == passive_ &&
              notices[0]->function == (monitoredGroup_ ? kSendGroup : kSendPrivate),
          "a membership notice went to " + Shown(notices[0]->args[0]) + " replying to " + Shown(notices[0]->args[3]) +
              ", not to " + Shown(monitoredConversation_) + " replying to " + Shown(passive_));
}

void Episode::BindAttempt(int index, const Step& step) {
  const std::string messageId = "m" + std::to_string(index);
  const std::string conversation = step.inGroup ? GroupId(step.group) : UserId(step.sender);
  const bool bare = step.variant % 2 == 0;
  Send(step, messageId, bare ? "#设置主人" : "#设置主人 1234567890");
  const auto answers = AnswersTo(StepCalls(), step.inGroup, conversation, messageId);
  const std::string prompt = std::string(step.inGroup ? "\r\n" : "") + "请发送控制台验证码\r\n插件：Lumaret\r\n格式：#设置主人 + 验证码";
  // A code that cannot be stored is not shown, and the one asking is told.
  if (bare && answers.size() == 1 && StartsWith(answers[0], "验证码保存失败（错误 ") && (MayFail(kMasterFile) || NeverWritten(4))) {
    return;
  }
  Require(answers.size() == 1 && answers[0] == (bare ? prompt : "验证码错误"), "a binding attempt answered oddly");
}

void Episode::HostReply(int index, const Step& step) {
  const int form = step.variant;
  auto failure = [&](const std::string& message, const std::string& code) {
    host_->FailNextSends(step.count, message, code);
    const bool number = code.find_first_not_of("0123456789") == std::string::npos;
    replyTable_["{\"message\":\"" + JsonEscape(message) + "\",\"code\":" + (number ? code : '"' + code + '"') + "}"] =
        {message, code, ""};
  };
  auto raw = [&](const std::string& text, const ReplyMeaning& meaning) {
    for (int i = 0; i < step.count; ++i) host_->QueueSendReply(text);
    replyTable_[text] = meaning;
  };
  if (form < 3) {
    failure("消息被拒绝", "304");
  } else if (form < 5) {
    failure("无权限", "11264");
  } else if (form == 5) {
    raw("{", {});
  } else if (form == 6) {
    raw("not json", {});
  } else if (form == 7) {
    raw("", {});
  } else if (form < 11) {
    host_->RateLimitNextSends(step.count);
  } else if (form == 11) {
    raw("{\"id\":\"c" + std::to_string(index) + "\"}", {"", "", "c" + std::to_string(index)});
  } else if (form == 12) {
    raw("{\"message\":\"\",\"id\":\"e" + std::to_string(index) + "\"}", {"", "", "e" + std::to_string(index)});
  } else {
    failure("系统繁忙", "E1");
  }
}

// --- two at once, the mute list, 状态 ----------------------------------------------

void Episode::TwoAtOnce(int index, const Step& step) {
  // Two others, in two conversations or one, at the same moment from two host threads.
  Step second = step;
  second.sender = step.count;
  second.inGroup = step.inGroup ? step.variant % 3 != 0 : step.variant % 2 == 0;
  second.group = step.variant % 4 == 0 ? step.group : (step.group + 1 + step.variant / 4) % kGroups;
  const Step* const steps[2] = {&step, &second};
  const std::string contents[2] = {step.text + "甲", step.text + "乙"};
  const std::string messageIds[2] = {"m" + std::to_string(index) + "a", "m" + std::to_string(index) + "b"};
  std::atomic<int> ready{0};
  int results[2] = {-1, -1};
  auto send = [&](int which) {
    ++ready;
    while (ready.load() < 2) {
    }
    results[which] = Send(*steps[which], messageIds[which], contents[which]);
  };
  std::thread first(send, 0), other(send, 1);
  first.join();
  other.join();
  Require(results[0] == 0 && results[1] == 0, "a message callback did not return 0");
  ++counts_.pairs;

  // One waits behind the other's post, which its sender or the forward worker sends
  // once the first is out: both are out soon unless a rate limit holds one back.
  auto frameAt = [&](const Calls& calls, int which) -> std::ptrdiff_t {
    const std::string marker = "┃消息内容：" + contents[which] + "\r\n" + kLine;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      const HostCall& call = calls[i];
      if ((call.function == kSendGroup || call.function == kSendPrivate) && call.args.size() == 4 &&
          call.args[1].find(marker) != std::string::npos) {
        return static_cast<std::ptrdiff_t>(i);
      }
    }
    return -1;
  };
  Calls calls = StepCalls();
  const bool mayBeSent = ForwardingOn() || monitoring_ == Known::Unknown;
  const auto until = Clock::now() + std::chrono::milliseconds(kSettleTimeoutMs / 2);
  for (;;) {
    bool waiting = false, limited = false;
    for (int which = 0; which < 2; ++which) {
      const std::ptrdiff_t at = frameAt(calls, which);
      if (at < 0) waiting = true;
      if (at >= 0 && !Final(calls[static_cast<std::size_t>(at)])) limited = true;
    }
    if (!mayBeSent || !waiting || limited || forwardOutstanding_ || !muteKnown_ || Clock::now() > until) break;
    const std::string& one = steps[0]->inGroup ? GroupId(steps[0]->group) : UserId(steps[0]->sender);
    const std::string& two = steps[1]->inGroup ? GroupId(steps[1]->group) : UserId(steps[1]->sender);
    // A muted conversation's message never comes.
    if (MuteStateOf(!steps[0]->inGroup, one) == MuteState::Muted ||
        MuteStateOf(!steps[1]->inGroup, two) == MuteState::Muted) {
      if ((frameAt(calls, 0) >= 0 || MuteStateOf(!steps[0]->inGroup, one) == MuteState::Muted) &&
          (frameAt(calls, 1) >= 0 || MuteStateOf(!steps[1]->inGroup, two) == MuteState::Muted)) {
        break;
      }
    }
    Sleep(20);
    calls = StepCalls();
  }
  // The one sent first first: a frame refused for the rate limit holds back the other.
  int order[2] = {0, 1};
  const std::ptrdiff_t at0 = frameAt(calls, 0), at1 = frameAt(calls, 1);
  if (at0 < 0 || (at1 >= 0 && at1 < at0)) std::swap(order[0], order[1]);
  for (const int which : order) CheckForward(index, *steps[which], contents[which], messageIds[which], calls, index);
}

bool Episode::RetriedAnswer(const Calls& calls, bool group, const std::string& conversation,
                            const std::string& replyTo, std::string& answer) const {
  const std::string& function = group ? kSendGroup : kSendPrivate;
  int limited = 0, delivered = 0;
  answer.clear();
  for (const HostCall& call : calls) {
    if (call.function != function || call.args.size() != 4 || call.args[0] != conversation ||
        call.args[3] != replyTo) {
      continue;
    }
    Require(delivered == 0, "an answer sent again after it got through: " + Shown(call.args[1]));
    Require(answer.empty() || answer == call.args[1],
            "an answer tried again changed from " + Shown(answer) + " to " + Shown(call.args[1]));
    answer = call.args[1];
    if (Final(call)) {
      ++delivered;
    } else {
      ++limited;
    }
  }
  Require(limited + delivered > 0, "a command was not answered");
  Require(limited + delivered <= kRetriedAnswerTries,
          "an answer tried " + std::to_string(limited + delivered) + " times");
  if (delivered == 0) {
    Require(limited == kRetriedAnswerTries, "an answer given up after " + std::to_string(limited) + " tries");
    return false;
  }
  return true;
}

void Episode::MuteOrUnmute(int index, const Step& step, bool mute) {
  const std::string id = PickId(replies_, step);
  const std::string word = mute ? "屏蔽" : "解除屏蔽";
  if (step.sender != 0) return Plain(index, step, word + id + "〔" + std::to_string(index) + "〕");
  const std::string messageId = "m" + std::to_string(index);
  const std::string conversation = step.inGroup ? GroupId(step.group) : UserId(0);
  KeepAlive(step, messageId);
  Send(step, messageId, word + id);
  const IdState state = StateOf(replies_, id);
  std::string answer;
  if (!RetriedAnswer(StepCalls(), step.inGroup, conversation, messageId, answer)) {
    if (state != IdState::Absent) muteKnown_ = false;  // it may have changed unseen
    return;
  }
  ++counts_.mutes;
  if (ReadFailureAnswered(answer, 0, Held(0) || ReadMayFail())) return;
  if (Held(0) && state == IdState::Live) ++counts_.heldAnswers;
  if (state == IdState::Absent) {
    Require(answer == kNotFound, word + " of unknown ID " + Shown(id) + " answered " + Shown(answer));
    return;
  }
  if (answer == kNotFound) {
    Require(state == IdState::Lax, word + id + " of a record shown answered " + Shown(answer));
    return;
  }
  bool haveTarget = false;
  Muted target;
  if (state == IdState::Live) {
    const Record& record = replies_.live[id];
    target = {!record.group, record.conversation};
    haveTarget = true;
  }
  const bool listed = std::find(muted_.begin(), muted_.end(), target) != muted_.end();
  const bool knowList = muteKnown_ && haveTarget;
  if (answer == kMuteNotSaved) {
    Require(muteMayFail_ || Held(kMuteFile) || MayFail(kMuteFile),
            word + " answered " + Shown(answer) + " while 屏蔽.ini is writable");
    // Held, the list in memory still answers what needs no write, once it has been read.
    if (knowList && !muteMayFail_ && !MayFail(kMuteFile) && !muteMaybeUnread_) {
      Require(mute ? !listed : listed, word + " answered " + Shown(answer) + " for a change it need not save");
    }
    return;
  }
  const std::string unchanged = mute ? "该会话已在屏蔽列表中" : "该会话不在屏蔽列表中";
  if (answer == unchanged) {
    if (knowList) Require(mute ? listed : !listed, word + id + " answered " + Shown(answer));
    return;
  }
  const std::string groupSaid = mute ? "已屏蔽群聊：" : "已解除屏蔽群聊：";
  const std::string privateSaid = mute ? "已屏蔽好友：" : "已解除屏蔽好友：";
  Muted said;
  if (StartsWith(answer, groupSaid)) {
    said = {false, answer.substr(groupSaid.size())};
  } else if (StartsWith(answer, privateSaid)) {
    said = {true, answer.substr(privateSaid.size())};
  } else {
    Fail(word + id + " answered " + Shown(answer));
  }
  if (haveTarget) Require(said == target, word + id + " named another conversation: " + Shown(answer));
  if (muteKnown_) {
    const bool wasListed = std::find(muted_.begin(), muted_.end(), said) != muted_.end();
    Require(mute ? !wasListed : wasListed, word + id + " answered " + Shown(answer));
  }
  Require(!Held(kMuteFile), word + " answered " + Shown(answer) + " while 屏蔽.ini is held open");
  if (mute) {
    muted_.push_back(said);
  } else {
    muted_.erase(std::remove(muted_.begin(), muted_.end(), said), muted_.end());
  }
  muteMayFail_ = false;  // read and written again
}

void Episode::UnmuteAll(int index, const Step& step) {
  if (step.sender != 0) return Plain(index, step, "解除屏蔽全部〔" + std::to_string(index) + "〕");
  const std::string messageId = "m" + std::to_string(index);
  const std::string conversation = step.inGroup ? GroupId(step.group) : UserId(0);
  KeepAlive(step, messageId);
  Send(step, messageId, "解除屏蔽全部");
  std::string answer;
  if (!RetriedAnswer(StepCalls(), step.inGroup, conversation, messageId, answer)) {
    muteKnown_ = false;
    return;
  }
  ++counts_.mutes;
  if (answer == kMuteNotSaved) {
    // Held, an empty list read since the load needs no write; one not read since cannot be told.
    Require(MuteListMayBeUnread() || (Held(kMuteFile) && (!muteKnown_ || !muted_.empty())),
            "解除屏蔽全部 answered " + Shown(answer) + " while 屏蔽.ini is writable");
    return;
  }
  const std::string open = "已解除全部屏蔽（", close = "个会话）";
  Require(StartsWith(answer, open) && answer.size() > open.size() + close.size() &&
              answer.compare(answer.size() - close.size(), close.size(), close) == 0,
          "解除屏蔽全部 answered " + Shown(answer));
  const std::string count = answer.substr(open.size(), answer.size() - open.size() - close.size());
  if (muteKnown_) {
    Require(count == std::to_string(muted_.size()),
            "解除屏蔽全部 unmuted " + count + ", not " + std::to_string(muted_.size()));
  }
  if (count != "0") {
    Require(!Held(kMuteFile), "解除屏蔽全部 unmuted " + count + " while 屏蔽.ini is held open");
    muteMayFail_ = false;
  }
  muted_.clear();
  muteKnown_ = true;
}

void Episode::MuteList(int index, const Step& step) {
  if (step.sender != 0) return Plain(index, step, "屏蔽列表〔" + std::to_string(index) + "〕");
  const std::string messageId = "m" + std::to_string(index);
  const std::string conversation = step.inGroup ? GroupId(step.group) : UserId(0);
  KeepAlive(step, messageId);
  Send(step, messageId, "屏蔽列表");
  std::string answer;
  if (!RetriedAnswer(StepCalls(), step.inGroup, conversation, messageId, answer)) return;
  ++counts_.mutes;
  if (ReadFailureAnswered(answer, kMuteFile, MuteListMayBeUnread())) return;
  std::vector<Muted> listed;
  if (answer != "屏蔽列表为空") {
    const std::vector<std::string> lines = AnswerLines(answer);
    Require(lines[0] == "屏蔽列表（" + std::to_string(lines.size() - 1) + "）：" && lines.size() > 1,
            "屏蔽列表 answered " + Shown(answer));
    for (std::size_t i = 1; i < lines.size(); ++i) {
      if (StartsWith(lines[i], "群聊：")) {
        listed.push_back({false, lines[i].substr(std::string("群聊：").size())});
      } else {
        Require(StartsWith(lines[i], "好友："), "屏蔽列表 answered " + Shown(answer));
        listed.push_back({true, lines[i].substr(std::string("好友：").size())});
      }
    }
  }
  if (muteKnown_) {
    std::string want = muted_.empty() ? "屏蔽列表为空" : "屏蔽列表（" + std::to_string(muted_.size()) + "）：";
    for (const Muted& entry : muted_) want += (entry.privateChat ? "\r\n好友：" : "\r\n群聊：") + entry.id;
    Require(answer == want, "屏蔽列表 answered " + Shown(answer) + ", not " + Shown(want));
  }
  // What the plugin shows is what it goes by; but a list shown from memory
  // while a damaged 屏蔽.ini is held gives way to the file's once it is let go.
  muted_ = listed;
  muteKnown_ = !(Held(kMuteFile) && muteMayFail_);
}

void Episode::Status(int index, const Step& step) {
  if (step.sender != 0) return Plain(index, step, "状态〔" + std::to_string(index) + "〕");
  const std::string messageId = "m" + std::to_string(index);
  const std::string conversation = step.inGroup ? GroupId(step.group) : UserId(0);
  KeepAlive(step, messageId);
  Send(step, messageId, "状态");
  std::string answer;
  if (!RetriedAnswer(StepCalls(), step.inGroup, conversation, messageId, answer)) return;
  ++counts_.statuses;
  const std::vector<std::string> lines = AnswerLines(answer);
  Require(lines.size() == 5 && StartsWith(lines[0], "Lumaret "), "状态 answered " + Shown(answer));
  // The period: the seconds left of a group's 290 or a private chat's 3590.
  auto secondsLeft = [&](const std::string& line, const std::string& head, int most) {
    const std::string open = head + "，剩余 ", close = " 秒";
    if (!StartsWith(line, open) || line.size() <= open.size() + close.size() ||
        line.compare(line.size() - close.size(), close.size(), close) != 0) {
      return false;
    }
    const std::string number = line.substr(open.size(), line.size() - open.size() - close.size());
    if (number.find_first_not_of("0123456789") != std::string::npos) return false;
    const int seconds = std::atoi(number.c_str());
    return seconds >= 1 && seconds <= most;
  };
  const std::string& period = lines[1];
  if (monitoring_ == Known::Off) {
    Require(period == "监控：未开启", "状态 with no period answered " + Shown(period));
  } else if (monitoring_ == Known::On) {
    const bool fits = monitoredGroup_ ? secondsLeft(period, "监控：群聊 " + monitoredConversation_, 290)
                                      : secondsLeft(period, "监控：私聊", 3590);
    Require(fits, "状态 of an open period answered " + Shown(period));
  } else {
    Require(StartsWith(period, "监控："), "状态 answered " + Shown(period));
  }
  // The records: every one shown while its file was not damaged.
  auto countOf = [&](const std::string& line, const std::string& head, std::size_t& at, int& count) {
    if (line.compare(at, head.size(), head) != 0) return false;
    at += head.size();
    const std::size_t digits = line.find_first_not_of("0123456789", at);
    if (digits == at || digits == std::string::npos) return false;
    count = std::atoi(line.substr(at, digits - at).c_str());
    at = digits;
    return true;
  };
  // "回复ID：<count>，撤回ID：<count>", each "N 条", or "读取失败（错误 N）" for a file that cannot be read now.
  std::size_t at = 0;
  int counts[2] = {0, 0};
  bool unread[2] = {false, false};
  auto recordCountOf = [&](const std::string& head, int file) {
    if (lines[2].compare(at, head.size(), head) != 0) return false;
    at += head.size();
    const std::string failed = "读取失败（错误 ";
    if (lines[2].compare(at, failed.size(), failed) == 0) {
      const std::size_t end = lines[2].find("）", at + failed.size());
      if (end == std::string::npos || end == at + failed.size()) return false;
      unread[file] = true;
      at = end + std::string("）").size();
      return true;
    }
    const std::size_t digits = lines[2].find_first_not_of("0123456789", at);
    if (digits == at || digits == std::string::npos) return false;
    counts[file] = std::atoi(lines[2].substr(at, digits - at).c_str());
    at = digits;
    const std::string unit = " 条";
    if (lines[2].compare(at, unit.size(), unit) != 0) return false;
    at += unit.size();
    return true;
  };
  Require(recordCountOf("回复ID：", 0) && recordCountOf("，撤回ID：", 1) && at == lines[2].size(),
          "状态 answered " + Shown(lines[2]));
  const IdFile* const files[2] = {&replies_, &recalls_};
  for (int file = 0; file < 2; ++file) {
    const IdFile& ids = *files[file];
    if (unread[file]) {
      Require(Held(file) || ReadMayFail(), "状态 could not read " + std::string(DataFileName(file)) +
                                                ", which is readable");
      continue;
    }
    // Held, a file unchanged since the plugin last saw it is still counted from memory.
    if (ids.damaged) continue;
    // At least every record shown; more may have been stored unseen (held back, or failed visibly).
    const int least = static_cast<int>(ids.live.size());
    Require(counts[file] >= least, std::string("状态 counts ") + std::to_string(counts[file]) + " records of " +
                                       DataFileName(file) + ", fewer than the " + std::to_string(least) + " shown");
  }
  const std::string mutedLine = "屏蔽：" + std::to_string(muted_.size()) + " 个会话";
  if (StartsWith(lines[3], "屏蔽：读取失败（错误 ")) {
    Require(MuteListMayBeUnread(), "状态 answered " + Shown(lines[3]) + " while 屏蔽.ini is readable");
  } else if (muteKnown_) {
    Require(lines[3] == mutedLine, "状态 answered " + Shown(lines[3]) + ", not " + Shown(mutedLine));
  } else {
    Require(StartsWith(lines[3], "屏蔽："), "状态 answered " + Shown(lines[3]));
  }
  at = 0;
  int waitingForwards = 0, waitingCopies = 0;
  Require(countOf(lines[4], "待发：转发 ", at, waitingForwards) && countOf(lines[4], " 条，复读 ", at, waitingCopies) &&
              lines[4].substr(at) == " 条",
          "状态 answered " + Shown(lines[4]));
  // Nothing waits for the rate limit: no forward is waiting.
  if (!forwardOutstanding_ && lateForwards_.empty()) {
    Require(waitingForwards == 0, "状态 counts " + std::to_string(waitingForwards) + " forwards waiting");
  }
}

// --- scanners and file faults --------------------------------------------------------

void Episode::ScannerHold(const Step& step) {
  // Every share right, as a scanner or an indexer opens a file, for a while.
  static const int files[] = {0, 1, 2, kMuteFile, kMasterFile};
  static const int milliseconds[] = {60, 250, 900, 3000};
  const int file = files[step.file % 5];
  const int hold = file_shim::HoldFile(DataFolder() + DataFileName(file),
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       milliseconds[step.variant % 4]);
  if (hold == 0) return;  // not there, or held exclusively
  scanned_.insert(file);
  ++counts_.scans;
}

void Episode::FileFault(int index, const Step& step) {
  static const char* const functions[] = {"",          "",           "CreateFile",        "WriteFile",
                                          "ReadFile",  "MoveFileEx", "ReplaceFile",       "FlushFileBuffers",
                                          "SetEndOfFile", "DeleteFile", "GetFileAttributesEx", "SetFilePointerEx"};
  static const DWORD errors[] = {ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION, ERROR_DISK_FULL, ERROR_WRITE_FAULT,
                                 ERROR_LOCK_VIOLATION};
  file_shim::Fault fault;
  fault.function = functions[step.noise % (sizeof functions / sizeof functions[0])];
  fault.call = 1 + (step.noise >> 8) % 3;
  fault.times = 1;
  fault.error = errors[(step.noise >> 16) % 5];
  if ((step.noise >> 12) % 4 == 0) {
    fault.function = "WriteFile";
    fault.kind = file_shim::FaultKind::ShortWrite;
  }
  Step inner = step;
  inner.sender = 0;
  file_shim::ClearFaults();
  file_shim::ScheduleFault(fault);
  faultArmed_ = true;
  switch (step.variant % 8) {
    case 0:
    case 1:
      inner.sender = 1 + step.sender % (kUsers - 1);
      Plain(index, inner, step.text);
      break;
    case 2: Monitor(index, inner); break;
    case 3: MuteOrUnmute(index, inner, true); break;
    case 4: MuteOrUnmute(index, inner, false); break;
    case 5: Reply(index, inner); break;
    case 6: DeleteAll(index, inner); break;
    default: Rebind(index, inner); break;
  }
  const unsigned fired = file_shim::FaultsFired();
  file_shim::ClearFaults();
  faultArmed_ = false;
  ++counts_.faults;
  counts_.faultsFired += static_cast<int>(fired);
}

void Episode::Rebind(int index, const Step& step) {
  // The master binds itself again: it stays the master, or the binding fails visibly.
  const std::string conversation = step.inGroup ? GroupId(step.group) : UserId(0);
  const std::string first = "m" + std::to_string(index) + "a", second = "m" + std::to_string(index) + "b";
  KeepAlive(step, first);
  Send(step, first, "#设置主人");
  auto answers = AnswersTo(StepCalls(), step.inGroup, conversation, first);
  Require(answers.size() == 1, "#设置主人 answered " + std::to_string(answers.size()) + " times");
  const std::string prompt =
      std::string(step.inGroup ? "\r\n" : "") + "请发送控制台验证码\r\n插件：Lumaret\r\n格式：#设置主人 + 验证码";
  if (StartsWith(answers[0], "验证码保存失败（错误 ")) {
    Require(MayFail(kMasterFile) || NeverWritten(kMasterFile),
            "#设置主人 answered " + Shown(answers[0]) + " while 主人.ini is writable");
    return;
  }
  Require(answers[0] == prompt, "#设置主人 answered " + Shown(answers[0]));
  const std::string code = host_->LatestConsoleCode();
  Require(code.size() == 10, "no verification code on the console");
  KeepAlive(step, second);
  Send(step, second, "#设置主人" + code);
  answers = AnswersTo(StepCalls(), step.inGroup, conversation, second);
  Require(answers.size() == 1, "#设置主人 with the code answered " + std::to_string(answers.size()) + " times");
  // The stored code could not be read: it stays pending, and the master is told.
  if (ReadFailureAnswered(answers[0], kMasterFile, ReadMayFail())) return;
  if (StartsWith(answers[0], "设置主人失败（错误 ")) {
    Require(MayFail(kMasterFile), "binding answered " + Shown(answers[0]) + " while 主人.ini is writable");
    return;
  }
  Require(answers[0] == "设置主人成功", "binding the master again answered " + Shown(answers[0]));
}

// --- lifecycle and files -----------------------------------------------------------

void Episode::Reload() {
  const auto before = Clock::now();
  host_->Uninit();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - before).count();
  Require(took < 5000, "Uninit took " + std::to_string(took) + " ms");
  host_->Unload();
  Require(host_->Load("Lumaret.dll"), "Lumaret.dll did not load again");
  Require(host_->Init() == 1, "Init did not return 1 after a reload");
  host_->Enable();
  ++counts_.reloads;
  monitoring_ = Known::Off;
  passive_.clear();
  captureKnown_ = true;
  armed_ = false;
  captureGroup_.clear();
  captureCallback_.clear();
  for (ExpectedEcho& echo : echoes_) echo.definite = false;
  for (ExpectedRecall& recall : expectedRecalls_) recall.definite = false;
  // Loaded afresh while 屏蔽.ini cannot be read, the plugin has no list to go
  // by: it forwards nothing until it can read the list, which is still muted_.
  if (Held(kMuteFile)) muteMaybeUnread_ = true;
  if (masterFileDamaged_) {
    // Repaired as an operator would, once the scanner is done with it: a
    // file a scanner holds cannot be replaced, and the binding would fail visibly.
    file_shim::ReleaseAllHolds();
    scanned_.clear();
    Bind(UserId(0));
    masterFileDamaged_ = false;
  }
}

void Episode::Damage(const Step& step) {
  const int file = step.file;
  const std::string path = DataFolder() + DataFileName(file);
  const bool recordFile = file <= 1;
  int form = step.variant % 4;  // truncate, garble, delete, hold open
  if (form == 3 && !recordFile && file != kMuteFile) form = 1;
  std::string text;
  const bool existed = ReadWhole(path, text);
  // A file a scanner holds would only be marked for deletion, and stay until it lets go.
  if (!existed || Held(file) || scanned_.count(file)) return;
  bool changed = false;
  FlushProfileCache(path);
  if (form == 0) {
    const std::size_t keep = text.empty() ? 0 : step.noise % text.size();
    changed = WriteWhole(path, text.substr(0, keep));
  } else if (form == 1) {
    if (text.empty()) return;
    static const char bytes[] = {'[', ']', '=', '\n', '\r', '\0', '\xB0', ' ', 'x', '\xFF'};
    std::uint32_t noise = step.noise;
    for (int i = 0; i < 1 + static_cast<int>(noise % 4); ++i) {
      noise = noise * 1103515245u + 12345u;
      text[(noise >> 8) % text.size()] = bytes[(noise >> 4) % sizeof bytes];
    }
    changed = WriteWhole(path, text);
  } else if (form == 2) {
    SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    changed = DeleteFileA(path.c_str()) != FALSE;
  } else {
    HANDLE hold = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (hold != INVALID_HANDLE_VALUE) holds_[file] = hold;
    // A plugin that has not read 屏蔽.ini since it was loaded cannot read it
    // now: it has no list to go by, and forwards nothing meanwhile.
    if (hold != INVALID_HANDLE_VALUE && file == kMuteFile) muteMaybeUnread_ = true;
  }
  FlushProfileCache(path);
  if (!changed) return;
  ++counts_.damages;
  if (recordFile) {
    IdFile& ids = file == 0 ? replies_ : recalls_;
    for (const auto& entry : ids.live) ids.unknown.insert(entry.first);
    ids.live.clear();
    ids.damaged = form != 2;
    if (form == 2) ids.unknown.clear();
  } else if (file == 2) {
    if (form == 2) {
      monitoring_ = Known::Off;
    } else if (monitoring_ == Known::On || form != 2) {
      monitoring_ = Known::Unknown;
    }
  } else if (file == 3) {
    if (form == 2) {
      armed_ = false;
      captureCallback_.clear();
    } else {
      captureKnown_ = false;
    }
  } else if (file == kMuteFile) {
    // Deleted, the list is empty; otherwise the plugin goes by what it can read of it.
    if (form == 2) {
      muted_.clear();
      muteKnown_ = true;
      muteMayFail_ = false;
    } else {
      muteKnown_ = false;
      muteMayFail_ = true;
    }
  } else {
    masterFileDamaged_ = true;
    if (masterOnly_) triggerKnown_ = false;
  }
}

void Episode::ReleaseHolds() {
  for (auto& hold : holds_) CloseHandle(hold.second);
  holds_.clear();
  file_shim::ReleaseAllHolds();
  scanned_.clear();
  muteMaybeUnread_ = false;  // the plugin reads the list at its next look
}

void Episode::Settle() {
  // First with the limits as they are: copies to a target without a limit
  // must go out, however long the copies of the same users to limited targets wait.
  if (!limitAll_) {
    auto freeLeft = [&] {
      const Calls calls = host_->Calls();
      for (const ExpectedEcho& echo : echoes_) {
        if (!echo.definite || limitedTargets_.count(echo.target)) continue;
        int sent = 0;
        for (const HostCall& call : calls) {
          if (call.function == echo.function && call.args.size() == 4 && call.args[0] == echo.target &&
              call.args[1] == echo.content && call.args[3] == echo.replyTo && Final(call)) {
            ++sent;
          }
        }
        if (sent < echo.copies) return true;
      }
      return false;
    };
    const auto until = Clock::now() + std::chrono::milliseconds(kSettleTimeoutMs / 2);
    bool waited = false;
    while (freeLeft() && Clock::now() < until) {
      waited = true;
      Sleep(50);
    }
    Require(!freeLeft(), "echo copies to targets without a limit held back while other targets stay limited");
    if (waited && !limitedTargets_.empty()) ++counts_.heldBack;
  }
  host_->RateLimitForever(false);
  host_->ClearTargetRateLimits();
  host_->SetNullSendReply(false);
  limitAll_ = false;
  limitedTargets_.clear();

  auto finalSends = [&](const Calls& calls, const ExpectedEcho& echo) {
    int count = 0;
    for (const HostCall& call : calls) {
      if (call.function == echo.function && call.args.size() == 4 && call.args[0] == echo.target &&
          call.args[1] == echo.content && call.args[3] == echo.replyTo && Final(call)) {
        ++count;
      }
    }
    return count;
  };
  // Recalls made since the last settle: the ones before were checked then.
  auto recallCalls = [&](const Calls& calls, const ExpectedRecall& recall) {
    int count = 0;
    for (std::size_t i = recallsCheckedUpTo_; i < calls.size(); ++i) {
      const HostCall& call = calls[i];
      if (call.function == recall.function && call.args.size() == 2 && call.args[0] == recall.conversation &&
          call.args[1] == recall.messageId) {
        ++count;
      }
    }
    return count;
  };
  // Recalls of one message add up.
  auto recallNeeds = [&](const ExpectedRecall& of, bool definiteOnly) {
    int sum = 0;
    for (const ExpectedRecall& recall : expectedRecalls_) {
      if (recall.function == of.function && recall.conversation == of.conversation &&
          recall.messageId == of.messageId && (recall.definite || !definiteOnly)) {
        sum += recall.attempts;
      }
    }
    return sum;
  };
  auto done = [&](const Calls& calls) {
    for (const ExpectedEcho& echo : echoes_) {
      if (echo.definite && finalSends(calls, echo) < echo.copies) return false;
    }
    for (const ExpectedRecall& recall : expectedRecalls_) {
      if (recallCalls(calls, recall) < recallNeeds(recall, true)) return false;
    }
    return true;
  };
  const auto until = Clock::now() + std::chrono::milliseconds(kSettleTimeoutMs);
  Calls calls = host_->Calls();
  while (!done(calls) && Clock::now() < until) {
    Sleep(50);
    calls = host_->Calls();
  }
  // A little longer for forwards that may still come once the limit lifted,
  // and for copies that must not come twice.
  Sleep(lateForwards_.empty() ? 150 : 600);
  calls = host_->Calls();

  for (const ExpectedEcho& echo : echoes_) {
    const int sent = finalSends(calls, echo);
    if (echo.definite) {
      counts_.copies += echo.copies;
      Require(sent >= echo.copies, "echo " + Shown(echo.content) + " delivered " + std::to_string(sent) + " of " +
                                       std::to_string(echo.copies) + " copies once the limits lifted");
    }
    Require(sent <= echo.copies, "echo " + Shown(echo.content) + " delivered " + std::to_string(sent) + " copies, " +
                                     std::to_string(echo.copies) + " asked for");
  }
  for (const HostCall& call : calls) {
    if ((call.function != kSendGroup && call.function != kSendPrivate) || call.args.size() != 4) continue;
    for (const ExpectedEcho& echo : echoes_) {
      if (call.args[1] == echo.content) {
        Require(call.function == echo.function && call.args[0] == echo.target && call.args[3] == echo.replyTo,
                "a copy of " + Shown(echo.content) + " went to " + Shown(call.args[0]) + " replying to " +
                    Shown(call.args[3]));
      }
    }
  }
  for (const ExpectedRecall& recall : expectedRecalls_) {
    if (recall.definite) counts_.recalls += recall.attempts;
    const int made = recallCalls(calls, recall);
    Require(made >= recallNeeds(recall, true), "a message recalled " + std::to_string(made) + " times, " +
                                                   std::to_string(recallNeeds(recall, true)) + " asked for");
    Require(made <= recallNeeds(recall, false) + laxRecalls_,
            "a message recalled " + std::to_string(made) + " times, at most " +
                std::to_string(recallNeeds(recall, false) + laxRecalls_) + " asked for");
  }

  // Forwards and notices that met the rate limit: delivered at most once, in
  // order per target, or never. One still undelivered may be waiting yet:
  // scripted rate-limit replies for the next sends outlast a settle, and
  // later posts may queue behind it.
  // Two sent at once may come in either order, after every one before them.
  struct Order {
    double latest = -1, beforePair = -1;
    int pair = -1;
  };
  std::map<std::string, Order> previous;
  std::vector<LateForward> undelivered;
  std::set<std::size_t> claimed;  // deliveries taken by a late notice
  for (const LateForward& late : lateForwards_) {
    int delivered = 0;
    double at = -1;
    for (std::size_t i = late.fromCall; i < calls.size(); ++i) {
      const HostCall& call = calls[i];
      if ((call.function == kSendGroup || call.function == kSendPrivate) && call.args.size() == 4 &&
          call.args[1].find(late.marker) != std::string::npos && Final(call)) {
        // Two notices may read alike (users whose shortened IDs agree): a late
        // one is the first delivery of its text since its step that no
        // earlier one took.
        if (late.frameStart.empty() && (at >= 0 || call.args[0] != late.target || !claimed.insert(i).second)) {
          continue;
        }
        ++delivered;
        if (at < 0) at = call.atMs;
        std::string id;
        Require(late.frameStart.empty() ? call.args[1] == late.marker : HintOf(call.args[1], late.frameStart, id),
                "a late forward is not as expected");
        Require(call.args[0] == late.target, "a late forward went to " + Shown(call.args[0]) + ", not to " +
                                                 Shown(late.target));
      }
    }
    // (A notice's text may come again for a like event: only frames are told apart.)
    Require(delivered <= 1 || late.frameStart.empty(), "a forward delivered " + std::to_string(delivered) + " times");
    if (at >= 0) {
      Order& order = previous[late.target];
      if (late.pair >= 0 && late.pair == order.pair) {
        Require(at >= order.beforePair, "forwards delivered late, out of order");
        order.latest = std::max(order.latest, at);
      } else {
        Require(at >= order.latest, "forwards delivered late, out of order");
        order.beforePair = order.latest;
        order.latest = at;
        order.pair = late.pair;
      }
    } else {
      undelivered.push_back(late);
    }
  }
  lateForwards_ = std::move(undelivered);
  forwardOutstanding_ = !lateForwards_.empty();
  // Settled: what was checked now is not counted or checked again.
  for (ExpectedEcho& echo : echoes_) echo.definite = false;
  expectedRecalls_.clear();
  laxRecalls_ = 0;
  recallsCheckedUpTo_ = calls.size();
  CheckBounds("once settled");
}

// --- runs, children and the shrinker -------------------------------------------------

std::string ExecutablePath() {
  char path[MAX_PATH * 2];
  const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  return std::string(path, n);
}

// The command that starts this program again from a shell, as printed for a
// replay: under Wine, the Unix path of the checkout's scripts/wine-run (three
// folders above build/tests/model_run/) and of this executable; elsewhere the
// executable's own path.
std::string ReplayPrefix() {
  const std::string windowsPath = ExecutablePath();
  using ToUnixPath = char*(CDECL*)(LPCWSTR);
  const auto toUnix = reinterpret_cast<ToUnixPath>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  wchar_t widePath[MAX_PATH * 2];
  const DWORD n = GetModuleFileNameW(nullptr, widePath, MAX_PATH * 2);
  if (!toUnix || n == 0 || n >= MAX_PATH * 2) return "\"" + windowsPath + "\"";
  char* unixPath = toUnix(widePath);
  if (!unixPath) return "\"" + windowsPath + "\"";
  const std::string exe = unixPath;
  HeapFree(GetProcessHeap(), 0, unixPath);
  std::string root = exe;
  for (int up = 0; up < 4 && root.rfind('/') != std::string::npos; ++up) root.erase(root.rfind('/'));
  const std::string windowsRoot = windowsPath.substr(0, windowsPath.rfind('\\')) + "\\..\\..\\..";
  const bool haveWineRun = GetFileAttributesA((windowsRoot + "\\scripts\\wine-run").c_str()) != INVALID_FILE_ATTRIBUTES;
  return (haveWineRun ? "'" + root + "/scripts/wine-run' '" : "wine '") + exe + "'";
}

std::string JoinIndices(const std::vector<int>& indices) {
  std::string text;
  for (const int index : indices) text += (text.empty() ? "" : ",") + std::to_string(index);
  return text;
}

// Runs one episode in a child process; its exit code, or 3 when it had to be ended.
int RunChild(std::uint32_t seed, int steps, const std::vector<int>* only, bool quiet) {
  std::string command = "\"" + ExecutablePath() + "\" --episode " + std::to_string(seed) + " --steps " +
                        std::to_string(steps);
  if (only) command += " --only " + (only->empty() ? std::string("none") : JoinIndices(*only));
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  HANDLE nul = INVALID_HANDLE_VALUE;
  if (quiet) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    nul = CreateFileA("NUL", GENERIC_WRITE, FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = nul;
    startup.hStdError = nul;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  }
  PROCESS_INFORMATION process{};
  std::vector<char> line(command.begin(), command.end());
  line.push_back('\0');
  if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, quiet ? TRUE : FALSE, 0, nullptr, nullptr, &startup,
                      &process)) {
    if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
    std::printf("cannot start %s\n", command.c_str());
    return 1;
  }
  DWORD code = 3;
  if (WaitForSingleObject(process.hProcess, 10 * 60 * 1000) == WAIT_OBJECT_0) {
    GetExitCodeProcess(process.hProcess, &code);
  } else {
    TerminateProcess(process.hProcess, 3);
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
  return static_cast<int>(code);
}

// Delta debugging over the step list: the smallest list found within the time
// that still fails (with any failure).
std::vector<int> Shrink(std::uint32_t seed, int steps, int seconds) {
  std::vector<int> failing;
  for (int i = 0; i < steps; ++i) failing.push_back(i);
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  std::size_t chunks = 2;
  int tries = 0;
  while (failing.size() >= 2 && Clock::now() < until) {
    const std::size_t size = (failing.size() + chunks - 1) / chunks;
    bool reduced = false;
    for (std::size_t start = 0; start < failing.size() && Clock::now() < until; start += size) {
      std::vector<int> rest(failing.begin(), failing.begin() + static_cast<long>(start));
      rest.insert(rest.end(), failing.begin() + static_cast<long>(std::min(failing.size(), start + size)),
                  failing.end());
      ++tries;
      if (RunChild(seed, steps, &rest, true) != 0) {
        failing = rest;
        chunks = std::max<std::size_t>(chunks - 1, 2);
        reduced = true;
        std::printf("shrink: %u steps still fail\n", static_cast<unsigned>(failing.size()));
        std::fflush(stdout);
        break;
      }
    }
    if (!reduced) {
      if (chunks >= failing.size()) break;
      chunks = std::min(chunks * 2, failing.size());
    }
  }
  std::printf("shrink: %d tries, %u steps%s\n", tries, static_cast<unsigned>(failing.size()),
              Clock::now() < until ? " (minimal)" : " (time was up)");
  return failing;
}

int ReportShrunk(std::uint32_t seed, int steps, int shrinkSeconds) {
  const std::vector<int> minimal = Shrink(seed, steps, shrinkSeconds);
  const std::vector<Step> all = GenerateSteps(seed, steps);
  std::printf("minimal failing steps of seed %u:\n", seed);
  for (const int index : minimal) std::printf("  %d: %s\n", index, DescribeStep(all[static_cast<std::size_t>(index)]).c_str());
  std::printf("replay: %s --episode %u --steps %d --only %s --trace\n", ReplayPrefix().c_str(), seed, steps,
              JoinIndices(minimal).c_str());
  RunChild(seed, steps, &minimal, false);
  return 1;
}

std::vector<int> ParseIndices(const std::string& text) {
  std::vector<int> indices;
  if (text == "none") return indices;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t comma = text.find(',', at);
    indices.push_back(std::atoi(text.substr(at, comma - at).c_str()));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return indices;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  // LF line ends, so that a printed command is copied and run as it stands.
  _setmode(_fileno(stdout), _O_BINARY);
  std::uint32_t seed = static_cast<std::uint32_t>(GetTickCount64() ^ (GetCurrentProcessId() << 16));
  int steps = 60, seconds = 0, shrinkSeconds = 300;
  bool episode = false, shrink = false, trace = false, haveOnly = false, keepGoing = false;
  std::vector<int> only;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : "";
    if (arg == "--episode" || arg == "--shrink") {
      (arg == "--episode" ? episode : shrink) = true;
      seed = static_cast<std::uint32_t>(std::strtoul(value, nullptr, 10));
      ++i;
    } else if (arg == "--seed") {
      seed = static_cast<std::uint32_t>(std::strtoul(value, nullptr, 10));
      ++i;
    } else if (arg == "--steps") {
      steps = std::atoi(value);
      ++i;
    } else if (arg == "--seconds") {
      seconds = std::atoi(value);
      ++i;
    } else if (arg == "--shrink-seconds") {
      shrinkSeconds = std::atoi(value);
      ++i;
    } else if (arg == "--only") {
      only = ParseIndices(value);
      haveOnly = true;
      ++i;
    } else if (arg == "--trace") {
      trace = true;
    } else if (arg == "--keep-going") {
      keepGoing = true;
    } else {
      std::printf("usage: model_run.exe --seconds T [--seed S] [--steps N] [--shrink-seconds T] [--keep-going]\n"
                  "       model_run.exe --episode S [--steps N] [--only i,j,...] [--trace]\n"
                  "       model_run.exe --shrink S [--steps N]\n");
      return 2;
    }
  }

  if (episode) {
    SetUnhandledExceptionFilter(OnCrash);
    StartWatchdog();
    if (!haveOnly) {
      for (int i = 0; i < steps; ++i) only.push_back(i);
    }
    Episode run(seed, GenerateSteps(seed, steps), trace);
    const int code = run.Run(only);
    std::fflush(stdout);
    // Plugin threads have ended; nothing may run static destructors in a hurry.
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
    return code;
  }
  if (shrink) return ReportShrunk(seed, steps, shrinkSeconds);

  if (seconds <= 0) seconds = 60;
  std::printf("model run: seed %u, %d steps an episode, %d s\n", seed, steps, seconds);
  const auto start = Clock::now();
  const auto until = start + std::chrono::seconds(seconds);
  long long episodes = 0;
  std::vector<std::uint32_t> failed;
  std::uint32_t next = seed;
  for (; Clock::now() < until; ++next) {
    const int code = RunChild(next, steps, nullptr, false);
    ++episodes;
    if (code != 0) {
      std::printf("model run FAILED: seed %u (exit %d) after %lld episodes; shrinking for at most %d s\n", next, code,
                  episodes - 1, shrinkSeconds);
      ReportShrunk(next, steps, shrinkSeconds);
      failed.push_back(next);
      if (!keepGoing) return 1;
    }
  }
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("model run %s: %lld episodes, %lld steps in %.0f s (seeds %u to %u)", failed.empty() ? "passed" : "FAILED",
              episodes, episodes * steps, took, seed, next - 1);
  for (const std::uint32_t bad : failed) std::printf(" failed:%u", bad);
  std::printf("\n");
  return failed.empty() ? 0 : 1;
}
