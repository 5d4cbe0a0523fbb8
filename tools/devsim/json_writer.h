// A small writer of compact JSON text, enough for the simulator's report.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::devsim {

class JsonWriter {
 public:
  void BeginObject() { Open('{'); }
  void EndObject() { Close('}'); }
  void BeginArray() { Open('['); }
  void EndArray() { Close(']'); }
  void Key(std::string_view key);

  void Number(std::uint64_t value);
  void Signed(std::int64_t value);
  void Bool(bool value);
  void String(std::string_view value);
  void Null();

  // key: value shorthands
  void Field(std::string_view key, std::uint64_t value) { Key(key); Number(value); }
  void FieldBool(std::string_view key, bool value) { Key(key); Bool(value); }
  void Field(std::string_view key, std::string_view value) { Key(key); String(value); }
  void Field(std::string_view key, const char* value) { Key(key); String(value); }

  const std::string& text() const { return out_; }

 private:
  void Open(char bracket);
  void Close(char bracket);
  void Separate();

  std::string out_;
  std::vector<bool> hasItem_;  // per open bracket: whether an item was written
  bool afterKey_ = false;
};

}  // namespace vorn::devsim
