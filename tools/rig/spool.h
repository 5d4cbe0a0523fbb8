// The publisher's spool: the messages not yet acknowledged by the broker,
// in the order they were made. It holds up to a memory budget, then goes on
// in a file (opened unlinked in a private directory, so nothing is left
// behind however the process ends) up to a file budget; past both, Push
// refuses and the caller records the loss. First in, first out across both.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

namespace vorn::rig {

struct SpoolEntry {
  std::string subject;
  std::string messageId;
  std::vector<std::uint8_t> payload;

  std::size_t bytes() const { return subject.size() + messageId.size() + payload.size() + 16; }
};

class Spool {
 public:
  // `directory` for the file part ("" or fileBytes 0: memory only).
  Spool(std::size_t memoryBytes, std::size_t fileBytes, const std::string& directory);
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // False, keeping nothing, when neither budget has room for it.
  bool Push(SpoolEntry entry);
  // The oldest entry, or null when empty; stays valid until Pop or Push.
  const SpoolEntry* Front();
  void Pop();
  // Entries taken out (Front, Pop) that their taker still holds, such as
  // publishes waiting for their answer, count in the memory budget until
  // given back.
  void Lend(std::size_t bytes) { memoryUsed_ += bytes; }
  void GiveBack(std::size_t bytes) { memoryUsed_ -= std::min(bytes, memoryUsed_); }

  bool empty() const { return memory_.empty() && fileEntries_ == 0; }
  std::size_t entries() const { return memory_.size() + fileEntries_; }
  std::size_t memoryBytes() const { return memoryUsed_; }
  std::size_t fileBytes() const { return static_cast<std::size_t>(writeAt_ - readAt_); }
  // Entries the file part could not give back (a failing disk): lost.
  std::size_t unreadable() const { return unreadable_; }

 private:
  bool OpenFile();
  bool WriteToFile(const SpoolEntry& entry);
  bool ReadFromFile(SpoolEntry& entry);

  std::size_t memoryLimit_;
  std::size_t fileLimit_;
  std::string directory_;
  std::deque<SpoolEntry> memory_;
  std::size_t memoryUsed_ = 0;
  std::FILE* file_ = nullptr;
  bool fileFailed_ = false;
  std::uint64_t readAt_ = 0, writeAt_ = 0;
  std::size_t fileEntries_ = 0;
  std::size_t unreadable_ = 0;
};

}  // namespace vorn::rig
