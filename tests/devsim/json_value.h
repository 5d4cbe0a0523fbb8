// A small JSON reader for the simulator's report: enough to walk objects
// and arrays and read numbers, strings and booleans.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace devsim_test {

class JsonValue {
 public:
  enum class Type { Null, Bool, Number, String, Array, Object };

  // Parses a whole text; answers nothing when it is not valid JSON.
  static std::optional<JsonValue> Parse(const std::string& text);

  Type type() const { return type_; }
  bool isNull() const { return type_ == Type::Null; }
  // Members and elements; a missing one is a null value.
  const JsonValue& operator[](const std::string& key) const;
  const JsonValue& operator[](std::size_t index) const;
  bool has(const std::string& key) const { return object_.count(key) != 0; }
  std::size_t size() const { return type_ == Type::Array ? array_.size() : object_.size(); }

  std::uint64_t u() const { return unsigned_; }
  std::int64_t i() const { return signed_; }
  bool b() const { return bool_; }
  const std::string& s() const { return string_; }
  // An array of unsigned numbers.
  std::vector<std::uint64_t> numbers() const;

 private:
  friend class JsonParser;
  Type type_ = Type::Null;
  bool bool_ = false;
  std::uint64_t unsigned_ = 0;
  std::int64_t signed_ = 0;
  std::string string_;
  std::vector<JsonValue> array_;
  std::map<std::string, JsonValue> object_;
};

}  // namespace devsim_test
