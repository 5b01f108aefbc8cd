// The scenario language: what each line form parses to, and that every mistake
// is refused with its line and a message that names it. Texts are UTF-8 (u8:
// the build's narrow literals are GBK).
#include "ScenarioParser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HostSimulator.h"

namespace {

using scenario::Command;
using scenario::Parser;
using scenario::Source;

// The simulator's host function names, as a scenario file spells them.
const std::vector<std::string>& Functions() {
  // Built on the first call and kept for the rest of the run, so references to the names stay
  // valid. The simulator's names are GBK and scenario texts UTF-8; without the conversion a
  // correctly spelled name would not match.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> utf8;
    for (const std::string& name : HostSimulator::HostFunctionNames()) utf8.push_back(GbkToUtf8Text(name));
    return utf8;
  }();
  return names;
}
// Indexes in the simulator's list.
const std::string& RecallGroup() { return Functions().at(23); }
// Depends on the order of the simulator's list. at() throws if the list becomes too short, but a
// reordered list would silently give another function.
const std::string& SendGroup() { return Functions().at(5); }

// A field as text, each variable written ${name}.
std::string Shown(const scenario::Field& field) {
  // Literal text that reads ${code}, written \${code} in a scenario, looks the same here as the
  // variable.
  std::string text;
  for (const scenario::Piece& piece : field) text += piece.isVariable ? "${" + piece.text + "}" : piece.text;
  return text;
}

// Keeps the order of the line, and an empty field still gives an entry, so a lost field changes
// the result.
std::vector<std::string> FieldsOf(const scenario::Step& step) {
  std::vector<std::string> fields;
  for (const scenario::Field& field : step.fields) fields.push_back(Shown(field));
  return fields;
}

// The fields are written as Shown prints them: escapes already turned into characters, variables
// still as names without their values.
struct GoodLine {
  std::string line;
  Command command;
  std::vector<std::string> fields;
};

TEST(ScenarioParser, EachLineFormParsesToItsFields) {
  // One blank separates two fields, so the two blanks after G1 in the second case enclose an empty
  // field; "" is the other way to write one. The last field takes the rest of the line, including
  // its blanks and one at the very end, while blanks before the command are skipped. Escapes are
  // replaced during parsing, so \r\n becomes CR LF.
  const std::vector<GoodLine> cases = {
      {u8"group G1 U1 m1 你好 世界", Command::Group, {"G1", "U1", "m1", u8"你好 世界"}},
      {"group G1  m1 two spaces make an empty field", Command::Group, {"G1", "", "m1", "two spaces make an empty field"}},
      {"friend U1 m1 \"\"", Command::Friend, {"U1", "m1", ""}},
      {u8"   say 回复1 a\\r\\nb\\tc\\\\d", Command::Say, {u8"回复1 a\r\nb\tc\\d"}},
      {u8"say #设置主人 ${code}", Command::Say, {u8"#设置主人 ${code}"}},
      {"expect \\${code} costs \\$5", Command::Expect, {"${code} costs $5"}},
      {"expect a $ alone is a dollar", Command::Expect, {"a $ alone is a dollar"}},
      {"expect ends in a space ", Command::Expect, {"ends in a space "}},
      {u8"event INTERACTION_CREATE G1 U1 e1 艾特 {\"id\":\"e1\"}", Command::Event,
       {"INTERACTION_CREATE", "G1", "U1", "e1", u8"艾特", "{\"id\":\"e1\"}"}},
      {"event FRIEND_ADD U4 U4 e2 \"\" {\"id\":\"e2\"}", Command::Event,
       {"FRIEND_ADD", "U4", "U4", "e2", "", "{\"id\":\"e2\"}"}},
      {"wait " + RecallGroup() + " 1 3000", Command::Wait, {RecallGroup(), "1", "3000"}},
      {"expect-none *", Command::ExpectNone, {"*"}},
      {"expect-none " + SendGroup() + u8" 开始 了", Command::ExpectNone, {SendGroup(), u8"开始 了"}},
      {"ratelimit 3", Command::RateLimit, {"3"}},
      {"ratelimit on", Command::RateLimit, {"on"}},
      {"ratelimit-forever off", Command::RateLimitForever, {"off"}},
      {u8"fail 2 40001 参数错误", Command::Fail, {"2", "40001", u8"参数错误"}},
      {"reply not json", Command::Reply, {"not json"}},
      {"sleep 600000", Command::Sleep, {"600000"}},
      {"g G2 U2 hello there", Command::GroupShort, {"G2", "U2", "hello there"}},
      {"p U2 hello", Command::PrivateShort, {"U2", "hello"}},
      {"as U2", Command::As, {"U2"}},
      {"in G2", Command::In, {"G2"}},
      {"private", Command::Private, {}},
      {"master", Command::Master, {}},
      {u8"button 测试", Command::Button, {u8"测试"}},
      {"friend-add", Command::FriendAdd, {}},
      {"friend-del U9", Command::FriendDel, {"U9"}},
      {"group-add G9", Command::GroupAdd, {"G9"}},
      {"group-del G9 U9", Command::GroupDel, {"G9", "U9"}},
      {"set who U7 and more", Command::Set, {"who", "U7 and more"}},
      {"note", Command::Note, {}},
      {"files", Command::Files, {}},
      {"setting", Command::Setting, {}},
  };
  for (const GoodLine& c : cases) {
    SCOPED_TRACE(c.line);
    // Each line gets a new parser because a parser remembers variables: after the set case, ${who}
    // would be known to later lines.
    Parser parser(Source::File, Functions());
    std::string problem;
    const std::optional<scenario::Step> step = parser.ParseLine(c.line, 7, problem);
    ASSERT_TRUE(step.has_value()) << problem;
    EXPECT_EQ(problem, "");
    // The step carries the line number passed in by the caller.
    EXPECT_EQ(step->line, 7);
    EXPECT_EQ(step->command, c.command);
    EXPECT_EQ(FieldsOf(*step), c.fields);
  }
}

TEST(ScenarioParser, BlankLinesAndCommentsAreNoSteps) {
  for (const std::string line : {"", "   ", "\t", "# a comment", "  # indented comment"}) {
    Parser parser(Source::File, Functions());
    // ParseLine returns no step both for a mistake and for a line with nothing to do; an empty
    // problem marks the second. Starting from "unset" proves that the text is cleared and not
    // merely left alone.
    std::string problem = "unset";
    EXPECT_FALSE(parser.ParseLine(line, 1, problem).has_value()) << line;
    EXPECT_EQ(problem, "") << line;
  }
}

struct BadLine {
  std::string line;
  std::string message;  // a part of the problem's text
};

TEST(ScenarioParser, MistakesAreRefusedWithWhatIsWrong) {
  // Some cases mark a boundary. "sleep" lacks its field while "sleep " has an empty one, and the
  // messages differ. 600000 is the longest sleep: 600001 is refused by range, 99999999999 as no
  // number at all. Bytes are counted from 1, so the first byte after "say " is byte 5. The NUL
  // case passes its length of 7, because a string made from the bare literal would end at the NUL.
  const std::vector<BadLine> cases = {
      {u8"expct 开始", "unknown command \"expct\" (did you mean \"expect\"?)"},
      {"Group G1 U1 m1 x", "unknown command \"Group\" (did you mean \"group\"?)"},
      {"group G1 U1 m1 ${cod}", "unknown variable ${cod} (did you mean ${code}?)"},
      {"say ${lastSent}", "unknown variable ${lastSent} (did you mean ${lastsent}?)"},
      {"say ${x y}", "${x y} is no variable name"},
      {"say ${1x}", "${1x} is no variable name"},
      {"say ${code", "${ without its closing }"},
      {u8"wait 撤回群消息 1 3000", u8"unknown host function \"撤回群消息\" (did you mean \"" + RecallGroup() + "\"?)"},
      {u8"expect-none 发送群 x", u8"unknown host function \"发送群\""},
      {"wait " + RecallGroup() + " x 3000", "wait: \"x\" is no count"},
      {"wait " + RecallGroup() + " 1", "wait needs 3 fields: wait <function> <count> <timeoutMs>"},
      {"event FRIEND_AD U1 U1 e1 \"\" {}", "unknown event type \"FRIEND_AD\" (did you mean \"FRIEND_ADD\"?)"},
      {"event friend_add U1 U1 e1 \"\" {}", "unknown event type \"friend_add\""},
      {"event FRIEND_ADD U1 U1 e1", "event needs 6 fields"},
      {"group G1 U1", "group needs 4 fields"},
      {"sleep", "sleep needs 1 field: sleep <ms>"},
      {"sleep ", "sleep: \"\" is no number of milliseconds"},
      {"sleep 1.5", "sleep: \"1.5\" is no number"},
      {"sleep -1", "sleep: \"-1\" is no number"},
      {"sleep 600001", "from 0 to 600000"},
      {"sleep 99999999999", "sleep: \"99999999999\" is no number"},
      {"ratelimit maybe", "ratelimit: \"maybe\" is neither a count"},
      {"null-replies yes", "null-replies takes on or off, not \"yes\""},
      {"fail x 1 y", "fail: \"x\" is no count"},
      {"init now", "init takes no fields"},
      {"init ", "init takes no fields (a blank at the end of the line?)"},
      {"group-add G1 U1 U2", "too many fields for group-add"},
      {"as U1 U2", "too many fields for as"},
      {"say a\\q", "unknown escape \\q"},
      {"say C:\\data", "unknown escape \\d"},
      {"say ends in \\", "a lone backslash at the end"},
      {"expect \"\"", "expect needs a text to look for"},
      {"expect", "expect needs 1 field"},
      {"set code 1", "set: ${code} is the simulator's own variable"},
      {"set 2x 1", "set: \"2x\" is no variable name"},
      {"set a", "set needs 2 fields"},
      {"help", "help is for the console only"},
      {"quit", "quit is for the console only"},
      {"say \xB0\xA1", "not UTF-8 from byte 5"},  // GBK bytes, as a file saved in the wrong encoding
      {"say \xC0\x80", "not UTF-8 from byte 5"},  // an overlong NUL
      {"say \xED\xA0\x80", "not UTF-8 from byte 5"},  // a surrogate
      {std::string("say a\0b", 7), "a NUL byte at byte 6"},
  };
  for (const BadLine& c : cases) {
    SCOPED_TRACE(c.line);
    Parser parser(Source::File, Functions());
    std::string problem;
    EXPECT_FALSE(parser.ParseLine(c.line, 1, problem).has_value());
    EXPECT_NE(problem.find(c.message), std::string::npos) << problem;
  }
}

TEST(ScenarioParser, AVariableIsKnownOnlyAfterTheLineThatSetsIt) {
  const scenario::Scenario parsed = scenario::ParseScenario(
      "say ${who} too early\n"
      "set who U7\n"
      "say ${who} in time\n"
      "set again ${who}${missing}\n"
      "say ${again}\n",
      Functions());
  ASSERT_EQ(parsed.problems.size(), 3u);
  EXPECT_EQ(parsed.problems[0].line, 1);
  EXPECT_NE(parsed.problems[0].message.find("unknown variable ${who}"), std::string::npos);
  EXPECT_EQ(parsed.problems[1].line, 4);
  EXPECT_NE(parsed.problems[1].message.find("unknown variable ${missing}"), std::string::npos);
  EXPECT_EQ(parsed.problems[2].line, 5);  // the bad set defined nothing
  ASSERT_EQ(parsed.steps.size(), 2u);
  EXPECT_EQ(parsed.steps[1].line, 3);
  EXPECT_EQ(FieldsOf(parsed.steps[1]), std::vector<std::string>{"${who} in time"});
}

TEST(ScenarioParser, AFileReportsEveryBadLineWithItsNumber) {
  const scenario::Scenario parsed = scenario::ParseScenario(
      "\xEF\xBB\xBF# a BOM, CR LF line ends\r\n"
      "expect a\r\n"
      "\r\n"
      "expct b\r\n"
      "sleep x\n"
      "expect c",
      Functions());
  ASSERT_EQ(parsed.problems.size(), 2u);
  EXPECT_EQ(parsed.problems[0].line, 4);
  EXPECT_EQ(parsed.problems[1].line, 5);
  ASSERT_EQ(parsed.steps.size(), 2u);
  EXPECT_EQ(parsed.steps[0].line, 2);
  EXPECT_EQ(FieldsOf(parsed.steps[0]), std::vector<std::string>{"a"});  // no CR left
  EXPECT_EQ(parsed.steps[1].line, 6);
}

// Unlike in a file, a first word that neither is nor resembles a command makes the whole line a
// Say. An explicit say drops itself and one blank, so "say  two spaces" keeps the second blank. It
// is also the way to send a command word such as help as a message.
TEST(ScenarioParser, AtTheConsoleALineWithoutCommandWordIsSaid) {
  struct ConsoleLine {
    std::string line;
    Command command;
    std::vector<std::string> fields;
  };
  const std::vector<ConsoleLine> cases = {
      {u8"监控", Command::Say, {u8"监控"}},
      {u8"回复1 收到\\r\\n谢谢", Command::Say, {u8"回复1 收到\r\n谢谢"}},
      {u8"#设置主人 ${code}", Command::Say, {u8"#设置主人 ${code}"}},
      {"ok then", Command::Say, {"ok then"}},
      {"is it", Command::Say, {"is it"}},  // short words are no typos of "as" or "in"
      {"say help", Command::Say, {"help"}},
      {"say  two spaces", Command::Say, {" two spaces"}},
      {"help", Command::Help, {}},
      {"quit", Command::Quit, {}},
      {"exit", Command::Quit, {}},
      {"as U5", Command::As, {"U5"}},
  };
  for (const ConsoleLine& c : cases) {
    SCOPED_TRACE(c.line);
    Parser parser(Source::Console, Functions());
    std::string problem;
    const std::optional<scenario::Step> step = parser.ParseLine(c.line, 1, problem);
    ASSERT_TRUE(step.has_value()) << problem;
    EXPECT_EQ(step->command, c.command);
    EXPECT_EQ(FieldsOf(*step), c.fields);
  }
}

// The fallback to Say stops at words that resemble a command, so that a slip is not sent out as a
// message. A correct command word with bad fields is refused as well, and so is an unknown
// variable.
TEST(ScenarioParser, AtTheConsoleMistypedCommandsAndBadFieldsAreStillRefused) {
  const std::vector<BadLine> cases = {
      {u8"expct 结束", "unknown command \"expct\" (did you mean \"expect\"?); to say it as a message, begin the line with say"},
      {"ratelimt on", "did you mean \"ratelimit\"?"},
      {"hepl", "did you mean \"help\"?"},
      {"as", "as needs 1 field"},
      {"ratelimit of", "ratelimit: \"of\" is neither"},
      {"say ${cod}", "unknown variable ${cod}"},
      {"quit now", "quit takes no fields"},
  };
  for (const BadLine& c : cases) {
    SCOPED_TRACE(c.line);
    Parser parser(Source::Console, Functions());
    std::string problem;
    EXPECT_FALSE(parser.ParseLine(c.line, 1, problem).has_value());
    EXPECT_NE(problem.find(c.message), std::string::npos) << problem;
  }
}

// Parsing checks only that a variable's name is known; the value is looked up here, later. code
// and lastsent are known without a set line but may have no value yet. Resolve then returns
// nullopt and names the variable in missing, so no half-filled text comes out.
TEST(ScenarioParser, ResolvingPutsInValuesAndNamesAMissingOne) {
  Parser parser(Source::File, Functions());
  std::string problem;
  const std::optional<scenario::Step> step = parser.ParseLine(u8"say #设置主人 ${code} / ${lastsent}", 1, problem);
  ASSERT_TRUE(step.has_value()) << problem;
  std::string missing;
  EXPECT_EQ(scenario::Resolve(step->fields[0], {{"code", "0123456789"}, {"lastsent", "sent-3"}}, missing),
            std::optional<std::string>(u8"#设置主人 0123456789 / sent-3"));
  EXPECT_EQ(scenario::Resolve(step->fields[0], {{"code", "0123456789"}}, missing), std::nullopt);
  EXPECT_EQ(missing, "lastsent");
}

TEST(ScenarioParser, EveryFormIsListedForHelp) {
  std::size_t consoleOnly = 0;
  for (const scenario::Form& form : scenario::Forms()) {
    // Wrapping the value in std::string compares the text itself, where two plain char pointers
    // would compare addresses.
    EXPECT_NE(std::string(form.usage), "");
    EXPECT_NE(std::string(form.summary), "");
    if (form.consoleOnly) ++consoleOnly;
  }
  // Both totals must be changed along with the lists: a new console-only form or event type fails
  // here until they are.
  EXPECT_EQ(consoleOnly, 3u);  // help, quit, exit
  EXPECT_EQ(scenario::EventTypes().size(), 5u);
}

}  // namespace
