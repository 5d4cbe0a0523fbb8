/*
 * Turns JSON text into a tree of JsonValue nodes by recursive descent and answers lookups in that
 * tree. Parse runs one JsonParser over the text; its methods share a single cursor, at_, which
 * only moves forward, and each fills the node it is handed, coming back through ParseValue for
 * elements and members. A false passes straight up through the levels, and Parse then drops the
 * half-built tree. Lookups need no checks beforehand, since a missing key or index gives a null
 * value.
 */
#include "json_value.h"

#include <cctype>
#include <cstdlib>

namespace devsim_test {

class JsonParser {
 public:
  explicit JsonParser(const std::string& text) : text_(text) {}

  bool ParseAll(JsonValue& out) {
    if (!ParseValue(out, 0)) return false;
    SkipSpace();
    return at_ == text_.size();
  }

 private:
  static constexpr int kMaxDepth = 64;

  void SkipSpace() {
    while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_]))) ++at_;
  }
  bool Eat(char c) {
    SkipSpace();
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  bool Word(const char* word) {
    const std::string w(word);
    if (text_.compare(at_, w.size(), w) != 0) return false;
    at_ += w.size();
    return true;
  }

  // The outermost value has depth 0 and each container passes depth + 1 down, so 65 nested arrays
  // still parse while a value inside the innermost one is refused. The limit bounds the recursion
  // and with it the stack.
  bool ParseValue(JsonValue& v, int depth) {
    if (depth > kMaxDepth) return false;
    SkipSpace();
    if (at_ >= text_.size()) return false;
    const char c = text_[at_];
    if (c == '{') return ParseObject(v, depth);
    if (c == '[') return ParseArray(v, depth);
    if (c == '"') {
      v.type_ = JsonValue::Type::String;
      return ParseString(v.string_);
    }
    if (Word("true")) return v.type_ = JsonValue::Type::Bool, v.bool_ = true, true;
    if (Word("false")) return v.type_ = JsonValue::Type::Bool, v.bool_ = false, true;
    if (Word("null")) return v.type_ = JsonValue::Type::Null, true;
    return ParseNumber(v);
  }

  // Takes whole numbers: 1.5 stops at the dot, which the caller then refuses. Both fields are
  // filled whatever the sign, so -1 reads as -1 through i() and as 18446744073709551615 through
  // u().
  bool ParseNumber(JsonValue& v) {
    const std::size_t start = at_;
    if (at_ < text_.size() && text_[at_] == '-') ++at_;
    while (at_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[at_]))) ++at_;
    if (at_ == start || (text_[start] == '-' && at_ == start + 1)) return false;
    const std::string digits = text_.substr(start, at_ - start);
    v.type_ = JsonValue::Type::Number;
    if (digits[0] == '-') {
      v.signed_ = std::strtoll(digits.c_str(), nullptr, 10);
      v.unsigned_ = static_cast<std::uint64_t>(v.signed_);
    } else {
      v.unsigned_ = std::strtoull(digits.c_str(), nullptr, 10);
      v.signed_ = static_cast<std::int64_t>(v.unsigned_);
    }
    return true;
  }

  bool ParseString(std::string& out) {
    // ParseObject calls this for a key without having looked at the character, so the opening
    // quote is checked here.
    if (text_[at_] != '"') return false;
    ++at_;
    while (at_ < text_.size()) {
      const char c = text_[at_++];
      if (c == '"') return true;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at_ >= text_.size()) return false;
      const char e = text_[at_++];
      if (e == 'u') {
        if (at_ + 4 > text_.size()) return false;
        out += static_cast<char>(std::strtol(text_.substr(at_, 4).c_str(), nullptr, 16));
        at_ += 4;
      } else {
        out += e == 'n' ? '\n' : e == 't' ? '\t' : e;
      }
    }
    return false;
  }

  bool ParseArray(JsonValue& v, int depth) {
    v.type_ = JsonValue::Type::Array;
    ++at_;
    if (Eat(']')) return true;
    // A comma demands another value: [1,] fails when ParseValue meets the bracket.
    do {
      JsonValue item;
      if (!ParseValue(item, depth + 1)) return false;
      v.array_.push_back(std::move(item));
    } while (Eat(','));
    return Eat(']');
  }

  bool ParseObject(JsonValue& v, int depth) {
    v.type_ = JsonValue::Type::Object;
    ++at_;
    if (Eat('}')) return true;
    do {
      SkipSpace();
      std::string key;
      if (at_ >= text_.size() || !ParseString(key) || !Eat(':')) return false;
      JsonValue item;
      if (!ParseValue(item, depth + 1)) return false;
      // A repeated key overwrites the earlier member, so the last one wins.
      v.object_[key] = std::move(item);
    } while (Eat(','));
    return Eat('}');
  }

  const std::string& text_;
  std::size_t at_ = 0;
};

std::optional<JsonValue> JsonValue::Parse(const std::string& text) {
  JsonValue v;
  JsonParser parser(text);
  if (!parser.ParseAll(v)) return std::nullopt;
  return v;
}

const JsonValue& JsonValue::operator[](const std::string& key) const {
  // Static, so the returned reference outlives the call. Its own lookups give null again, which
  // lets a chain of brackets run past a missing step.
  static const JsonValue kNull;
  const auto it = object_.find(key);
  return it == object_.end() ? kNull : it->second;
}

const JsonValue& JsonValue::operator[](std::size_t index) const {
  static const JsonValue kNull;
  return index < array_.size() ? array_[index] : kNull;
}

std::vector<std::uint64_t> JsonValue::numbers() const {
  std::vector<std::uint64_t> out;
  for (const JsonValue& v : array_) out.push_back(v.unsigned_);
  return out;
}

}  // namespace devsim_test
