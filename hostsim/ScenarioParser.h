#pragma once
// The language of the host simulator's input: scenario files, and the lines a
// person types at its console. Pure text work on UTF-8 bytes with no Windows
// headers, so that it builds natively for tests and fuzzing; running the steps
// is the simulator's business (ScenarioRunner.cpp).
//
// A line is a command word and its fields, separated by single spaces; the last
// field takes the rest of the line. Every name a line uses (command, host
// function, event type, ${variable}) is checked here, before anything runs.
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace scenario {

enum class Command {
  // Deliveries: the host calls the plugin.
  Group, Friend, Event, Say, GroupShort, PrivateShort, Master, FriendAdd, FriendDel, GroupAdd, GroupDel, Button,
  // Who speaks, and where.
  As, In, Private,
  // Replies of the simulated host to sends.
  RateLimit, RateLimitForever, Fail, Reply, NullReplies,
  // Checks.
  Wait, Expect, ExpectNone,
  // Plugin exports called again.
  Init, Enable, Disable, Uninit, Setting, Version,
  // Everything else.
  Sleep, Set, Note, Files, Help, Quit,
};

// A field is literal text (escapes already resolved) interleaved with variables.
struct Piece {
  bool isVariable = false;
  std::string text;  // the literal, or the variable's name
};
using Field = std::vector<Piece>;

struct Step {
  int line = 0;
  Command command = Command::Note;
  std::string word;  // the command word as written ("say" for a console line without one)
  std::vector<Field> fields;
};

struct Problem {
  int line = 0;
  std::string message;
};

// Where lines come from. The console also takes help and quit, and a line that
// starts with no command word is a message said by the current speaker.
enum class Source { File, Console };

// Variables the simulator itself provides, defined from the start of a run.
const std::vector<std::string>& BuiltInVariables();  // "code", "lastsent"

// The five event types the plugin knows.
const std::vector<std::string>& EventTypes();

// The line forms, for help texts and documentation.
struct Form {
  const char* usage;    // e.g. "expect <text...>"
  const char* summary;  // one line
  bool consoleOnly;
};
std::vector<Form> Forms();

class Parser {
public:
  // hostFunctions: the host function names that lines may name (UTF-8).
  Parser(Source source, std::vector<std::string> hostFunctions);

  // One line without its line break. Returns a step, or nothing for a blank
  // line or a comment; a bad line gives nothing and sets problem.
  // Variables set by a good `set` line are known to the lines after it.
  std::optional<Step> ParseLine(std::string_view line, int number, std::string& problem);

private:
  Source source_;
  std::vector<std::string> hostFunctions_;
  std::set<std::string> setVariables_;
};

struct Scenario {
  std::vector<Step> steps;
  std::vector<Problem> problems;  // in line order; the scenario must not run unless empty
};

// A whole file: an optional UTF-8 byte order mark, lines ending in LF or CR LF.
Scenario ParseScenario(std::string_view text, const std::vector<std::string>& hostFunctions);

// The text of a field with each variable replaced by its value. A variable
// without a value gives nothing and its name in missing.
using VariableValues = std::map<std::string, std::string>;
std::optional<std::string> Resolve(const Field& field, const VariableValues& values, std::string& missing);

// A field made of literal text only, as the parser checked for numbers and names.
std::string Literal(const Field& field);

}  // namespace scenario
