/*
 * Puts JSON text into JsonDocument through Parse and checks what comes back through GetText,
 * GetInteger and GetExactInteger, each of which takes a path. A refused text must leave an empty
 * object behind, whose text at the path "" is "[object Object]", so many tests read that path to
 * see the document's state. Values usually sit under a name or in an array, so that a read covers
 * the path lookup as well as the conversion. Strings come back in GBK, so this file's own literals
 * must be compiled to GBK or the Chinese comparisons fail.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/CodePage.h"
#include "support/JsonDocument.h"

namespace {

// Uses EXPECT_TRUE because ASSERT_TRUE needs a function returning void. After a refused text the
// caller therefore goes on with an empty object, and its own checks fail as well.
JsonDocument Parsed(const std::string& text) {
  JsonDocument document;
  EXPECT_TRUE(document.Parse(text)) << text;
  return document;
}

// The path "" names the top value itself, while a name that isn't there reads as "" or 0.
TEST(JsonParse, EmptyTextIsAnEmptyObject) {
  JsonDocument document;
  EXPECT_TRUE(document.Parse(""));
  EXPECT_EQ(document.GetText("message"), "");
  EXPECT_EQ(document.GetInteger("输出日志"), 0);
  EXPECT_EQ(document.GetText(""), "[object Object]");
}

TEST(JsonParse, TextEndsAtTheFirstNul) {
  struct NulCase {
    std::string text;
    bool accepted;
    const char* a;  // GetText("a")
  };
  // The lengths are spelled out because a std::string built from a bare literal would stop at its
  // first NUL. In the second case 9 bytes are seven of JSON, the NUL and an "x" that would get the
  // text refused if it were read.
  const NulCase cases[] = {
      {std::string("\0", 1), true, ""},
      {std::string("{\"a\":1}\0x", 9), true, "1"},
      {std::string("[\"a\0\"]", 7), false, ""},  // the text ends inside the string
  };
  for (const NulCase& c : cases) {
    SCOPED_TRACE(c.text);
    JsonDocument document;
    EXPECT_EQ(document.Parse(c.text), c.accepted);
    EXPECT_EQ(document.GetText("a"), c.a);
    EXPECT_EQ(document.GetText(""), "[object Object]");  // an object, as an empty text or a refused one leaves
  }
}

// A document can be read before any Parse, and through a const object.
TEST(JsonParse, NewDocumentIsAnEmptyObject) {
  const JsonDocument document;
  EXPECT_EQ(document.GetText(""), "[object Object]");
  EXPECT_EQ(document.GetText("message"), "");
}

TEST(JsonParse, RefusedTextLeavesAnEmptyObject) {
  // A single space is refused although the empty text is accepted. The cases "1e400.5", "1e400x"
  // and the lone surrogate followed by a short escape matter because out-of-range numbers and lone
  // surrogates are accepted elsewhere: that leniency must not let broken grammar through.
  const char* const refused[] = {
      "not json",
      "发送成功",
      " ",
      "{",
      "}",
      "[1,]",
      "{\"a\":1,}",
      "{\"a\":}",
      "{\"a\" 1}",
      "{a:1}",
      "{'a':1}",
      "01",
      "1 2",
      "[1]x",
      "\"abc",
      "\"a\tb\"",
      "nul",
      "NaN",
      "-",
      "1.",
      ".5",
      "{\"message\":\"x\"} //",
      "[\"\\x\"]",
      "\"\\ud800\\u12\"",
      "\"\\u12\"",
      "\"\\ud800",
      "1e400.5",
      "-1e",
      "1e400x",
      "\xFF\xFF",
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    JsonDocument document;
    // Fills the document first, so the checks below show that a refused text also removes the old
    // values instead of leaving them readable.
    document.Parse("{\"message\":\"old\",\"code\":1,\"id\":\"2\"}");
    EXPECT_FALSE(document.Parse(text));
    EXPECT_EQ(document.GetText("message"), "");
    EXPECT_EQ(document.GetText("code"), "");
    EXPECT_EQ(document.GetText("id"), "");
    EXPECT_EQ(document.GetText(""), "[object Object]");
  }
}

TEST(JsonParse, AcceptsAnyTopValueWithWhiteSpace) {
  // Each pair is a text and what the path "" then reads. An empty array, an empty string and null
  // give the same "", so this reading can't tell them apart.
  const std::pair<const char*, const char*> accepted[] = {
      {"1", "1"},          {" \r\n\t1 ", "1"},      {"\"s\"", "s"},   {"null", ""},
      {"true", "true"},    {"[1,2]", "1,2"},        {"{}", "[object Object]"},
      {"[]", ""},          {"-0.0", "0"},           {"\"\"", ""},
  };
  for (const auto& [text, top] : accepted) {
    SCOPED_TRACE(text);
    JsonDocument document;
    EXPECT_TRUE(document.Parse(text));
    EXPECT_EQ(document.GetText(""), top);
    // A name looked up on a top value that is a number, string, array or the like reads as
    // missing, not as an error.
    EXPECT_EQ(document.GetText("message"), "");
  }
}

TEST(JsonParse, MissingNullAndEmptyMessageReadAlike) {
  // The fourth and fifth texts hold the word as a value, not as a member's name, so looking it up
  // must find nothing.
  for (const char* text : {"{}", "{\"message\":null}", "{\"message\":\"\"}", "[\"message\"]", "\"message\"", "null"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Parsed(text).GetText("message"), "");
  }
}

TEST(JsonParse, DuplicateNameTakesTheLastValue) {
  const JsonDocument document = Parsed("{\"message\":\"a\",\"code\":1,\"message\":\"b\"}");
  EXPECT_EQ(document.GetText("message"), "b");
  EXPECT_EQ(document.GetInteger("code"), 1);
}

// Repeats the last-value rule with 32 members, where a lookup might work differently from that in
// a small object. "k3" is first 3 and later 99, so 99 must win, while the neighbours "k4" and
// "k28" keep their own values.
TEST(JsonParse, DuplicateNameInALargeObject) {
  std::string text = "{";
  for (int i = 0; i < 30; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += "\"k3\":99,\"k29\":100}";
  const JsonDocument document = Parsed(text);
  EXPECT_EQ(document.GetInteger("k3"), 99);
  EXPECT_EQ(document.GetInteger("k29"), 100);
  EXPECT_EQ(document.GetInteger("k28"), 28);
  EXPECT_EQ(document.GetInteger("k4"), 4);
}

// A Parse replaces the whole content; it doesn't merge new members into the old ones.
TEST(JsonParse, SecondParseLeavesNothingOfTheFirst) {
  JsonDocument document;
  ASSERT_TRUE(document.Parse("{\"first\":1,\"message\":\"x\"}"));
  ASSERT_TRUE(document.Parse("{\"second\":2}"));
  EXPECT_EQ(document.GetInteger("first"), 0);
  EXPECT_EQ(document.GetText("message"), "");
  EXPECT_EQ(document.GetInteger("second"), 2);
}

// Names are matched after their escapes are decoded, so a name written raw, escaped or half and
// half is found by the same GBK path.
TEST(JsonParse, ChineseNamesAndEscapedNames) {
  const JsonDocument document =
      Parsed("{\"输出日志\":123456,\"\\u53d1\\u9001\\u7fa4\\u6d88\\u606f\":654321,\"中\\u6587\":\"值\"}");
  EXPECT_EQ(document.GetInteger("输出日志"), 123456);
  EXPECT_EQ(document.GetInteger("发送群消息"), 654321);
  EXPECT_EQ(document.GetText("中文"), "值");
}

TEST(JsonParse, HostTableOfManyChineseNames) {
  const char* const names[] = {"输出日志", "发送群消息", "发送单聊消息", "撤回群聊消息", "撤回单聊消息", "取框架在线信息",
                               "取缓存全部群", "回复按钮事件", "发送频道消息", "撤回子频道聊消息"};
  std::string text = "{";
  // The value goes up by one per name, so a lookup that lands on the wrong member shows as a wrong
  // number. The loop that checks starts again from the same value.
  std::int64_t address = 0x10001000;
  for (const char* name : names) {
    // The text starts as "{", of size 1, so the comma is left out before the first member only.
    text += std::string(text.size() > 1 ? "," : "") + "\"" + name + "\":" + std::to_string(address++);
  }
  // Brings the object to 25 members, so the ten names are looked up among others.
  for (int i = 0; i < 15; ++i) text += ",\"其他" + std::to_string(i) + "\":1";
  text += "}";
  const JsonDocument document = Parsed(text);
  address = 0x10001000;
  for (const char* name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(document.GetInteger(name), address++);
  }
  EXPECT_EQ(document.GetInteger("不存在"), 0);
}

// A JSON value as it stands in the text, and what GetText must give for it.
struct TextCase {
  const char* json;
  const char* text;
};

TEST(JsonGetText, ConvertsEachKindOfValue) {
  const TextCase cases[] = {
      {"304", "304"},
      {"-17", "-17"},
      {"1.50", "1.5"},
      {"true", "true"},
      {"false", "false"},
      {"null", ""},
      {"{\"a\":1}", "[object Object]"},
      {"{}", "[object Object]"},
      {"[1,null,\"a\"]", "1,,a"},
      {"[[1,2],[3,[4]]]", "1,2,3,4"},
      {"[[],[]]", ","},
      {"[]", ""},
      {"[{},true,1.0]", "[object Object],true,1"},
      {"\"发送成功\"", "发送成功"},
      {"\"a\\\"b\\\\c\\/d\\n\"", "a\"b\\c/d\n"},
      {"\"\\u4e2d\\u6587\"", "中文"},
      {"\"x\\u0000y\"", "x"},
      {"[\"a\\u0000b\",\"c\"]", "a"},
      {"\"\\ud83d\\ude00!\"", "?!"},
      {"\"a\\ud83d\\ude00b\\ud83d\\ude00\"", "a?b?"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(Parsed(std::string("{\"v\":") + c.json + "}").GetText("v"), c.text);
  }
}

TEST(JsonGetText, NumbersReadAsJavaScriptWritesThem) {
  // Exponents start at 1e21 and below 0.000001, as in JavaScript. Integers pass through a double
  // too: 9007199254740993 is 2^53 + 1, which a double can't hold, and reads as 9007199254740992.
  // Larger ones show the shortest digits that identify the double, filled up with zeros.
  const TextCase cases[] = {
      {"0", "0"},
      {"-0", "0"},
      {"-0.0", "0"},
      {"100", "100"},
      {"1E2", "100"},
      {"0.1", "0.1"},
      {"-1.25", "-1.25"},
      {"0.5", "0.5"},
      {"0.000001", "0.000001"},
      {"0.0000001", "1e-7"},
      {"1.5e-7", "1.5e-7"},
      {"123e-20", "1.23e-18"},
      {"1e20", "100000000000000000000"},
      {"1e21", "1e+21"},
      {"1.5e21", "1.5e+21"},
      {"1e300", "1e+300"},
      {"5e-324", "5e-324"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"123456789.125", "123456789.125"},
      {"9007199254740993", "9007199254740992"},
      {"123456789012345678", "123456789012345680"},
      {"9223372036854775807", "9223372036854776000"},
      {"18446744073709551615", "18446744073709552000"},
      {"12345678901234567890123", "1.2345678901234568e+22"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(Parsed(std::string("[") + c.json + "]").GetText("[0]"), c.text);
  }
}

// Holds std::string because some inputs are put together at run time.
struct ReadBackCase {
  std::string json;
  std::string text;  // GetText("v")
};

// Two texts the grammar allows that the parser alone would refuse.
TEST(JsonParse, NumbersBeyondTheDoubleRange) {
  // Makes a number of 401 digits, which leaves the double range without any exponent to give it
  // away.
  const std::string hundreds(400, '0');
  // Too large becomes an infinity, too small becomes 0, and 3e-324 rounds to the smallest double,
  // 5e-324. "-0.5e309" is -5e308, past the limit near 1.8e308 although its mantissa is below one.
  // Digits inside a string, even after an escaped quotation mark, must stay as written.
  const ReadBackCase cases[] = {
      {"1e400", "Infinity"},
      {"-1e400", "-Infinity"},
      {"1E+400", "Infinity"},
      {"-0.5e309", "-Infinity"},
      {"1" + hundreds, "Infinity"},
      {"-1" + hundreds + ".5", "-Infinity"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"1e-400", "0"},
      {"-1e-400", "0"},
      {"0e999", "0"},
      {"3e-324", "5e-324"},
      {"[1e400,2,-1e999,0.5]", "Infinity,2,-Infinity,0.5"},
      {"[\"1e400\",\"\\\"9e999\",9e999]", "1e400,\"9e999,Infinity"},
      {"{\"9e999\":9e999}", "[object Object]"},
  };
  for (const ReadBackCase& c : cases) {
    SCOPED_TRACE(c.json);
    const JsonDocument document = Parsed("{\"v\":" + c.json + "}");
    EXPECT_EQ(document.GetText("v"), c.text);
  }
  EXPECT_EQ(Parsed("{\"9e999\":9e999}").GetText("9e999"), "Infinity");
}

TEST(JsonParse, LoneSurrogateEscapesReadAsTheReplacementCharacter) {
  // The three bytes are U+FFFD in UTF-8. The table below writes "?" for it, so the test stops here
  // if the conversion gives something else.
  const std::string replaced = Utf8ToGbk("\xEF\xBF\xBD");
  ASSERT_EQ(replaced, "?");  // GBK has no U+FFFD
  const ReadBackCase cases[] = {
      {"\"\\ud800\"", "?"},
      {"\"\\udc00\"", "?"},
      {"\"\\uDBFFx\"", "?x"},
      {"\"a\\ud800\\u0041\"", "a?A"},
      {"\"\\udc00\\ud800\"", "??"},
      {"\"\\ud800\\ud83d\\ude00\\u4e2d\"", "??中"},
      {"\"\\ud800\\\\ud800\"", "?\\ud800"},
      {"\"\\\\ud800\"", "\\ud800"},
      {"\"\\ud800\\n\"", "?\n"},
  };
  for (const ReadBackCase& c : cases) {
    SCOPED_TRACE(c.json);
    const JsonDocument document = Parsed("{\"v\":" + c.json + "}");
    EXPECT_EQ(document.GetText("v"), c.text);
  }
  EXPECT_EQ(Parsed("{\"\\ud800\":1}").GetText(""), "[object Object]");  // in a name too
}

// A rate-limited send must read as rate-limited whatever else the reply holds.
TEST(JsonParse, RateLimitReplyWithAnOddMemberStillReads) {
  // The odd member stands after the message in the first reply and before it in the other two, so
  // neither order may cost the message.
  const char* const replies[] = {
      "{\"message\":\"接口调用超过频率限制\",\"code\":1e400}",
      "{\"code\":-1e400,\"message\":\"接口调用超过频率限制\"}",
      "{\"id\":\"\\udc00\",\"message\":\"接口调用超过频率限制\",\"code\":304}",
  };
  for (const char* reply : replies) {
    SCOPED_TRACE(reply);
    JsonDocument document;
    EXPECT_TRUE(document.Parse(reply));
    EXPECT_EQ(document.GetText("message"), "接口调用超过频率限制");
  }
}

struct IntegerCase {
  const char* json;
  std::int64_t value;
};

TEST(JsonGetInteger, IntegersAndTruncatedReals) {
  // Reals are cut toward zero, so -7.9 gives -7, and values outside the range stop at the nearest
  // limit: 9223372036854775808 is one past the maximum and reads as the maximum. Strings, booleans
  // and arrays give 0, even "7" and [7], so a 0 alone doesn't prove that a number was there.
  const IntegerCase cases[] = {
      {"7", 7},
      {"-7", -7},
      {"7.9", 7},
      {"-7.9", -7},
      {"1e3", 1000},
      {"2.5E1", 25},
      {"0.9", 0},
      {"\"7\"", 0},
      {"true", 0},
      {"false", 0},
      {"null", 0},
      {"{}", 0},
      {"[7]", 0},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::numeric_limits<std::int64_t>::max()},
      {"1e30", std::numeric_limits<std::int64_t>::max()},
      {"-1e30", std::numeric_limits<std::int64_t>::min()},
      {"4294967296", 4294967296},
      {"1e300", std::numeric_limits<std::int64_t>::max()},
      {"1e400", std::numeric_limits<std::int64_t>::max()},
      {"-1e400", std::numeric_limits<std::int64_t>::min()},
      {"1e-400", 0},
  };
  for (const IntegerCase& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(Parsed(std::string("{\"输出日志\":") + c.json + "}").GetInteger("输出日志"), c.value);
  }
}

struct ExactCase {
  const char* json;
  std::optional<std::int64_t> value;
};

// The way the number is written decides, not its value: 7.0 and 1e3 are whole numbers but have a
// fraction or an exponent, so they give nullopt. Out-of-range integers give nullopt too, where
// GetInteger would stop at the limit.
TEST(JsonGetExactInteger, OnlyIntegerTokensWithinInt64) {
  const ExactCase cases[] = {
      {"7", 7},
      {"-7", -7},
      {"0", 0},
      {"-0", 0},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"7.9", std::nullopt},
      {"7.0", std::nullopt},
      {"1e3", std::nullopt},
      {"1e300", std::nullopt},
      {"1e400", std::nullopt},
      {"\"7\"", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"{}", std::nullopt},
      {"[7]", std::nullopt},
  };
  for (const ExactCase& c : cases) {
    SCOPED_TRACE(c.json);
    const JsonDocument document = Parsed(std::string("{\"输出日志\":") + c.json + "}");
    EXPECT_EQ(document.GetExactInteger("输出日志"), c.value);
    // Whenever the exact read succeeds, the lenient one must agree with it.
    if (c.value) {
      EXPECT_EQ(document.GetInteger("输出日志"), *c.value);
    }
  }
  const JsonDocument document = Parsed("{\"a\":[5,{\"b\":6}]}");
  EXPECT_EQ(document.GetExactInteger("a[0]"), 5);
  EXPECT_EQ(document.GetExactInteger("a[1].b"), 6);
  EXPECT_EQ(document.GetExactInteger("a[2]"), std::nullopt);
  EXPECT_EQ(document.GetExactInteger("missing"), std::nullopt);
  // The top value of a new document is an object, hence no integer.
  EXPECT_EQ(JsonDocument().GetExactInteger(""), std::nullopt);
}

struct PathCase {
  const char* path;
  const char* text;
};

TEST(JsonPath, StepsAndEscapes) {
  // Holds both a member named "a.b" and a member "a" with a "b" inside, so escaped and plain dots
  // lead to different values. The empty name at the end is there to show that "a..b" skips its
  // empty step.
  const JsonDocument document = Parsed(
      "{\"a.b\":\"dotted\",\"a\":{\"b\":\"nested\",\"c\":[0,1,{\"d\":\"deep\"}]},"
      "\"x[1]\":\"bracketed\",\"back\\\\slash\":\"escaped\",\"l\":[[\"p\",\"q\"]],\"\":\"blank\"}");
  // In a path a backslash takes away the special meaning of ".", "[", "]" and of another
  // backslash. Steps that don't fit the value, indexes out of range and malformed brackets read as
  // missing, with no separate error.
  const PathCase cases[] = {
      {"a\\.b", "dotted"},
      {"a.b", "nested"},
      {"a.c[2].d", "deep"},
      {"a.c.[2].d", "deep"},
      {"a.c[1]", "1"},
      {"x\\[1\\]", "bracketed"},
      {"back\\\\slash", "escaped"},
      {"l[0][1]", "q"},
      {"a..b", "nested"},
      {"a\\b", ""},           // a backslash before "b" stays: the name a\b
      {"a.c[3]", ""},         // beyond the end
      {"a.c[x]", ""},         // not a number
      {"a.c[]", ""},
      {"a.c[1", ""},          // never closed
      {"a[0]", ""},           // index on an object
      {"a.c.d", ""},          // name on an array
      {"a.b.c", ""},          // name on a string
      {"A", ""},              // names are case-sensitive
      {"[0]", ""},            // index on the top object
      {"nothing", ""},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(document.GetText(c.path), c.text);
  }
}

TEST(JsonPath, TopLevelArrayTakesALeadingIndex) {
  const JsonDocument document = Parsed("[{\"key\":\"k0\"},{\"key\":\"k1\",\"n\":5}]");
  EXPECT_EQ(document.GetText("[0].key"), "k0");
  EXPECT_EQ(document.GetText("[1].key"), "k1");
  EXPECT_EQ(document.GetInteger("[1].n"), 5);
  // A bare name isn't searched for in the array's elements.
  EXPECT_EQ(document.GetText("key"), "");
  EXPECT_EQ(document.GetText("[2].key"), "");
}

TEST(JsonPath, GbkTrailBytesAreNeverPathSyntax) {
  // 0x81 0x5C, 0x81 0x5B and 0x81 0x5D are characters whose second bytes have the
  // codes of "\", "[" and "]".
  const std::string backslashChar = "\x81\x5C";
  const std::string openChar = "\x81\x5B";
  const std::string closeChar = "\x81\x5D";
  // The value of "v" ends in the byte 0x5C right before its closing quotation mark. Taken for an
  // escape, it would swallow that mark and the text would be refused.
  const JsonDocument document = Parsed("{\"" + backslashChar + "\":{\"b\":5},\"" + openChar + "0]\":3,\"" +
                                       closeChar + "\":[7],\"v\":\"" + backslashChar + "\"}");
  EXPECT_EQ(document.GetInteger(backslashChar + ".b"), 5);
  // The whole path is one name here. Its second byte opens no index, so the final "]" closes
  // nothing and counts as part of the name.
  EXPECT_EQ(document.GetInteger(openChar + "0]"), 3);
  EXPECT_EQ(document.GetInteger(closeChar + "[0]"), 7);
  EXPECT_EQ(document.GetText("v"), backslashChar);
}

TEST(JsonRobustness, DeepNestingNeitherRecursesNorFails) {
  // Deep enough that a parser, reader or destructor calling itself once per level would be likely
  // to run out of stack.
  constexpr std::size_t kDepth = 300000;
  const std::string open(kDepth, '[');
  const std::string close(kDepth, ']');
  {
    JsonDocument document;
    ASSERT_TRUE(document.Parse(open + close));
    // Each array holds one element, so joining adds no commas, and the innermost array is empty.
    EXPECT_EQ(document.GetText(""), "");
    EXPECT_EQ(document.GetText("[0][0][0]"), "");
  }
  {
    JsonDocument document;
    ASSERT_TRUE(document.Parse(open + "1" + close));
    EXPECT_EQ(document.GetText(""), "1");
    // Two steps down there is still an array, and GetInteger gives 0 for that.
    EXPECT_EQ(document.GetInteger("[0][0]"), 0);
    JsonDocument moved = std::move(document);
    EXPECT_EQ(moved.GetText(""), "1");
    ASSERT_TRUE(moved.Parse("[\"x\"]"));  // drops a tree of kDepth levels
    EXPECT_EQ(moved.GetText("[0]"), "x");
  }
  {
    std::string objects;
    // Each round adds an object and an array, so half the rounds give the full kDepth levels.
    for (std::size_t i = 0; i < kDepth / 2; ++i) objects += "{\"a\":[";
    for (std::size_t i = 0; i < kDepth / 2; ++i) objects += "]}";
    JsonDocument document;
    ASSERT_TRUE(document.Parse(objects));
    EXPECT_EQ(document.GetText("a"), "[object Object]");
    EXPECT_EQ(document.GetText("a[0].a"), "[object Object]");
    document.Reset();
    EXPECT_EQ(document.GetText("a"), "");
  }
  // In order: nothing closed, one bracket too many, a trailing comma at the deepest level, and a
  // last bracket of the wrong kind. The second and fourth go wrong only at the very end, when the
  // deep tree has been read and must be dropped.
  for (const std::string& broken : {open, open + close + "]", open + "1," + close, open + close.substr(1) + "}"}) {
    JsonDocument document;
    EXPECT_FALSE(document.Parse(broken));
    EXPECT_EQ(document.GetText(""), "[object Object]");
  }
}

TEST(JsonRobustness, HugeStrings) {
  const std::string ascii(1 << 20, 'x');
  std::string chinese;
  // Two bytes each in GBK, so 2^19 characters make 2^20 bytes, as many as the ASCII string has.
  for (int i = 0; i < (1 << 19); ++i) chinese += "中";
  JsonDocument document;
  ASSERT_TRUE(document.Parse("{\"a\":\"" + ascii + "\",\"b\":\"" + chinese + "\"}"));
  EXPECT_EQ(document.GetText("a"), ascii);
  EXPECT_EQ(document.GetText("b"), chinese);
  // The string runs to the end of the text without a closing mark, so a long scan must still end
  // in a refusal.
  EXPECT_FALSE(document.Parse("{\"a\":\"" + ascii));
}

TEST(JsonRobustness, BrokenGbkInsideStrings) {
  // A lead byte before the closing quotation mark must not swallow it.
  JsonDocument document;
  // 0x81 starts a two-byte character, but a quotation mark (0x22) is below the GBK trail bytes,
  // which begin at 0x40. The lead byte is therefore broken on its own and the string ends where it
  // should.
  ASSERT_TRUE(document.Parse("{\"a\":\"\x81\",\"b\":\"\xFF\",\"c\":\"x\x81\"}"));
  EXPECT_EQ(document.GetText("a"), "?");
  // Asks only for some text, without fixing what the byte 0xFF turns into.
  EXPECT_FALSE(document.GetText("b").empty());
  EXPECT_EQ(document.GetText("c"), "x?");
  // A backslash as a trail byte is part of its character, not an escape.
  ASSERT_TRUE(document.Parse("{\"k\":\"\x81\x5C\"}"));
  EXPECT_EQ(document.GetText("k"), "\x81\x5C");
  // Garbage anywhere else fails cleanly.
  for (const char* text : {"\x81", "{\"\x81", "[\x80\x81\xFE]", "{\"a\":\"\x81\x22"}) {
    SCOPED_TRACE(text);
    // In the last text the mark after 0x81 closes the string, but the object stays open.
    EXPECT_FALSE(document.Parse(text));
    EXPECT_EQ(document.GetText("a"), "");
  }
}

TEST(JsonConcurrency, ReadsOfOneDocumentFromManyThreads) {
  std::string text = "{";
  for (int i = 0; i < 25; ++i) text += (i ? ",\"函数" : "\"函数") + std::to_string(i) + "\":" + std::to_string(i * 1000);
  text += "}";
  const JsonDocument document = Parsed(text);
  std::vector<std::thread> threads;
  // One counter per thread, all there before the threads start, so no thread writes to another's
  // element and the vector doesn't move.
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&document, &wrong, t] {
      for (int round = 0; round < 2000; ++round) {
        // Thread t starts t names further on, so the threads tend to read different members at the
        // same moment.
        const int i = (round + t) % 25;
        if (document.GetInteger("函数" + std::to_string(i)) != i * 1000) ++wrong[static_cast<std::size_t>(t)];
      }
    });
  }
  // The counters may be read only after the joins, which also keep the document alive for as long
  // as the threads use it.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

}  // namespace
