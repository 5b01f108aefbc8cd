/*
 * Turns the lines of a scenario file or of console input into steps that a runner can carry out
 * later. A fixed table gives each command word its field kinds. The line parser looks the word up
 * there, splits the rest of the line at blanks and has each field checked and cut into literal and
 * variable pieces. Names defined by set stay with the parser, so lines must be parsed in order and
 * one parser must see them all. Variables are only checked for being known here; their values go
 * in when a step's field is resolved. Mistakes come back as problem texts, with the nearest known
 * name where there is one.
 */
#include "ScenarioParser.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace scenario {

namespace {

// The kind decides how a field is read. Id, Text and NonEmptyText take escapes and ${name}; all
// others are checked as written. In the command table the two text kinds stand only in the last
// place, because the splitter gives the last field everything that is left, blanks included.
enum class Kind {
  Id,             // one word; may be empty
  Text,           // the rest of the line
  NonEmptyText,   // the rest of the line, not empty
  Milliseconds,   // 0 to kMaxMilliseconds
  Count,          // 0 to kMaxCount
  CountOrOnOff,   // a count, on or off
  OnOff,          // on or off
  Function,       // a host function name
  FunctionOrAll,  // a host function name, or * for all of them
  EventType,      // one of EventTypes()
  VariableName,   // a name that ${name} can use
};

constexpr unsigned long kMaxMilliseconds = 600000;  // ten minutes: a longer wait is a typo
// Both limits have to stay within nine digits: ParseNumber turns longer texts down before it
// compares with the limit.
constexpr unsigned long kMaxCount = 100000;

// Texts are UTF-8 (u8 where they are not ASCII: the Windows build's narrow literals are GBK).
struct CommandInfo {
  // Must hold no blank, since the word of a line ends at the first one; compared with regard to
  // case.
  const char* word;
  Command command;
  // In the order they are written. Only the last may contain blanks, so a text kind anywhere else
  // would lose all but its first word.
  std::vector<Kind> fields;
  std::size_t required;  // the first this many fields must be there
  // Such a command is refused in a file and not suggested there for a mistyped word.
  bool consoleOnly;
  const char* usage;
  const char* summary;
};

// Built on the first call and never changed afterwards, so pointers to its entries and their words
// stay good until the process ends.
const std::vector<CommandInfo>& Commands() {
  using K = Kind;
  using C = Command;
  // Two words may share one command, as quit and exit do; what the user typed is kept in the
  // step's word. On equal distance the earlier entry wins as a spelling suggestion, so the order
  // matters a little.
  static const std::vector<CommandInfo> commands = {
      {"say", C::Say, {K::Text}, 1, false, "say <content...>",
       "a message from the current speaker in the current place, with the next message ID"},
      {"g", C::GroupShort, {K::Id, K::Id, K::Text}, 3, false, "g <groupId> <userId> <content...>",
       "a group message, with the next message ID"},
      {"p", C::PrivateShort, {K::Id, K::Text}, 2, false, "p <userId> <content...>",
       "a private message, with the next message ID"},
      {"as", C::As, {K::Id}, 1, false, "as <userId>", "who speaks from now on (at first U10001)"},
      {"in", C::In, {K::Id}, 1, false, "in <groupId>", "speak in this group from now on (at first G100)"},
      {"private", C::Private, {}, 0, false, "private", "speak in the private chat with the robot from now on"},
      {"master", C::Master, {}, 0, false, "master",
       u8"the current speaker sends #设置主人, then #设置主人 with the code from the console line"},
      {"button", C::Button, {K::Text}, 1, false, "button <data...>",
       u8"INTERACTION_CREATE: the current speaker presses a button (data 艾特 or 测试) in the current place"},
      {"friend-add", C::FriendAdd, {K::Id}, 0, false, "friend-add [userId]",
       "FRIEND_ADD: the user (at first the current speaker) adds the robot as a friend"},
      {"friend-del", C::FriendDel, {K::Id}, 0, false, "friend-del [userId]",
       "FRIEND_DEL: the user removes the robot as a friend"},
      {"group-add", C::GroupAdd, {K::Id, K::Id}, 0, false, "group-add [groupId [userId]]",
       "GROUP_ADD_ROBOT: the user invites the robot into the group (at first the current one)"},
      {"group-del", C::GroupDel, {K::Id, K::Id}, 0, false, "group-del [groupId [userId]]",
       "GROUP_DEL_ROBOT: the user removes the robot from the group"},
      {"group", C::Group, {K::Id, K::Id, K::Id, K::Text}, 4, false, "group <groupId> <userId> <messageId> <content...>",
       "a group message (onGroupMsg)"},
      {"friend", C::Friend, {K::Id, K::Id, K::Text}, 3, false, "friend <userId> <messageId> <content...>",
       "a private message (onFriendMsg)"},
      {"event", C::Event, {K::EventType, K::Id, K::Id, K::Id, K::Id, K::Text}, 6, false,
       "event <type> <conversationId> <operatorId> <eventId> <data> <json...>", "a platform event (onEventMsg)"},
      {"ratelimit", C::RateLimit, {K::CountOrOnOff}, 1, false, "ratelimit <n>|on|off",
       "the next n sends are refused for the rate limit; on: every send is, until off"},
      {"ratelimit-forever", C::RateLimitForever, {K::OnOff}, 1, false, "ratelimit-forever on|off",
       "the same as ratelimit on|off"},
      {"fail", C::Fail, {K::Count, K::Id, K::Text}, 3, false, "fail <n> <code> <message...>",
       "the next n sends fail with this code and message"},
      {"reply", C::Reply, {K::Text}, 1, false, "reply <text...>", "the next send is answered with exactly this text"},
      {"null-replies", C::NullReplies, {K::OnOff}, 1, false, "null-replies on|off",
       "sends return a null pointer while on"},
      {"wait", C::Wait, {K::Function, K::Count, K::Milliseconds}, 3, false, "wait <function> <count> <timeoutMs>",
       "waits until the host function was called count times in the run"},
      {"expect", C::Expect, {K::NonEmptyText}, 1, false, "expect <text...>",
       "a send since the previous check contains the text (waits up to 3 s)"},
      {"expect-none", C::ExpectNone, {K::FunctionOrAll, K::Text}, 1, false, "expect-none <function>|* [text...]",
       "once the plugin is quiet: no call of the function since the previous check has the text in an argument"},
      {"sleep", C::Sleep, {K::Milliseconds}, 1, false, "sleep <ms>", "waits"},
      {"set", C::Set, {K::VariableName, K::Text}, 2, false, "set <name> <value...>",
       "defines ${name} for the lines after this one"},
      {"note", C::Note, {K::Text}, 0, false, "note <text...>", "prints the text"},
      {"files", C::Files, {}, 0, false, "files", "prints the plugin's data files"},
      {"init", C::Init, {}, 0, false, "init", "calls Init again"},
      {"enable", C::Enable, {}, 0, false, "enable", "calls Enable"},
      {"disable", C::Disable, {}, 0, false, "disable", "calls Disable"},
      {"uninit", C::Uninit, {}, 0, false, "uninit", "calls Uninit"},
      {"setting", C::Setting, {}, 0, false, "setting", "opens the settings window; returns when it is closed"},
      {"version", C::Version, {}, 0, false, "version", "calls GetPluginVersion"},
      {"help", C::Help, {}, 0, true, "help", "lists these forms"},
      {"quit", C::Quit, {}, 0, true, "quit", "Uninit, FreeLibrary and the end (so does the end of the input)"},
      {"exit", C::Quit, {}, 0, true, "exit", "the same as quit"},
  };
  return commands;
}

// Exact match or nullptr. The pointer leads into the static table, so the caller may keep it.
const CommandInfo* FindCommand(std::string_view word) {
  for (const CommandInfo& info : Commands()) {
    if (word == info.word) return &info;
  }
  return nullptr;
}

// Code points of valid UTF-8, for comparing names by characters.
std::u32string CodePoints(std::string_view utf8) {
  std::u32string out;
  for (std::size_t i = 0; i < utf8.size();) {
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    // The first byte tells the length, and the mask takes its payload bits. For the bytes C3 A9
    // the length is 2 and the point starts as 3; then 3 << 6 | 0x29 gives 0xE9.
    const std::size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t point = length == 1 ? c : length == 2 ? (c & 0x1Fu) : length == 3 ? (c & 0x0Fu) : (c & 0x07u);
    // The second condition keeps a sequence cut off at the end from being read past it.
    for (std::size_t k = 1; k < length && i + k < utf8.size(); ++k) {
      point = (point << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3Fu);
    }
    out += point;
    i += length;
  }
  return out;
}

// Edits between two names: insertions, deletions, substitutions, and swaps of
// two neighbours ("hepl" is one edit from "help").
std::size_t EditDistance(const std::u32string& a, const std::u32string& b) {
  // d[i][j] is the number of edits between the first i characters of a and the first j of b. The
  // first row and column stand for building a name from nothing, or deleting it.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      // The swap of two neighbours. For "hepl" and "help" at i = j = 4, the last two characters
      // are crossed, so the cost is d[2][2] + 1 = 1, where two substitutions would cost 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// The closest candidate within two edits (and nearer than replacing it whole), or "".
std::string Closest(std::string_view wrong, const std::vector<std::string>& candidates) {
  if (wrong.size() > 200) return std::string();  // no name is that long; spare the work
  const std::u32string w = CodePoints(wrong);
  std::string best;
  // One more than the largest distance accepted. Since a candidate must come strictly below it,
  // the first of several equally close ones is kept.
  std::size_t bestDistance = 3;
  for (const std::string& candidate : candidates) {
    const std::u32string c = CodePoints(candidate);
    // The difference in length is the least number of edits possible, so the table need not be
    // filled for these.
    if (std::max(w.size(), c.size()) - std::min(w.size(), c.size()) >= bestDistance) continue;  // too far apart
    const std::size_t d = EditDistance(w, c);
    // The second condition drops candidates that share nothing with the word: "q" is one edit from
    // "p", but that edit replaces the whole name.
    if (d < bestDistance && d < c.size()) {
      bestDistance = d;
      best = candidate;
    }
  }
  return best;
}

std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// Gives a piece of text to append to a problem, with its own leading blank, or nothing when no
// candidate is close. The marks around the name can be changed so that variables show as ${name}.
std::string DidYouMean(std::string_view wrong, const std::vector<std::string>& candidates,
                       const std::string& before = "\"", const std::string& after = "\"") {
  const std::string best = Closest(wrong, candidates);
  return best.empty() ? std::string() : " (did you mean " + before + best + after + "?)";
}

// The byte offset of the first byte that breaks UTF-8 (a NUL byte counts as
// breaking it), or npos.
std::size_t FirstBadUtf8(std::string_view text) {
  // Stricter than CodePoints, which relies on valid input. The offset returned is that of the
  // first byte of a broken sequence, even if a later byte of it is at fault.
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == 0) return i;
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t length;
    std::uint32_t point;
    // C0 and C1 are left out because they could only begin an overlong form of an ASCII character.
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
      point = c & 0x1Fu;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      point = c & 0x0Fu;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      point = c & 0x07u;
    } else {
      // A continuation byte without a start, C0, C1, or F5 and above.
      return i;
    }
    if (i + length > text.size()) return i;
    for (std::size_t k = 1; k < length; ++k) {
      const unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0u) != 0x80u) return i;
      point = (point << 6) | (next & 0x3Fu);
    }
    // The smallest code point that needs this many bytes. E0 80 AF decodes to 0x2F, below 0x800,
    // and is refused as overlong; the next line also refuses surrogates and points above 0x10FFFF.
    const std::uint32_t smallest = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    if (point < smallest || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return i;
    i += length;
  }
  return std::string_view::npos;
}

bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }

// Serves both set and ${name}, so whatever name set accepts can also be used in a text. Letters
// are ASCII only, whatever the locale.
bool IsVariableName(std::string_view name) {
  if (name.empty() || !IsNameStart(name[0])) return false;
  return std::all_of(name.begin(), name.end(), IsNameChar);
}

// Decimal digits only: no sign, no blanks, though leading zeros pass. The value means something
// only when the result is true.
bool ParseNumber(std::string_view text, unsigned long max, unsigned long& value) {
  // Nine digits come to at most 999999999, which fits a 32-bit unsigned long, so the sum below
  // cannot overflow.
  if (text.empty() || text.size() > 9) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  return value <= max;
}

// Checks the fields of one line. It only refers to the parser's lists, so it must not outlive
// them, and it sees the variables set by earlier lines.
class LineParser {
public:
  LineParser(const std::vector<std::string>& hostFunctions, const std::set<std::string>& setVariables)
      : hostFunctions_(hostFunctions), setVariables_(setVariables) {}

  // A text field: "" alone is the empty text; escapes; ${name}.
  bool TextField(std::string_view raw, Field& field, std::string& problem) const {
    // An empty text ends up as a field without pieces; ParseLine relies on that to find an empty
    // NonEmptyText.
    field.clear();
    if (raw == "\"\"") return true;
    std::string literal;
    // Closes the literal piece collected so far; an empty one is not stored. The clear is needed
    // because a moved-from string may hold anything.
    auto flush = [&] {
      if (!literal.empty()) field.push_back({false, std::move(literal)});
      literal.clear();
    };
    for (std::size_t i = 0; i < raw.size(); ++i) {
      const char c = raw[i];
      if (c == '\\') {
        if (i + 1 == raw.size()) {
          problem = "a lone backslash at the end (a backslash is written \\\\)";
          return false;
        }
        // Steps over the escaped character too, so that the $ of \$ is not looked at again and
        // \${code} stays plain text.
        const char next = raw[++i];
        switch (next) {
          case 'n': literal += '\n'; break;
          case 'r': literal += '\r'; break;
          case 't': literal += '\t'; break;
          case '\\': literal += '\\'; break;
          case '$': literal += '$'; break;
          default:
            problem = "unknown escape \\" + std::string(1, next) +
                      " (escapes: \\n \\r \\t \\\\ \\$; a backslash is written \\\\)";
            return false;
        }
      } else if (c == '$' && i + 1 < raw.size() && raw[i + 1] == '{') {
        // A $ without a { after it never gets here and is kept as an ordinary character.
        const std::size_t close = raw.find('}', i + 2);
        if (close == std::string_view::npos) {
          problem = "${ without its closing } (a dollar sign is written \\$)";
          return false;
        }
        const std::string_view name = raw.substr(i + 2, close - i - 2);
        if (!IsVariableName(name)) {
          problem = "${" + std::string(name) + "} is no variable name (letters, digits and _)";
          return false;
        }
        // A misspelt name is reported while parsing, with its line, and not halfway through a run.
        if (!Known(name)) {
          std::vector<std::string> known = BuiltInVariables();
          known.insert(known.end(), setVariables_.begin(), setVariables_.end());
          problem = "unknown variable ${" + std::string(name) + "}" + DidYouMean(name, known, "${", "}") +
                    "; known here: " + KnownList();
          return false;
        }
        // The literal before the variable must go in first to keep the order: a${code}b becomes
        // literal a, variable code, literal b.
        flush();
        field.push_back({true, std::string(name)});
        // On the closing brace; the loop's own step then moves past it.
        i = close;
      } else {
        literal += c;
      }
    }
    flush();
    return true;
  }

  // A field of fixed form (a number, a name): no variables or escapes.
  bool FixedField(Kind kind, const std::string& word, std::string_view raw, Field& field,
                  std::string& problem) const {
    // The field keeps the text as written. The numbers parsed below serve only the range check, so
    // whoever uses the step converts them again.
    field.assign(1, Piece{false, std::string(raw)});
    unsigned long value = 0;
    switch (kind) {
      case Kind::Milliseconds:
        if (ParseNumber(raw, kMaxMilliseconds, value)) return true;
        problem = word + ": " + Quoted(raw) + " is no number of milliseconds from 0 to " +
                  std::to_string(kMaxMilliseconds);
        return false;
      case Kind::Count:
        if (ParseNumber(raw, kMaxCount, value)) return true;
        problem = word + ": " + Quoted(raw) + " is no count from 0 to " + std::to_string(kMaxCount);
        return false;
      case Kind::CountOrOnOff:
        if (raw == "on" || raw == "off" || ParseNumber(raw, kMaxCount, value)) return true;
        problem = word + ": " + Quoted(raw) + " is neither a count from 0 to " + std::to_string(kMaxCount) +
                  " nor on or off";
        return false;
      case Kind::OnOff:
        if (raw == "on" || raw == "off") return true;
        problem = word + " takes on or off, not " + Quoted(raw);
        return false;
      case Kind::FunctionOrAll:
        if (raw == "*") return true;
        [[fallthrough]];
      case Kind::Function:
        // Compared byte for byte with a line already checked as UTF-8, so names that are not ASCII
        // must be in the list as UTF-8 too.
        if (std::find(hostFunctions_.begin(), hostFunctions_.end(), raw) != hostFunctions_.end()) return true;
        problem = "unknown host function " + Quoted(raw) + DidYouMean(raw, hostFunctions_);
        return false;
      case Kind::EventType: {
        const std::vector<std::string>& types = EventTypes();
        if (std::find(types.begin(), types.end(), raw) != types.end()) return true;
        std::string list;
        for (const std::string& type : types) list += (list.empty() ? "" : ", ") + type;
        problem = "unknown event type " + Quoted(raw) + DidYouMean(raw, types) + "; the plugin knows " + list;
        return false;
      }
      case Kind::VariableName:
        if (!IsVariableName(raw)) {
          problem = "set: " + Quoted(raw) + " is no variable name (letters, digits and _, not first a digit)";
          return false;
        }
        // Otherwise a set line could hide a value that the simulator supplies.
        if (IsBuiltIn(raw)) {
          problem = "set: ${" + std::string(raw) + "} is the simulator's own variable";
          return false;
        }
        return true;
      // Id and the text kinds; ParseLine sends those to TextField instead.
      default:
        return true;
    }
  }

private:
  static bool IsBuiltIn(std::string_view name) {
    const std::vector<std::string>& builtIn = BuiltInVariables();
    return std::find(builtIn.begin(), builtIn.end(), name) != builtIn.end();
  }
  bool Known(std::string_view name) const { return IsBuiltIn(name) || setVariables_.count(std::string(name)) > 0; }
  std::string KnownList() const {
    std::string list;
    for (const std::string& name : BuiltInVariables()) list += (list.empty() ? "${" : ", ${") + name + "}";
    for (const std::string& name : setVariables_) list += ", ${" + name + "}";
    return list;
  }

  const std::vector<std::string>& hostFunctions_;
  const std::set<std::string>& setVariables_;
};

bool IsTextKind(Kind kind) { return kind == Kind::Text || kind == Kind::NonEmptyText; }

// At the console a line without a command word is a chat message, but a word
// like "expct" is far likelier a typo than something to say: the command meant,
// or nullptr. Short words stay chat ("ok", "hi" are no typos of "as" or "in").
const char* LooksLikeMistypedCommand(std::string_view word) {
  // Only lower-case ASCII letters and hyphens can be a mistyped command; a word with a digit, a
  // capital, punctuation or a Chinese character goes through as chat.
  if (word.size() < 4 || !std::all_of(word.begin(), word.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; })) {
    return nullptr;
  }
  std::vector<std::string> words;
  for (const CommandInfo& info : Commands()) {
    // Short commands are no candidates either, or a four-letter word of chat could pass for one of
    // them. "expct" still finds "expect", one edit away.
    if (std::string_view(info.word).size() >= 4) words.push_back(info.word);
  }
  const std::string best = Closest(word, words);
  if (best.empty()) return nullptr;
  // Looked up again to return the table's own text, because best ends with this function.
  return FindCommand(best)->word;
}

}  // namespace

// Known to every line without a set, and not open to being set. Their values must be among those
// given to Resolve.
const std::vector<std::string>& BuiltInVariables() {
  static const std::vector<std::string> names = {"code", "lastsent"};
  return names;
}

const std::vector<std::string>& EventTypes() {
  static const std::vector<std::string> types = {"FRIEND_ADD", "FRIEND_DEL", "GROUP_ADD_ROBOT", "GROUP_DEL_ROBOT",
                                                 "INTERACTION_CREATE"};
  return types;
}

std::vector<Form> Forms() {
  std::vector<Form> forms;
  for (const CommandInfo& info : Commands()) forms.push_back({info.usage, info.summary, info.consoleOnly});
  return forms;
}

Parser::Parser(Source source, std::vector<std::string> hostFunctions)
    : source_(source), hostFunctions_(std::move(hostFunctions)) {}

// Has three outcomes: a step; nothing with a problem, for a bad line; nothing with an empty
// problem, for a blank line or a comment. Callers must look at problem to tell the last two apart.
std::optional<Step> Parser::ParseLine(std::string_view line, int number, std::string& problem) {
  problem.clear();
  // Comes before all else, because the steps below and the problem texts that quote the line rely
  // on valid UTF-8.
  const std::size_t bad = FirstBadUtf8(line);
  if (bad != std::string_view::npos) {
    problem = line[bad] == '\0' ? "a NUL byte at byte " + std::to_string(bad + 1)
                                : "not UTF-8 from byte " + std::to_string(bad + 1) + " on (save the file as UTF-8)";
    return std::nullopt;
  }
  const std::size_t first = line.find_first_not_of(" \t");
  // At the console # is no comment: the chat command #设置主人 begins with it.
  if (first == std::string_view::npos || (line[first] == '#' && source_ == Source::File)) return std::nullopt;
  line.remove_prefix(first);

  // Only a blank ends the word. A tab after it becomes part of the word, which then matches no
  // command.
  const std::size_t space = line.find(' ');
  const std::string word(line.substr(0, space));
  const CommandInfo* info = FindCommand(word);
  const bool console = source_ == Source::Console;
  std::string_view rest = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
  // Tells "say" from "say " with a blank at the end: the first lacks its field, the second has an
  // empty one.
  bool hasRest = space != std::string_view::npos;

  Step step;
  step.line = number;
  step.word = word;
  // Must come before the chat case below, which would otherwise send the mistyped command as a
  // message.
  if (info == nullptr && console && LooksLikeMistypedCommand(word)) {
    problem = "unknown command " + Quoted(word) + " (did you mean " + Quoted(LooksLikeMistypedCommand(word)) +
              "?); to say it as a message, begin the line with say";
    return std::nullopt;
  } else if (info == nullptr && console) {
    // A person's chat line: the whole line is the content.
    info = FindCommand("say");
    // Includes the first word, which was cut off as a possible command; only blanks and tabs
    // before it are gone.
    rest = line;
    hasRest = true;
    step.word = "say";
  } else if (info == nullptr) {
    std::vector<std::string> words;
    for (const CommandInfo& each : Commands()) {
      if (!each.consoleOnly) words.push_back(each.word);
    }
    problem = "unknown command " + Quoted(word) + DidYouMean(word, words);
    return std::nullopt;
  } else if (info->consoleOnly && !console) {
    problem = word + " is for the console only";
    return std::nullopt;
  }
  step.command = info->command;

  const std::vector<Kind>& kinds = info->fields;
  std::vector<std::string_view> raw;
  if (kinds.empty()) {
    if (hasRest) {
      problem = word + " takes no fields" +
                (rest.find_first_not_of(" \t") == std::string_view::npos ? " (a blank at the end of the line?)" : "");
      return std::nullopt;
    }
  } else if (hasRest) {
    std::string_view left = rest;
    // Cuts at single blanks and leaves the rest to the last field: "g G1 U1 hello there" gives G1,
    // U1 and "hello there". Two blanks in a row make an empty field between them.
    for (std::size_t i = 0; i + 1 < kinds.size(); ++i) {
      const std::size_t at = left.find(' ');
      // Fewer fields than the command can take; what is left is the last one given, and the check
      // of required decides whether that is enough.
      if (at == std::string_view::npos) break;
      raw.push_back(left.substr(0, at));
      left.remove_prefix(at + 1);
    }
    raw.push_back(left);
  }
  const std::string usage = std::string(info->usage);
  if (raw.size() < info->required) {
    problem = word + " needs " + std::to_string(info->required) + (info->required == 1 ? " field: " : " fields: ") +
              usage;
    return std::nullopt;
  }
  // A blank can be left only in the last field, once all the command's fields are filled. "sleep 5
  // 6" leaves "5 6" for one number; a blank at the end of "as U1 " is caught here as well.
  if (!raw.empty() && !IsTextKind(kinds[raw.size() - 1]) && raw.back().find(' ') != std::string_view::npos) {
    problem = "too many fields for " + word + ": " + usage;
    return std::nullopt;
  }

  LineParser fields(hostFunctions_, setVariables_);
  for (std::size_t i = 0; i < raw.size(); ++i) {
    Field field;
    const Kind kind = kinds[i];
    const bool ok = kind == Kind::Id || IsTextKind(kind) ? fields.TextField(raw[i], field, problem)
                                                        : fields.FixedField(kind, word, raw[i], field, problem);
    if (!ok) return std::nullopt;
    // Catches expect "" and expect with only a blank after it. A variable counts as text here,
    // even if its value turns out to be empty.
    if (kind == Kind::NonEmptyText && field.empty()) {
      problem = word + " needs a text to look for: " + usage;
      return std::nullopt;
    }
    step.fields.push_back(std::move(field));
  }
  // After the fields are parsed, so a set line cannot use the name it is about to define, and a
  // line that failed defines nothing.
  if (step.command == Command::Set) setVariables_.insert(Literal(step.fields[0]));
  return step;
}

Scenario ParseScenario(std::string_view text, const std::vector<std::string>& hostFunctions) {
  Scenario scenario;
  // A byte order mark would otherwise stick to the first word and make it an unknown command.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  // One parser for the whole text, so that a name set on one line is known on the lines after it.
  Parser parser(Source::File, hostFunctions);
  int number = 0;
  while (!text.empty()) {
    // Counts blank lines and comments too, so the numbers match those an editor shows.
    ++number;
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line may lack its line feed; then the whole rest is taken and the loop ends.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // For Windows line ends: the carriage return would otherwise become part of the last field or
    // of the word.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string problem;
    std::optional<Step> step = parser.ParseLine(line, number, problem);
    if (step) {
      scenario.steps.push_back(std::move(*step));
    } else if (!problem.empty()) {
      // Parsing goes on after a mistake, so one pass reports them all. Steps may therefore be
      // filled although there are problems.
      scenario.problems.push_back({number, problem});
    }
  }
  return scenario;
}

// Joins the pieces into the final text. Values go in as they are: a ${name} or a backslash inside
// one is not interpreted again.
std::optional<std::string> Resolve(const Field& field, const VariableValues& values, std::string& missing) {
  std::string text;
  for (const Piece& piece : field) {
    if (!piece.isVariable) {
      text += piece.text;
      continue;
    }
    const auto it = values.find(piece.text);
    // Being known to the parser does not mean having a value yet. An empty value is accepted; only
    // an absent one stops here, with its name in missing.
    if (it == values.end()) {
      missing = piece.text;
      return std::nullopt;
    }
    text += it->second;
  }
  return text;
}

// Leaves variables out silently, so it gives the full text only for fields without them, such as
// numbers, function names and the name in a set line.
std::string Literal(const Field& field) {
  std::string text;
  for (const Piece& piece : field) {
    if (!piece.isVariable) text += piece.text;
  }
  return text;
}

}  // namespace scenario
