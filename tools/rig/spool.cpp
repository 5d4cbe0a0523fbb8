/*
 * A first-in, first-out queue that fills memory first and then a file. Push appends, Front shows
 * the oldest entry and Pop removes it. Entries in memory are older than those in the file, so
 * Front reads the file only once memory is empty. There is no lock here; the caller has to keep
 * calls apart.
 */
#include "spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace vorn::rig {

namespace {

// Lowest byte first on any host: 0x01020304 is written as 04 03 02 01. GetU32 reads the same
// order.
void PutU32(std::FILE* f, std::uint32_t v) {
  std::uint8_t b[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                       static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
  std::fwrite(b, 1, 4, f);
}

bool GetU32(std::FILE* f, std::uint32_t& v) {
  std::uint8_t b[4];
  if (std::fread(b, 1, 4, f) != 4) return false;
  // The top byte is widened first, as shifting it as an int could reach the sign bit.
  v = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
  return true;
}

bool GetText(std::FILE* f, std::uint32_t size, std::string& text) {
  text.resize(size);
  return size == 0 || std::fread(text.data(), 1, size, f) == size;
}

}  // namespace

Spool::Spool(std::size_t memoryBytes, std::size_t fileBytes, const std::string& directory)
    : memoryLimit_(memoryBytes), fileLimit_(directory.empty() ? 0 : fileBytes), directory_(directory) {}

Spool::~Spool() {
  if (file_ != nullptr) std::fclose(file_);
}

bool Spool::OpenFile() {
  if (file_ != nullptr) return true;
  // A failed open is remembered, so later pushes are refused without trying again.
  if (fileFailed_ || fileLimit_ == 0) return false;
  // An unnamed file of this user's in the directory: gone when closed.
  const int fd = ::open(directory_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0 || (file_ = ::fdopen(fd, "w+b")) == nullptr) {
    if (fd >= 0) ::close(fd);
    fileFailed_ = true;
    return false;
  }
  return true;
}

bool Spool::Push(SpoolEntry entry) {
  const std::size_t size = entry.bytes();
  if (fileEntries_ == 0 && memoryUsed_ + size <= memoryLimit_) {
    memoryUsed_ += size;
    memory_.push_back(std::move(entry));
    return true;
  }
  // Once the file holds some, later entries follow them there: the order
  // stays that of the pushes.
  if (writeAt_ + size > fileLimit_ || !OpenFile()) return false;
  return WriteToFile(entry);
}

bool Spool::WriteToFile(const SpoolEntry& entry) {
  // Reads and writes share one file position, so each starts with a seek.
  if (std::fseek(file_, static_cast<long>(writeAt_), SEEK_SET) != 0) return false;
  PutU32(file_, static_cast<std::uint32_t>(entry.subject.size()));
  PutU32(file_, static_cast<std::uint32_t>(entry.messageId.size()));
  PutU32(file_, static_cast<std::uint32_t>(entry.payload.size()));
  std::fwrite(entry.subject.data(), 1, entry.subject.size(), file_);
  std::fwrite(entry.messageId.data(), 1, entry.messageId.size(), file_);
  std::fwrite(entry.payload.data(), 1, entry.payload.size(), file_);
  // The error flag stays set after a failed write, so one check covers them all. writeAt_ has not
  // moved, and the next entry overwrites the partial one.
  if (std::fflush(file_) != 0 || std::ferror(file_)) {
    std::clearerr(file_);
    return false;
  }
  // The 12 is the three 4-byte lengths: a subject of 20, an id of 10 and a payload of 100 take 142
  // bytes.
  writeAt_ += 12 + entry.subject.size() + entry.messageId.size() + entry.payload.size();
  ++fileEntries_;
  return true;
}

bool Spool::ReadFromFile(SpoolEntry& entry) {
  std::uint32_t subject = 0, id = 0, payload = 0;
  if (std::fseek(file_, static_cast<long>(readAt_), SEEK_SET) != 0 || !GetU32(file_, subject) || !GetU32(file_, id) ||
      !GetU32(file_, payload) || !GetText(file_, subject, entry.subject) || !GetText(file_, id, entry.messageId)) {
    return false;
  }
  entry.payload.resize(payload);
  if (payload != 0 && std::fread(entry.payload.data(), 1, payload, file_) != payload) return false;
  readAt_ += 12 + subject + id + payload;
  return true;
}

const SpoolEntry* Spool::Front() {
  if (memory_.empty() && fileEntries_ > 0) {
    SpoolEntry entry;
    if (!ReadFromFile(entry)) {
      // An unreadable file loses what it held, counted.
      unreadable_ += fileEntries_;
      fileEntries_ = 0;
      readAt_ = writeAt_ = 0;
      return nullptr;
    }
    --fileEntries_;
    // With the last entry read, both places return to the start and the file's space is used
    // again.
    if (fileEntries_ == 0) readAt_ = writeAt_ = 0;
    memoryUsed_ += entry.bytes();
    memory_.push_back(std::move(entry));
  }
  return memory_.empty() ? nullptr : &memory_.front();
}

// Removes from memory only, so an entry still in the file has to be brought in by Front first.
void Spool::Pop() {
  if (memory_.empty()) return;
  memoryUsed_ -= memory_.front().bytes();
  memory_.pop_front();
}

}  // namespace vorn::rig
