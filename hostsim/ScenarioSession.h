#pragma once
// Runs parsed scenario steps against the plugin in the host simulator, and
// prints in UTF-8 what goes in (">>"), every host call that comes out ("<<") as
// it happens, and the outcome of each check ("==" passed, "!!" failed).
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "HostSimulator.h"
#include "ScenarioParser.h"

class ScenarioSession {
public:
  explicit ScenarioSession(const HostOptions& options);
  ~ScenarioSession();
  ScenarioSession(const ScenarioSession&) = delete;
  ScenarioSession& operator=(const ScenarioSession&) = delete;

  // The host function names (UTF-8) that lines may name.
  static std::vector<std::string> HostFunctionNamesUtf8();
  // The plugin's data folder beside this executable (GBK, trailing backslash).
  static std::string DataFolder();
  // Deletes the data folder and everything in it; false with the reason.
  static bool EmptyDataFolder(std::string& problem);
  // Problems of a step that lines cannot show before the run: texts without a GBK form.
  static std::string GbkProblem(const scenario::Step& step);

  // Load, Init and Enable; false if the plugin cannot be loaded.
  bool Start(const std::string& pluginPath);
  void Run(const scenario::Step& step);
  // Uninit, FreeLibrary, and a summary line.
  void Finish();

  int failures() const { return failures_; }
  // "U10001@G100> ": who speaks where.
  std::string Prompt() const;
  // Who speaks where, and the next IDs, in words.
  std::string Whereabouts() const;

private:
  void ShowCall(const HostCall& call);
  void RunInit();
  void Fail(const scenario::Step& step, const std::string& gbkMessage);
  void DeliverGroup(const std::string& groupId, const std::string& userId, const std::string& messageId,
                    const std::string& content);
  void DeliverFriend(const std::string& userId, const std::string& messageId, const std::string& content);
  void DeliverEvent(const std::string& type, const std::string& conversationId, const std::string& operatorId,
                    const std::string& eventId, const std::string& data, const std::string& json);
  void DeliverFromSpeaker(const std::string& content);
  void DeliverShortEvent(const std::string& type, const std::string& conversationId, const std::string& operatorId,
                         const std::string& data);
  void BindMaster(const scenario::Step& step);
  void Expect(const scenario::Step& step, const std::string& text);
  void ExpectNone(const scenario::Step& step, const std::string& function, const std::string& text);
  bool Settle();
  void PrintFiles();
  std::string NextMessageId();
  std::string NextEventId();

  HostSimulator sim_;
  unsigned long mainThread_;
  std::map<unsigned long, int> threadNumbers_;  // guarded by the simulator's record lock
  int failures_ = 0;
  // Checks look at the calls from this index of the record on. An expect moves
  // it past the send it found, master past its answer; expect-none leaves it.
  std::size_t checkpoint_ = 0;
  int checkpointLine_ = 0;  // the line that set it; 0 for the start
  scenario::VariableValues setVariables_;  // UTF-8
  // Who speaks where (GBK).
  std::string speaker_ = "U10001";
  std::string group_ = "G100";
  bool inPrivate_ = false;
  int messageNumber_ = 0;
  int eventNumber_ = 0;
};
