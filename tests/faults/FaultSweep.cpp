// The file-fault sweep: scripted scenarios through the host simulator with the
// real DLL. Each scenario's operation is first run clean to count its file
// calls; then once per call and per kind of fault, that call failing (an
// error, a short write) or the process ending at it. After every run:
//
// - every record the master was shown still answers 查询 with its source;
// - no short ID was handed out twice (between two successful 删除所有ID);
// - every answer is one the guide lists for the scenario;
// - 主人.ini binds the master, or the binding failed visibly;
// - with the faults gone, the next forward gets a fresh ID that 查询 finds.
//
// A crash point runs the scenario in a child process, which ends at the call;
// this process then loads the plugin afresh on the files the child left.
//
//   fault_sweep.exe             the full sweep (errors, short writes, crashes before and after each call)
//   fault_sweep.exe --quick     every call once, the kinds of fault taken in turn, a few crash points
//   fault_sweep.exe --only NAME one scenario
// Prints one "FAIL: ..." line per failed run and a summary line; exits 1 when
// a run failed that is not listed as expected, or one listed passed.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "HostSimulator.h"
#include "WindowsFileRules.h"
#include "host/HostFunctions.h"

namespace {

const std::string kMaster = "MASTER000000000000000000000000001";
const std::string kNewMaster = "NEWMASTER0000000000000000000000009";
const std::string kGroup1 = "GROUP1000000000000000000000000001";
const std::string kGroup2 = "GROUP2000000000000000000000000002";
const std::string kGroup3 = "GROUP3000000000000000000000000003";
const std::string kUser = "USER00000000000000000000000000007";
const char* const kSendPrivate = NameOf(HostFunction::SendPrivateMessage);
const char* const kSendGroup = NameOf(HostFunction::SendGroupMessage);

// ---- Where the plugin keeps its files ----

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

void WriteText(const std::string& name, const std::string& text) {
  CreateDirectoryA((HostSimulator::ExecutableDir() + "插件数据").c_str(), nullptr);
  CreateDirectoryA(DataFolder().c_str(), nullptr);
  HANDLE file = CreateFileA((DataFolder() + name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD written = 0;
  WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
}

// Another program adds to the end of a file.
void AppendText(const std::string& name, const std::string& text) {
  HANDLE file = CreateFileA((DataFolder() + name).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD written = 0;
  WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
}

std::string ReadIni(const std::string& file, const std::string& section, const std::string& key) {
  std::string value(4096, '\0');
  const DWORD length = GetPrivateProfileStringA(section.c_str(), key.c_str(), "", &value[0], 4096,
                                                (DataFolder() + file).c_str());
  value.resize(length);
  return value;
}

// ---- What the master and the others were sent ----

bool StartsWith(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

const std::string kFrameStart = "───────────────\r\n┃收到";

// The short ID a frame offers ("┃可用「回复7  xxx」来回复"), or nothing.
std::optional<int> FrameId(const std::string& frame) {
  const std::string marker = "┃可用「回复";
  const std::size_t at = frame.find(marker);
  if (at == std::string::npos) return std::nullopt;
  std::size_t i = at + marker.size();
  int id = 0;
  bool digits = false;
  while (i < frame.size() && frame[i] >= '0' && frame[i] <= '9') {
    id = id * 10 + (frame[i++] - '0');
    digits = true;
  }
  return digits ? std::optional<int>(id) : std::nullopt;
}

// Every reply the guide lists, exact or as the start of one.
const std::set<std::string> kGuideExact = {
    "开始", "结束", "设置主人成功", "验证码错误", "发送成功", "格式有误，请重新输入", "ID不存在，请重新输入",
    "撤回繁忙，请稍后再试", "删除成功", "该会话已在屏蔽列表中", "该会话不在屏蔽列表中", "屏蔽列表为空",
    "屏蔽列表保存失败，请稍后再试", "请点击任意回调"};
const std::vector<std::string> kGuidePrefixes = {
    "请发送控制台验证码", "发送成功\r\n可用「撤回", "发送失败", "消息类型：", "好友ID：", "群聊ID：", "消息ID：",
    "已屏蔽群聊：", "已屏蔽好友：", "已解除屏蔽群聊：", "已解除屏蔽好友：", "已解除全部屏蔽（", "屏蔽列表（",
    "Lumaret", "┃限流期间有", "请先激活回调", "验证码保存失败（错误", "设置主人失败（错误", "删除失败（错误",
    "开始失败（错误", "结束失败（错误", "回复ID.ini 已删除；", "撤回ID.ini 已删除；", "回复ID.ini 读取失败（错误",
    "撤回ID.ini 读取失败（错误", "主人.ini 读取失败（错误", "屏蔽.ini 读取失败（错误"};
// 回复ID.ini is gone, whatever became of 撤回ID.ini: the forwarded messages' short IDs start again from 1.
bool RepliesCleared(const std::string& answer) {
  return answer == "删除成功" || answer.rfind("回复ID.ini 已删除；", 0) == 0;
}
// The answers of a data file that cannot be written: the operation failed visibly.
const std::vector<std::string> kVisibleFailures = {"验证码保存失败（错误", "设置主人失败（错误", "删除失败（错误",
                                                   "开始失败（错误", "结束失败（错误", "回复ID.ini 已删除；",
                                                   "撤回ID.ini 已删除；", "回复ID.ini 读取失败（错误",
                                                   "撤回ID.ini 读取失败（错误", "主人.ini 读取失败（错误",
                                                   "屏蔽.ini 读取失败（错误"};

bool GuideLists(const std::string& answer) {
  if (kGuideExact.count(answer)) return true;
  for (const std::string& prefix : kGuidePrefixes) {
    if (StartsWith(answer, prefix)) return true;
  }
  return false;
}

// A text for a failure line, still GBK (the line is made UTF-8 as it is printed).
std::string Shown(const std::string& gbk) {
  std::string out;
  for (char c : gbk) {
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

// ---- One run: the plugin loaded on the data folder, and what it showed ----

struct Source {
  std::string group, messageId;
};

class Session {
public:
  // observedPath: where a child appends what it was shown, for the parent to read after its crash.
  explicit Session(const std::string& observedPath = "") : host_(std::make_unique<HostSimulator>()) {
    if (!observedPath.empty()) {
      log_ = CreateFileA(observedPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
    }
  }
  ~Session() {
    if (host_->IsLoaded()) {
      host_->Uninit();
      host_->Unload();
    }
    if (log_ != INVALID_HANDLE_VALUE) CloseHandle(log_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  bool Start() {
    if (!host_->Load("Lumaret.dll") || host_->Init() != 1) return Fail("the plugin did not load");
    host_->Enable();
    return true;
  }

  // Unloads the plugin, as the host does when it quits; the checks afterwards load it again.
  void Unload() {
    host_->Uninit();
    host_->Unload();
  }

  // Unloads and loads the plugin again: what it knows afterwards is what its files hold.
  bool Reload() {
    host_->Uninit();
    host_->Unload();
    return Start();
  }

  HostSimulator& Host() { return *host_; }
  const std::string& MasterId() const { return master_; }
  void SetMaster(const std::string& master) { master_ = master; }

  // A message from the master in its private chat; the answers to it.
  std::vector<std::string> Master(const std::string& text) { return Say(master_, text); }

  std::vector<std::string> Say(const std::string& user, const std::string& text) {
    const std::size_t mark = host_->CallCount();
    host_->FriendMessage(user, "p" + std::to_string(++messages_), text);
    return Collect(mark, user);
  }

  // A group message from someone else: the frames the master was sent for it.
  std::vector<std::string> Forward(const std::string& group, const std::string& messageId) {
    Note("F\t" + group + "\t" + messageId);
    pending_ = Source{group, messageId};
    const std::size_t mark = host_->CallCount();
    host_->GroupMessage(group, kUser, messageId, "消息" + messageId);
    return Collect(mark, master_);
  }

  // Group messages from host threads at once, one message each. Each frame
  // is matched to its message by the content it shows, and noted with it.
  void ForwardAtOnce(const std::vector<Source>& sources) {
    const std::size_t mark = host_->CallCount();
    std::vector<std::thread> threads;
    for (const Source& source : sources) {
      threads.emplace_back([this, source] {
        host_->GroupMessage(source.group, kUser, source.messageId, "消息" + source.messageId);
      });
    }
    for (std::thread& thread : threads) thread.join();
    for (const HostCall& call : host_->CallsSince(mark)) {
      if (call.function != kSendPrivate || call.args.size() < 2 || call.args[0] != master_) continue;
      pending_.reset();
      for (const Source& source : sources) {
        if (call.args[1].find("┃消息内容：消息" + source.messageId + "\r\n") != std::string::npos) pending_ = source;
      }
      if (pending_) Note("F\t" + pending_->group + "\t" + pending_->messageId);
      Note("S\t" + call.args[0] + "\t" + call.args[1]);
      TakeIn(call.args[1]);
    }
  }

  // What the plugin sent to user since mark, each taken in: frames give IDs
  // (checked for reuse), answers are checked against the guide.
  std::vector<std::string> Collect(std::size_t mark, const std::string& user) {
    std::vector<std::string> answers;
    for (const HostCall& call : host_->CallsSince(mark)) {
      if (call.function == kSendGroup && call.args.size() > 1) {
        Note("G\t" + call.args[0] + "\t" + call.args[1]);
        continue;
      }
      if (call.function != kSendPrivate || call.args.size() < 2) continue;
      Note("S\t" + call.args[0] + "\t" + call.args[1]);
      if (call.args[0] != user && call.args[0] != master_) continue;
      TakeIn(call.args[1]);
      answers.push_back(call.args[1]);
    }
    return answers;
  }

  void TakeIn(const std::string& sent) {
    if (StartsWith(sent, kFrameStart)) {
      const std::optional<int> id = FrameId(sent);
      if (!id) return;  // a forward whose record could not be stored: no ID, as the guide says
      if (!pending_) {
        Fail("a frame with ID " + std::to_string(*id) + " for no message");
        return;
      }
      const auto it = shown_.find(*id);
      if (it != shown_.end() && (it->second.group != pending_->group || it->second.messageId != pending_->messageId)) {
        Fail("short ID " + std::to_string(*id) + " handed out twice (" + it->second.messageId + ", " +
             pending_->messageId + ")");
      }
      shown_[*id] = *pending_;
      lastId_ = *id;
      if (muted_.count(pending_->group)) Fail("a message from a muted group was forwarded");
      return;
    }
    if (!GuideLists(sent)) Fail("an answer the guide does not list: \"" + Shown(sent) + "\"");
    // The mute list as the answers say it is.
    const std::string muted = "已屏蔽群聊：", unmuted = "已解除屏蔽群聊：";
    if (StartsWith(sent, muted)) muted_.insert(sent.substr(muted.size()));
    if (StartsWith(sent, unmuted)) muted_.erase(sent.substr(unmuted.size()));
    if (RepliesCleared(sent)) {
      shown_.clear();  // every short ID is forgotten and starts again from 1
      cleared_ = true;
    }
  }

  std::optional<int> LastId() const { return lastId_; }
  const std::map<int, Source>& ShownRecords() const { return shown_; }
  void SetShownRecords(std::map<int, Source> shown) { shown_ = std::move(shown); }
  bool Cleared() const { return cleared_; }
  const std::set<std::string>& Muted() const { return muted_; }

  bool Fail(const std::string& what) {
    failures_.push_back(what);
    return false;
  }
  const std::vector<std::string>& Failures() const { return failures_; }

  void Note(const std::string& line) {
    if (log_ == INVALID_HANDLE_VALUE) return;
    std::string escaped;
    for (char c : line) {
      if (c == '\r') {
        escaped += "\\r";
      } else if (c == '\n') {
        escaped += "\\n";
      } else {
        escaped += c;
      }
    }
    escaped += '\n';
    DWORD written = 0;
    WriteFile(log_, escaped.data(), static_cast<DWORD>(escaped.size()), &written, nullptr);
  }

private:
  std::unique_ptr<HostSimulator> host_;
  HANDLE log_ = INVALID_HANDLE_VALUE;
  std::string master_ = kMaster;
  unsigned messages_ = 0;
  std::optional<Source> pending_;
  std::map<int, Source> shown_;
  std::optional<int> lastId_;
  bool cleared_ = false;
  std::set<std::string> muted_;
  std::vector<std::string> failures_;
};

// ---- The scenarios ----

struct Scenario {
  const char* name;
  // Files laid before the plugin loads, and steps before the faults begin.
  std::function<void()> lay;
  std::function<void(Session&)> prepare;
  // The operation under faults; returns what the master ought to be afterwards.
  std::function<void(Session&)> operate;
  // Answers the operation may give (frames aside), beyond those listed in the guide at all.
  std::set<std::string> answers;
  std::vector<std::string> answerPrefixes;
  // A data file that another program (a scanner, an editor) holds open during the operation.
  std::string held = "";
};

void LayMaster() { WriteText("主人.ini", "[主人]\r\n主人=" + kMaster + "\r\n"); }

void OpenPeriodAndForwardTwo(Session& s) {
  s.Master("监控");
  s.Forward(kGroup1, "g1-1");
  s.Forward(kGroup2, "g2-1");
}

// A record file large enough that its index is kept as a snapshot beside it.
void LayMasterAndManyRecords() {
  LayMaster();
  std::string text = "[msgid]\r\n";
  for (int n = 1; n <= 25000; ++n) text += std::to_string(n) + "=" + kGroup1 + ":old" + std::to_string(n) + ":2\r\n";
  WriteText("回复ID.ini", text);
}

// One large enough to be read on several threads at once when its index is built from its bytes.
void LayMasterAndRecordsReadOnThreads() {
  LayMaster();
  std::string text = "[msgid]\r\n";
  for (int n = 1; n <= 90000; ++n) text += std::to_string(n) + "=" + kGroup1 + ":old" + std::to_string(n) + ":2\r\n";
  WriteText("回复ID.ini", text);
}

bool Allowed(const Scenario& scenario, const std::string& answer) {
  if (StartsWith(answer, kFrameStart)) return true;
  if (scenario.answers.count(answer)) return true;
  for (const std::string& prefix : kVisibleFailures) {
    if (StartsWith(answer, prefix)) return true;
  }
  for (const std::string& prefix : scenario.answerPrefixes) {
    if (StartsWith(answer, prefix)) return true;
  }
  return false;
}

const std::vector<Scenario>& Scenarios() {
  static const std::vector<Scenario> scenarios = {
      {"forward", LayMaster, OpenPeriodAndForwardTwo, [](Session& s) { s.Forward(kGroup1, "g1-op"); }, {}, {}},
      {"reply", LayMaster, OpenPeriodAndForwardTwo, [](Session& s) { s.Master("回复1 收到"); },
       {"发送成功"}, {"发送成功\r\n可用「撤回", "回复ID.ini 读取失败（错误"}},
      {"recall", LayMaster,
       [](Session& s) {
         OpenPeriodAndForwardTwo(s);
         s.Master("回复1 收到");
       },
       [](Session& s) { s.Master("撤回1"); }, {"撤回繁忙，请稍后再试"}, {"撤回ID.ini 读取失败（错误"}},
      {"delete-all-ids", LayMaster, OpenPeriodAndForwardTwo, [](Session& s) { s.Master("删除所有ID"); },
       {"删除成功"}, {}},
      {"mute", LayMaster, OpenPeriodAndForwardTwo, [](Session& s) { s.Master("屏蔽2"); },
       {"屏蔽列表保存失败，请稍后再试"}, {"已屏蔽群聊：", "回复ID.ini 读取失败（错误"}},
      {"unmute", LayMaster,
       [](Session& s) {
         OpenPeriodAndForwardTwo(s);
         s.Master("屏蔽2");
       },
       [](Session& s) { s.Master("解除屏蔽2"); }, {"屏蔽列表保存失败，请稍后再试"},
       {"已解除屏蔽群聊：", "回复ID.ini 读取失败（错误"}},
      {"binding", LayMaster, OpenPeriodAndForwardTwo,
       [](Session& s) {
         const std::vector<std::string> asked = s.Say(kNewMaster, "#设置主人");
         const std::string code = s.Host().LatestConsoleCode();
         if (code.empty()) return;  // no code: the binding failed visibly (no 请发送控制台验证码 either)
         const std::vector<std::string> answers = s.Say(kNewMaster, "#设置主人" + code);
         for (const std::string& answer : answers) {
           if (answer == "设置主人成功") {
             s.Note("M\t" + kNewMaster);
             s.SetMaster(kNewMaster);
           }
         }
       },
       {"设置主人成功"}, {"请发送控制台验证码", "主人.ini 读取失败（错误"}},
      {"monitoring-off-and-on", LayMaster, OpenPeriodAndForwardTwo,
       [](Session& s) {
         s.Master("监控");
         s.Master("监控");
       },
       {"开始", "结束"}, {}},
      {"store-rewrite",
       [] {
         LayMaster();
         // A section after the records: the store cannot append and rewrites the file through a copy.
         WriteText("回复ID.ini", "[msgid]\r\n[其他]\r\n备注=手写\r\n");
       },
       OpenPeriodAndForwardTwo, [](Session& s) { s.Forward(kGroup1, "g1-op"); }, {}, {}},
      {"store-rewrite-while-held",
       [] {
         LayMaster();
         WriteText("回复ID.ini", "[msgid]\r\n[其他]\r\n备注=手写\r\n");
       },
       OpenPeriodAndForwardTwo, [](Session& s) { s.Forward(kGroup1, "g1-op"); }, {}, {}, "回复ID.ini"},
      // Another program added a section after the records: the store rewrites the file through a
      // copy, and reads the old file once more for the digest that checks the copy.
      {"store-rewrite-after-an-edit", LayMaster, OpenPeriodAndForwardTwo,
       [](Session& s) {
         AppendText("回复ID.ini", "[其他]\r\n备注=手写\r\n");
         s.Forward(kGroup1, "g1-op");
       },
       {}, {}},
      // Stores that wait while another is written go into one append together.
      {"forwards-at-once", LayMaster, OpenPeriodAndForwardTwo,
       [](Session& s) {
         s.ForwardAtOnce({{kGroup1, "g1-a"}, {kGroup2, "g2-a"}, {kGroup1, "g1-b"}, {kGroup3, "g3-a"}, {kGroup2, "g2-b"}});
       },
       {}, {}},
      // The snapshot of the large file's index written at unload, and read back at the next load.
      {"snapshot-at-unload", LayMasterAndManyRecords, OpenPeriodAndForwardTwo, [](Session& s) { s.Unload(); }, {},
       {}},
      {"snapshot-at-load", LayMasterAndManyRecords,
       [](Session& s) {
         OpenPeriodAndForwardTwo(s);
         s.Reload();
         s.Master("监控");
       },
       [](Session& s) { s.Forward(kGroup1, "g1-op"); }, {}, {}},
      // Another program added a record: the index is built anew from the bytes, read on several threads.
      {"index-read-on-threads", LayMasterAndRecordsReadOnThreads, OpenPeriodAndForwardTwo,
       [](Session& s) {
         AppendText("回复ID.ini", "95000=" + kGroup1 + ":foreign:2\r\n");
         s.Forward(kGroup1, "g1-op");
       },
       {}, {}},
      {"forward-from-muted-after-an-edit", LayMaster,
       [](Session& s) {
         OpenPeriodAndForwardTwo(s);
         s.Master("屏蔽2");
         // Written again by someone else (an editor saving it unchanged): the plugin reads it anew.
         Sleep(20);
         WriteText("屏蔽.ini", "[屏蔽]\r\n1=2:" + kGroup2 + "\r\n");
       },
       // A list that cannot be read keeps the one read last: the group stays muted.
       [](Session& s) { s.Forward(kGroup2, "g2-op"); }, {}, {}},
      {"mute-while-held", LayMaster,
       [](Session& s) {
         OpenPeriodAndForwardTwo(s);
         s.Master("屏蔽1");  // the mute list exists, to be replaced
       },
       // Windows refuses to replace a file held open: the list cannot be saved, and says so.
       [](Session& s) { s.Master("屏蔽2"); }, {"屏蔽列表保存失败，请稍后再试"}, {"回复ID.ini 读取失败（错误"},
       "屏蔽.ini"},
  };
  return scenarios;
}

// ---- Faults ----

struct Kind {
  const char* name;
  file_shim::FaultKind kind;
  DWORD error;
};

const std::vector<Kind>& Kinds() {
  static const std::vector<Kind> kinds = {
      {"disk-full", file_shim::FaultKind::Error, ERROR_DISK_FULL},
      {"access-denied", file_shim::FaultKind::Error, ERROR_ACCESS_DENIED},
      {"sharing-violation", file_shim::FaultKind::Error, ERROR_SHARING_VIOLATION},
      {"lock-violation", file_shim::FaultKind::Error, ERROR_LOCK_VIOLATION},
      {"short-write", file_shim::FaultKind::ShortWrite, ERROR_DISK_FULL},
      {"short-write-reported-whole", file_shim::FaultKind::ShortWrite, 0},  // the count tells, not the result
      {"crash", file_shim::FaultKind::Crash, 0},
      {"crash-after", file_shim::FaultKind::CrashAfter, 0},
  };
  return kinds;
}

// Runs that fail on the storage code as it is today: "scenario/call/kind",
// call as "<function>#<index>" or "*" for every call of that scenario and kind.
// Each one is a fault of the plugin to fix; the sweep fails when one of them
// passes, so that the list only ever shrinks.
const std::set<std::string> kExpectedFailuresOnCurrentStorage = {};

bool ExpectedToFail(const std::string& scenario, const std::string& call, const std::string& kind) {
  return kExpectedFailuresOnCurrentStorage.count(scenario + "/" + call + "/" + kind) > 0 ||
         kExpectedFailuresOnCurrentStorage.count(scenario + "/*/" + kind) > 0;
}

// ---- The checks after a run, with the faults gone ----

void CheckAfterwards(Session& s, const Scenario& scenario, bool crashed) {
  if (!s.Host().IsLoaded() && !s.Start()) return;
  // 主人.ini binds whom the master is now.
  const std::string bound = ReadIni("主人.ini", "主人", "主人");
  if (bound != s.MasterId()) {
    if (!(crashed && scenario.name == std::string("binding") && bound == kNewMaster)) {
      s.Fail("主人.ini binds \"" + bound + "\", not the master \"" + s.MasterId() + "\"");
    } else {
      s.SetMaster(bound);  // bound just before the crash: the answer was never sent
    }
  }
  // A period to see forwards in: the one left open, or a new one.
  std::vector<std::string> probe = s.Forward(kGroup3, "g3-probe");
  if (probe.empty()) {
    const std::vector<std::string> toggled = s.Master("监控");
    if (std::find(toggled.begin(), toggled.end(), "结束") != toggled.end()) s.Master("监控");
    probe = s.Forward(kGroup3, "g3-probe2");
  }
  // Every record the master was shown is still there.
  for (const auto& shown : s.ShownRecords()) {
    const std::vector<std::string> answers = s.Master("查询" + std::to_string(shown.first));
    const std::vector<std::string> expected = {"消息类型：群聊", "群聊ID：" + shown.second.group,
                                               "消息ID：" + shown.second.messageId};
    if (answers != expected) {
      s.Fail("record " + std::to_string(shown.first) + " (" + shown.second.messageId + ") answers \"" +
             Shown(answers.empty() ? std::string("nothing") : answers.front()) + "\"");
    }
  }
  // The mute list is what the answers said (after a crash the last answer may
  // never have come), in this process and once the plugin read its files anew.
  for (int pass = 0; pass < 2 && !crashed; ++pass) {
    if (pass == 1 && !s.Reload()) return;
    const std::vector<std::string> list = s.Master("屏蔽列表");
    std::string want = "屏蔽列表为空";
    if (!s.Muted().empty()) {
      want = "屏蔽列表（" + std::to_string(s.Muted().size()) + "）：";
      for (const std::string& group : s.Muted()) want += "\r\n群聊：" + group;
    }
    if (list.size() != 1 || list[0] != want) {
      s.Fail("屏蔽列表 answers \"" + Shown(list.empty() ? std::string("nothing") : list[0]) + "\", not \"" +
             Shown(want) + "\"");
    }
  }
  if (!crashed) {
    // From here on against what the files hold.
    const std::vector<std::string> toggled = s.Master("监控");
    if (std::find(toggled.begin(), toggled.end(), "开始") == toggled.end()) s.Master("监控");
  }
  // The next operations succeed: a forward with a fresh ID that 查询 finds.
  const std::size_t before = s.ShownRecords().size();
  const std::vector<std::string> fresh = s.Forward(kGroup3, "g3-after");
  const std::optional<int> id = s.LastId();
  if (fresh.empty() || !FrameId(fresh.back())) {
    s.Fail("the forward after the faults shows no short ID");
  } else if (s.ShownRecords().size() != before + 1) {
    s.Fail("the forward after the faults reused short ID " + std::to_string(*id));
  } else {
    const std::vector<std::string> answers = s.Master("查询" + std::to_string(*id));
    if (answers.size() != 3 || answers[2] != "消息ID：g3-after") s.Fail("查询 of the fresh ID fails");
  }
  if (s.Cleared() && id && *id != static_cast<int>(s.ShownRecords().size())) {
    s.Fail("after 删除成功 the short IDs did not start again from 1 (next is " + std::to_string(*id) + ")");
  }
}

// Holds the scenario's held file as a scanner does, with every share right; 0 for none.
int Hold(const Scenario& scenario) {
  if (scenario.held.empty()) return 0;
  return file_shim::HoldFile(DataFolder() + scenario.held, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, -1);
}

struct Outcome {
  std::vector<std::string> failures;
  unsigned fileCalls = 0;
  std::vector<std::string> callLog;
  bool faultFired = false;
};

// One run in this process: lay, prepare, operate (with the fault, if any), check.
Outcome RunHere(const Scenario& scenario, const std::optional<file_shim::Fault>& fault) {
  WipeDataFolder();
  scenario.lay();
  Outcome outcome;
  {
    Session s;
    if (s.Start()) {
      scenario.prepare(s);
      file_shim::ResetCounts();
      if (fault) file_shim::ScheduleFault(*fault);
      const int hold = Hold(scenario);
      const std::size_t mark = s.Host().CallCount();
      scenario.operate(s);
      if (hold) file_shim::ReleaseHold(hold);
      outcome.faultFired = file_shim::FaultsFired() > 0;
      file_shim::ClearFaults();
      for (const std::string& name : file_shim::CallLog()) {
        if (name != "CloseHandle") outcome.callLog.push_back(name);
      }
      outcome.fileCalls = static_cast<unsigned>(outcome.callLog.size());
      for (const HostCall& call : s.Host().CallsSince(mark)) {
        if (call.function != kSendPrivate || call.args.size() < 2) continue;
        if (!StartsWith(call.args[1], kFrameStart) && !Allowed(scenario, call.args[1])) {
          s.Fail("the operation answered \"" + Shown(call.args[1]) + "\"");
        }
      }
      CheckAfterwards(s, scenario, false);
    }
    outcome.failures = s.Failures();
  }
  return outcome;
}

std::string ExePath() {
  std::string path(MAX_PATH, '\0');
  const DWORD n = GetModuleFileNameA(nullptr, &path[0], MAX_PATH);
  path.resize(n);
  return path;
}

std::string ObservedPath() { return HostSimulator::ExecutableDir() + "crash-observed.txt"; }

// The child's side of a crash point: lay, prepare, operate until the process ends.
int RunChild(const Scenario& scenario, unsigned call, bool after) {
  WipeDataFolder();
  scenario.lay();
  Session s(ObservedPath());
  if (!s.Start()) return 2;
  scenario.prepare(s);
  s.Note("O");
  file_shim::ScheduleFault({"", call, 1, after ? file_shim::FaultKind::CrashAfter : file_shim::FaultKind::Crash, 0});
  Hold(scenario);
  scenario.operate(s);
  return 0;  // the crash point was not reached
}

std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t tab = line.find('\t', start);
    parts.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return parts;
    start = tab + 1;
  }
}

std::string Unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == 'r' || text[i + 1] == 'n')) {
      out += text[++i] == 'r' ? '\r' : '\n';
    } else {
      out += text[i];
    }
  }
  return out;
}

// A crash point: the child runs until the call ends it; this process reloads
// the plugin on what it left and checks, knowing what the child was shown.
Outcome RunCrash(const Scenario& scenario, unsigned call, bool after) {
  Outcome outcome;
  DeleteFileA(ObservedPath().c_str());
  std::string command = "\"" + ExePath() + "\" --child " + scenario.name + " " + std::to_string(call) +
                        (after ? " after" : "");
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessA(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    outcome.failures.push_back("the child did not start");
    return outcome;
  }
  WaitForSingleObject(process.hProcess, 120000);
  DWORD exitCode = 0;
  GetExitCodeProcess(process.hProcess, &exitCode);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  if (exitCode != file_shim::kCrashExitCode) {
    if (exitCode != 0) outcome.failures.push_back("the child ended with " + std::to_string(exitCode));
    return outcome;  // 0: fewer calls than that this time
  }
  outcome.faultFired = true;

  // Replay what the child was shown into a fresh session's knowledge.
  Session s;
  {
    HANDLE file = CreateFileA(ObservedPath().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    std::string text;
    if (file != INVALID_HANDLE_VALUE) {
      char buffer[65536];
      DWORD read = 0;
      while (ReadFile(file, buffer, sizeof buffer, &read, nullptr) && read > 0) text.append(buffer, read);
      CloseHandle(file);
    }
    std::map<int, Source> shown;
    std::optional<Source> pending;
    bool inOperation = false;
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t end = text.find('\n', start);
      const std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
      start = end == std::string::npos ? text.size() : end + 1;
      const std::vector<std::string> parts = SplitTabs(line);
      if (parts[0] == "O") inOperation = true;
      if (parts[0] == "M" && parts.size() > 1) s.SetMaster(parts[1]);
      if (parts[0] == "F" && parts.size() > 2) pending = Source{parts[1], parts[2]};
      if (parts[0] == "S" && parts.size() > 2) {
        const std::string sent = Unescape(parts[2]);
        if (StartsWith(sent, kFrameStart)) {
          if (const std::optional<int> id = FrameId(sent)) {
            if (pending) shown[*id] = *pending;
          }
        } else if (RepliesCleared(sent)) {
          shown.clear();
        } else if (inOperation && !Allowed(scenario, sent)) {
          s.Fail("the operation answered \"" + Shown(sent) + "\"");
        }
      }
    }
    // A delete that the crash cut short may have forgotten the records without
    // saying so: then none of them can be asked for.
    if (scenario.name != std::string("delete-all-ids")) s.SetShownRecords(shown);
  }
  if (s.Start()) CheckAfterwards(s, scenario, true);
  outcome.failures = s.Failures();
  return outcome;
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--quick") {
      quick = true;
    } else if (arg == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else if (arg != "--child") {
      std::printf("usage: fault_sweep.exe [--quick] [--only SCENARIO]\n");
      return 2;
    }
    if (arg == "--child" && i + 2 < argc) {
      for (const Scenario& scenario : Scenarios()) {
        if (scenario.name == std::string(argv[i + 1])) {
          const bool after = i + 3 < argc && std::string(argv[i + 3]) == "after";
          return RunChild(scenario, static_cast<unsigned>(std::atoi(argv[i + 2])), after);
        }
      }
      return 3;
    }
  }

  unsigned runs = 0, failed = 0, expected = 0, unexpectedPasses = 0, sites = 0, missed = 0;
  bool bad = false;
  for (const Scenario& scenario : Scenarios()) {
    if (!only.empty() && only != scenario.name) continue;
    const Outcome clean = RunHere(scenario, std::nullopt);
    ++runs;
    for (const std::string& failure : clean.failures) {
      std::printf("FAIL: %s/clean: %s\n", scenario.name, GbkToUtf8Text(failure).c_str());
      bad = true;
    }
    sites += clean.fileCalls;
    std::printf("scenario %s: %u file calls\n", scenario.name, clean.fileCalls);
    std::fflush(stdout);
    std::map<std::string, unsigned> seen;  // per function: its index among the scenario's calls of it
    for (unsigned call = 1; call <= clean.fileCalls; ++call) {
      const std::string function = clean.callLog[call - 1];
      const std::string site = function + "#" + std::to_string(++seen[function]);
      for (std::size_t k = 0; k < Kinds().size(); ++k) {
        const Kind& kind = Kinds()[k];
        if (kind.kind == file_shim::FaultKind::ShortWrite && function != "WriteFile") continue;
        const bool isCrash = kind.kind == file_shim::FaultKind::Crash || kind.kind == file_shim::FaultKind::CrashAfter;
        if (quick && kind.kind == file_shim::FaultKind::CrashAfter) continue;
        if (quick) {
          // Each call once, under one kind of error in turn; crash points at the first, middle and last call.
          const bool crashHere = call == 1 || call == clean.fileCalls || call == (clean.fileCalls + 1) / 2;
          if (isCrash ? !crashHere : (kind.kind == file_shim::FaultKind::Error && k != (call - 1) % 4)) continue;
        }
        const Outcome outcome = isCrash ? RunCrash(scenario, call, kind.kind == file_shim::FaultKind::CrashAfter)
                                        : RunHere(scenario, file_shim::Fault{"", call, 1, kind.kind, kind.error});
        ++runs;
        if (!outcome.faultFired) ++missed;
        const bool expectFailure = ExpectedToFail(scenario.name, site, kind.name);
        if (!outcome.failures.empty()) {
          ++failed;
          if (expectFailure) {
            ++expected;
          } else {
            bad = true;
          }
          for (const std::string& failure : outcome.failures) {
            std::printf("%s: %s/%s/%s: %s\n", expectFailure ? "expected failure" : "FAIL", scenario.name, site.c_str(),
                        kind.name, GbkToUtf8Text(failure).c_str());
          }
        } else if (expectFailure) {
          ++unexpectedPasses;
          bad = true;
          std::printf("FAIL: %s/%s/%s passes now: take it off the list of expected failures\n", scenario.name,
                      site.c_str(), kind.name);
        }
        std::fflush(stdout);
      }
    }
  }
  std::printf("fault sweep: %u runs over %u call sites, %u failed (%u expected), %u listed ones passed, %u faults not reached\n",
              runs, sites, failed, expected, unexpectedPasses, missed);
  std::printf("%u passed, %u failed\n", runs - (failed - expected), failed - expected + unexpectedPasses);
  if (!bad) std::printf("fault sweep passed\n");
  return bad ? 1 : 0;
}
