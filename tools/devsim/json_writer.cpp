/*
 * Builds JSON text piece by piece in out_, placing commas by itself: hasItem_ holds one flag per
 * open bracket, telling whether that level already has an item. Callers must pair each Open with a
 * Close.
 */
#include "json_writer.h"

#include <cstdio>

namespace vorn::devsim {

void JsonWriter::Separate() {
  // The value after a key belongs to the same item, so it gets no comma.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!hasItem_.empty()) {
    if (hasItem_.back()) out_ += ',';
    hasItem_.back() = true;
  }
}

void JsonWriter::Open(char bracket) {
  Separate();
  out_ += bracket;
  hasItem_.push_back(false);
}

void JsonWriter::Close(char bracket) {
  out_ += bracket;
  hasItem_.pop_back();
}

void JsonWriter::Key(std::string_view key) {
  String(key);
  out_ += ':';
  afterKey_ = true;
}

void JsonWriter::Number(std::uint64_t value) {
  Separate();
  out_ += std::to_string(value);
}

void JsonWriter::Signed(std::int64_t value) {
  Separate();
  out_ += std::to_string(value);
}

void JsonWriter::Bool(bool value) {
  Separate();
  out_ += value ? "true" : "false";
}

void JsonWriter::Null() {
  Separate();
  out_ += "null";
}

void JsonWriter::String(std::string_view value) {
  Separate();
  out_ += '"';
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out_ += '\\';
      out_ += c;
    } else if (u < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
      out_ += escaped;
    } else {
      out_ += c;
    }
  }
  out_ += '"';
}

}  // namespace vorn::devsim
