#include "support/JsonDocument.h"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/CodePage.h"

// The tree. Strings and member names are UTF-8; texts become GBK only at the
// edges. Nothing here recurses over the tree: a text of a few hundred thousand
// "[" is a legal document and must not exhaust the stack.
struct JsonDocument::Value {
  enum class Kind : std::uint8_t { Null, Boolean, Integer, Real, String, Array, Object };

  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t integer = 0;
  double real = 0.0;
  std::string text;                // a string's characters
  std::vector<Value> items;        // array elements, or object member values
  std::vector<std::string> names;  // object member names, parallel to items
  // Name to position, only for objects large enough for a scan to cost; built
  // when members are added, so that reads never touch it.
  std::unique_ptr<std::unordered_map<std::string, std::size_t>> index;

  Value() = default;
  explicit Value(Kind k) : kind(k) {}
  Value(Value&&) noexcept = default;
  Value& operator=(Value&& other) noexcept;
  ~Value();

  std::size_t Find(const std::string& name) const;
  void SetMember(std::string name, Value value);

private:
  void AddName(std::string name);
};

namespace {

using Value = JsonDocument::Value;
using Kind = Value::Kind;
using Json = nlohmann::json;

constexpr std::size_t kNotFound = static_cast<std::size_t>(-1);
constexpr std::size_t kIndexedFrom = 8;

}  // namespace

JsonDocument::Value::~Value() {
  bool nested = false;
  for (const Value& item : items) {
    if (!item.items.empty()) {
      nested = true;
      break;
    }
  }
  if (!nested) return;
  // Take the subtree apart through a work list; every value destroyed on the way
  // has already lost its children, so no destructor goes deeper than one level.
  std::vector<Value> work = std::move(items);
  while (!work.empty()) {
    Value last = std::move(work.back());
    work.pop_back();
    for (Value& item : last.items) {
      if (!item.items.empty()) work.push_back(std::move(item));
    }
  }
}

JsonDocument::Value& JsonDocument::Value::operator=(Value&& other) noexcept {
  if (this == &other) return *this;
  // The old content goes through the destructor above. other may live inside it
  // (a child replacing its parent): moving keeps the storage, so it stays valid.
  Value old(std::move(*this));
  kind = other.kind;
  boolean = other.boolean;
  integer = other.integer;
  real = other.real;
  text = std::move(other.text);
  items = std::move(other.items);
  names = std::move(other.names);
  index = std::move(other.index);
  return *this;
}

std::size_t JsonDocument::Value::Find(const std::string& name) const {
  if (index) {
    const auto found = index->find(name);
    return found == index->end() ? kNotFound : found->second;
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return kNotFound;
}

void JsonDocument::Value::AddName(std::string name) {
  if (index) {
    index->emplace(name, names.size());
  } else if (names.size() + 1 >= kIndexedFrom) {
    index = std::make_unique<std::unordered_map<std::string, std::size_t>>();
    for (std::size_t i = 0; i < names.size(); ++i) index->emplace(names[i], i);
    index->emplace(name, names.size());
  }
  names.push_back(std::move(name));
}

// A name given again keeps its first place and takes the new value.
void JsonDocument::Value::SetMember(std::string name, Value value) {
  const std::size_t found = Find(name);
  if (found != kNotFound) {
    items[found] = std::move(value);
    return;
  }
  AddName(std::move(name));
  items.push_back(std::move(value));
}

namespace {

// ---- Parsing ------------------------------------------------------------------

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The code of the \uXXXX escape at text[at], or -1 when there is none.
int EscapedUnit(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  int unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const char c = text[i];
    if (!IsHex(c)) return -1;
    const int digit = IsDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
    unit = unit * 16 + digit;
  }
  return unit;
}

bool IsHighSurrogate(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Whether a run of number characters is one number token of RFC 8259.
bool IsNumberToken(std::string_view run, bool& hasExponent) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t start = i;
    while (i < run.size() && IsDigit(run[i])) ++i;
    return i > start;
  };
  if (i < run.size() && run[i] == '-') ++i;
  if (i < run.size() && run[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < run.size() && run[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  hasExponent = i < run.size() && (run[i] == 'e' || run[i] == 'E');
  if (hasExponent) {
    ++i;
    if (i < run.size() && (run[i] == '+' || run[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == run.size();
}

// Whether the parser's own conversion of the token (strtod, with the locale's
// decimal point) overflows; only such tokens make it give up.
bool Overflows(std::string_view token) {
  std::string copy(token);
  const char point = *std::localeconv()->decimal_point;
  for (char& c : copy) {
    if (c == '.') c = point;
  }
  return std::isinf(std::strtod(copy.c_str(), nullptr));
}

// A number the parser could not hold, by its place among all number tokens.
struct HugeNumber {
  std::size_t ordinal;
  std::string token;
};

// The parser refuses two things RFC 8259 allows: a number beyond the range of a
// double, and a \u escape of a surrogate that is not one half of a pair. Both are
// rewritten in place, keeping the length so that positions stay true: a lone
// surrogate becomes \ufffd, the replacement character, and a huge number becomes
// the finite token 0e0...0, its own token kept aside for the builder, which
// reads its sign.
std::vector<HugeNumber> RewriteWhatTheParserRefuses(std::string& text) {
  std::vector<HugeNumber> huge;
  std::size_t ordinal = 0;
  const std::size_t size = text.size();
  for (std::size_t i = 0; i < size;) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < size && text[i] != '"';) {
        if (text[i] != '\\') {
          ++i;
          continue;
        }
        const int unit = EscapedUnit(text, i);
        if (unit < 0) {
          i += 2;  // any other escape; a broken one fails in the parser
        } else if (IsHighSurrogate(unit) && IsLowSurrogate(EscapedUnit(text, i + 6))) {
          i += 12;
        } else if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
          text.replace(i + 2, 4, "fffd");
          i += 6;
        } else {
          i += 6;
        }
      }
      ++i;
    } else if (c == '-' || IsDigit(c)) {
      const std::size_t start = i;
      while (i < size && (IsDigit(text[i]) || text[i] == '-' || text[i] == '+' || text[i] == '.' ||
                          text[i] == 'e' || text[i] == 'E')) {
        ++i;
      }
      const std::string_view run(text.data() + start, i - start);
      bool hasExponent = false;
      // Without an exponent, only more than 308 digits can overflow.
      if (IsNumberToken(run, hasExponent) && (hasExponent || run.size() > 308) && Overflows(run)) {
        huge.push_back({ordinal, std::string(run)});
        const std::size_t digits = run[0] == '-' ? start + 1 : start;
        text.replace(digits, i - digits, "0e" + std::string(i - digits - 2, '0'));
      }
      ++ordinal;
    } else {
      ++i;
    }
  }
  return huge;
}

// Builds the tree from the parser's events with an explicit stack of the open
// arrays and objects.
class TreeBuilder {
public:
  explicit TreeBuilder(std::vector<HugeNumber> huge) : huge_(std::move(huge)) {}

  bool null() { return Add(Value(Kind::Null)); }

  bool boolean(bool value) {
    Value v(Kind::Boolean);
    v.boolean = value;
    return Add(std::move(v));
  }

  bool number_integer(Json::number_integer_t value) {
    ++numbers_;
    return AddInteger(value);
  }

  bool number_unsigned(Json::number_unsigned_t value) {
    ++numbers_;
    if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return AddInteger(static_cast<std::int64_t>(value));
    }
    // Beyond int64: kept as a double.
    Value v(Kind::Real);
    v.real = static_cast<double>(value);
    return Add(std::move(v));
  }

  bool number_float(Json::number_float_t value, const Json::string_t&) {
    const std::size_t ordinal = numbers_++;
    Value v(Kind::Real);
    if (nextHuge_ < huge_.size() && huge_[nextHuge_].ordinal == ordinal) {
      // Beyond the double range: the nearest double under IEEE 754 rounding is
      // the infinity of its sign, which is also what JavaScript reads. It reads
      // as "Infinity", and GetInteger clamps it like any real beyond int64.
      const bool negative = huge_[nextHuge_++].token[0] == '-';
      v.real = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    } else {
      // A number too small for a double is already the nearest one, a subnormal
      // or a zero of its sign.
      v.real = value;
    }
    return Add(std::move(v));
  }

  bool string(Json::string_t& value) {
    Value v(Kind::String);
    v.text = std::move(value);
    return Add(std::move(v));
  }

  bool binary(Json::binary_t&) { return false; }  // JSON text has none

  bool start_object(std::size_t) {
    open_.emplace_back(Kind::Object);
    keys_.emplace_back();
    return true;
  }

  bool key(Json::string_t& name) {
    keys_.back() = std::move(name);
    return true;
  }

  bool end_object() { return Close(); }

  bool start_array(std::size_t) {
    open_.emplace_back(Kind::Array);
    keys_.emplace_back();
    return true;
  }

  bool end_array() { return Close(); }

  bool parse_error(std::size_t, const std::string&, const Json::exception&) { return false; }

  Value TakeResult() { return std::move(result_); }

private:
  bool AddInteger(std::int64_t value) {
    Value v(Kind::Integer);
    v.integer = value;
    return Add(std::move(v));
  }

  bool Add(Value value) {
    if (open_.empty()) {
      result_ = std::move(value);
      return true;
    }
    Value& parent = open_.back();
    if (parent.kind == Kind::Array) {
      parent.items.push_back(std::move(value));
    } else {
      parent.SetMember(std::move(keys_.back()), std::move(value));
    }
    return true;
  }

  bool Close() {
    Value done = std::move(open_.back());
    open_.pop_back();
    keys_.pop_back();
    return Add(std::move(done));
  }

  std::vector<Value> open_;
  std::vector<std::string> keys_;  // the pending member name of each open object
  Value result_;
  std::vector<HugeNumber> huge_;
  std::size_t nextHuge_ = 0;
  std::size_t numbers_ = 0;  // number tokens seen so far
};

// ---- Paths --------------------------------------------------------------------

struct Step {
  bool isIndex = false;
  std::size_t index = 0;
  std::string name;
};

bool IsEscapable(char c) { return c == '.' || c == '[' || c == ']' || c == '\\'; }

// Indexes stay below half the address space, so that index + 1 never wraps.
bool ParseIndex(std::string_view digits, std::size_t& index) {
  constexpr std::size_t kLargest = std::numeric_limits<std::size_t>::max() / 2;
  if (digits.empty()) return false;
  std::size_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return false;
    const std::size_t digit = static_cast<std::size_t>(c - '0');
    if (value > (kLargest - digit) / 10) return false;
    value = value * 10 + digit;
  }
  index = value;
  return true;
}

// Splits a UTF-8 path into steps; false for an index that is not a decimal number
// or has no closing bracket, which no value answers.
bool SplitPath(std::string_view path, std::vector<Step>& steps) {
  std::string name;
  const auto endName = [&] {
    if (name.empty()) return;
    Step step;
    step.name = std::move(name);
    steps.push_back(std::move(step));
    name.clear();
  };
  for (std::size_t i = 0; i < path.size();) {
    const char c = path[i];
    if (c == '\\' && i + 1 < path.size() && IsEscapable(path[i + 1])) {
      name += path[i + 1];
      i += 2;
    } else if (c == '.') {
      endName();
      ++i;
    } else if (c == '[') {
      endName();
      const std::size_t close = path.find(']', i + 1);
      if (close == std::string_view::npos) return false;
      Step step;
      step.isIndex = true;
      if (!ParseIndex(path.substr(i + 1, close - i - 1), step.index)) return false;
      steps.push_back(std::move(step));
      i = close + 1;
    } else {
      name += c;
      ++i;
    }
  }
  endName();
  return true;
}

const Value* Apply(const Value* at, const Step& step) {
  if (step.isIndex) {
    if (at->kind != Kind::Array || step.index >= at->items.size()) return nullptr;
    return &at->items[step.index];
  }
  if (at->kind != Kind::Object) return nullptr;
  const std::size_t found = at->Find(step.name);
  return found == kNotFound ? nullptr : &at->items[found];
}

const Value* Locate(const Value& top, std::string_view gbkPath) {
  const std::string path = GbkToUtf8(gbkPath);
  if (path.empty()) return &top;
  // The common case, a plain member name, needs no step list.
  if (path.find_first_of(".[\\") == std::string::npos) {
    Step step;
    step.name = path;
    return Apply(&top, step);
  }
  std::vector<Step> steps;
  if (!SplitPath(path, steps)) return nullptr;
  const Value* at = &top;
  for (const Step& step : steps) {
    at = Apply(at, step);
    if (at == nullptr) return nullptr;
  }
  return at;
}

// ---- Reading ------------------------------------------------------------------

// ECMA-262 Number::toString: the shortest digits that read back as the same
// double, placed by the magnitude of the number.
std::string NumberText(double x) {
  if (std::isnan(x)) return "NaN";
  if (x == 0.0) return "0";
  if (std::isinf(x)) return x < 0 ? "-Infinity" : "Infinity";
  std::string text;
  if (x < 0) {
    text += '-';
    x = -x;
  }
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::scientific);
  const std::string_view shortest(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const std::size_t e = shortest.find('e');
  std::string digits;
  for (const char c : shortest.substr(0, e)) {
    if (c != '.') digits += c;
  }
  const int exponent = std::atoi(std::string(shortest.substr(e + 1)).c_str());
  const int k = static_cast<int>(digits.size());
  const int n = exponent + 1;  // the decimal point's place after the first n digits

  if (k <= n && n <= 21) {
    text += digits;
    text.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    text += digits.substr(0, static_cast<std::size_t>(n));
    text += '.';
    text += digits.substr(static_cast<std::size_t>(n));
  } else if (-6 < n && n <= 0) {
    text += "0.";
    text.append(static_cast<std::size_t>(-n), '0');
    text += digits;
  } else {
    text += digits[0];
    if (k > 1) {
      text += '.';
      text += digits.substr(1);
    }
    text += n - 1 < 0 ? "e-" : "e+";
    text += std::to_string(n - 1 < 0 ? 1 - n : n - 1);
  }
  return text;
}

// The text of one value that is not an array, as JavaScript's String() gives it.
void AppendScalarText(const Value& v, std::string& out) {
  switch (v.kind) {
    case Kind::Null:
      break;
    case Kind::Boolean:
      out += v.boolean ? "true" : "false";
      break;
    case Kind::Integer:
      out += NumberText(static_cast<double>(v.integer));
      break;
    case Kind::Real:
      out += NumberText(v.real);
      break;
    case Kind::String:
      out += v.text;
      break;
    case Kind::Object:
      out += "[object Object]";
      break;
    case Kind::Array:
      break;
  }
}

// Elements joined with ",", nested arrays flattened the same way.
std::string ArrayText(const Value& array) {
  struct Frame {
    const Value* array;
    std::size_t next;
  };
  std::string out;
  std::vector<Frame> open{{&array, 0}};
  while (!open.empty()) {
    Frame& frame = open.back();
    if (frame.next == frame.array->items.size()) {
      open.pop_back();
      continue;
    }
    if (frame.next > 0) out += ',';
    const Value& item = frame.array->items[frame.next++];
    if (item.kind == Kind::Array) {
      open.push_back({&item, 0});
    } else {
      AppendScalarText(item, out);
    }
  }
  return out;
}

std::int64_t Truncate(double x) {
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (std::isnan(x)) return 0;
  if (x >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (x < -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

const Value& EmptyObject() {
  static const Value empty(Kind::Object);
  return empty;
}

}  // namespace

JsonDocument::JsonDocument() : root_(std::make_unique<Value>(Kind::Object)) {}
JsonDocument::~JsonDocument() = default;
JsonDocument::JsonDocument(JsonDocument&&) noexcept = default;
JsonDocument& JsonDocument::operator=(JsonDocument&&) noexcept = default;

bool JsonDocument::Parse(std::string_view text) {
  Reset();
  // A text ends at its first NUL, as the host's texts do; the parser would
  // stop there too, but only outside a string.
  text = text.substr(0, text.find('\0'));
  if (text.empty()) return true;
  try {
    std::string utf8 = GbkToUtf8(text);
    std::vector<HugeNumber> huge = RewriteWhatTheParserRefuses(utf8);
    TreeBuilder builder(std::move(huge));
    if (!Json::sax_parse(utf8.data(), utf8.data() + utf8.size(), &builder)) return false;
    *root_ = builder.TakeResult();
    return true;
  } catch (const std::exception&) {
    // Out of memory half-way: what was built is dropped with the builder.
    Reset();
    return false;
  }
}

std::string JsonDocument::GetText(std::string_view path) const {
  const Value* v = Locate(root_ ? *root_ : EmptyObject(), path);
  if (v == nullptr) return {};
  std::string_view text;
  std::string built;
  if (v->kind == Kind::String) {
    text = v->text;
  } else {
    if (v->kind == Kind::Array) {
      built = ArrayText(*v);
    } else {
      AppendScalarText(*v, built);
    }
    text = built;
  }
  // The caller sees a zero-terminated text: it ends at the first NUL.
  return Utf8ToGbk(text.substr(0, text.find('\0')));
}

std::int64_t JsonDocument::GetInteger(std::string_view path) const {
  const Value* v = Locate(root_ ? *root_ : EmptyObject(), path);
  if (v == nullptr) return 0;
  if (v->kind == Kind::Integer) return v->integer;
  if (v->kind == Kind::Real) return Truncate(v->real);
  return 0;
}

std::optional<std::int64_t> JsonDocument::GetExactInteger(std::string_view path) const {
  // Integer tokens beyond int64 are held as reals, so the kind alone decides.
  const Value* v = Locate(root_ ? *root_ : EmptyObject(), path);
  if (v == nullptr || v->kind != Kind::Integer) return std::nullopt;
  return v->integer;
}

void JsonDocument::Reset() {
  if (root_) {
    *root_ = Value(Kind::Object);
  } else {
    root_ = std::make_unique<Value>(Kind::Object);
  }
}

