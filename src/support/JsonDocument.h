#pragma once
// A parsed JSON document, read by paths such as "message",
// "a\.b" or "[0].key". Every text in and out is GBK. Reads never fail: they give
// an empty text or 0 for anything missing, and never change the document, so an
// unchanging document may be read from many threads at once.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class JsonDocument {
public:
  JsonDocument();
  ~JsonDocument();
  JsonDocument(JsonDocument&&) noexcept;
  JsonDocument& operator=(JsonDocument&&) noexcept;
  JsonDocument(const JsonDocument&) = delete;
  JsonDocument& operator=(const JsonDocument&) = delete;

  // Replaces the content. An empty text is accepted as an empty object; a text
  // that is not JSON leaves an empty object and gives false.
  bool Parse(std::string_view text);
  std::string GetText(std::string_view path) const;
  std::int64_t GetInteger(std::string_view path) const;
  // The value of an integer token (no fraction, no exponent) that fits in 64
  // bits; nothing for anything else, where GetInteger would truncate or clamp.
  std::optional<std::int64_t> GetExactInteger(std::string_view path) const;
  void Reset();

  struct Value;

private:
  std::unique_ptr<Value> root_;
};
