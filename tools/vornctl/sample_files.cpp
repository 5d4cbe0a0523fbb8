/*
 * Writes a finished acquisition, held whole in memory, to a CSV or WAV file in one pass. Single
 * writes go unchecked through stdio's buffer; Finish looks for errors once at the end, so each
 * writer must end with it.
 */
#include "sample_files.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace vornctl {

namespace {

// Serves the paths left by an exception; Finish releases the handle before closing it.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

File OpenForWriting(const std::string& path) {
  File file(std::fopen(path.c_str(), "wb"));
  if (!file) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
  return file;
}

// The error flag is read first, because fclose ends the stream. fclose also writes what is still
// buffered, so a full disk may show only there.
void Finish(File file, const std::string& path) {
  const bool failed = std::ferror(file.get()) != 0;
  if (std::fclose(file.release()) != 0 || failed) throw std::runtime_error("writing " + path + " failed");
}

// Least significant byte first on any host: 0x1234 in 2 bytes gives 34 12.
void PutLittleEndian(std::FILE* f, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) std::fputc(static_cast<int>((value >> (8 * i)) & 0xFF), f);
}

}  // namespace

void WriteCsv(const std::string& path, const Acquisition& a) {
  File file = OpenForWriting(path);
  std::FILE* f = file.get();
  std::fputs("time_s", f);
  for (int channel : a.channels) std::fprintf(f, ",ch%d", channel);
  std::fputc('\n', f);
  const std::size_t width = a.channels.size();
  // Without a measured rate every row gets time 0.
  const double step = a.frameRate > 0 ? 1.0 / a.frameRate : 0.0;
  for (std::size_t row = 0; row < a.frames(); ++row) {
    std::fprintf(f, "%.9f", row * step);
    for (std::size_t c = 0; c < width; ++c) std::fprintf(f, ",%d", a.samples[row * width + c]);
    std::fputc('\n', f);
  }
  Finish(std::move(file), path);
}

void WriteWav(const std::string& path, const Acquisition& a) {
  // The RIFF size is a 32-bit field that also counts the 36 header bytes after it. Testing before
  // the file is opened keeps an existing file from being emptied for nothing.
  const std::uint64_t dataBytes = a.frames() * a.channels.size() * 2;
  if (dataBytes > 0xFFFFFFFFull - 36) throw std::runtime_error("too many samples for a WAV file: " + path);
  const std::uint32_t channels = static_cast<std::uint32_t>(a.channels.size());
  const std::uint32_t rate = static_cast<std::uint32_t>(std::max(1.0, std::round(a.frameRate)));
  File file = OpenForWriting(path);
  std::FILE* f = file.get();
  std::fputs("RIFF", f);
  PutLittleEndian(f, static_cast<std::uint32_t>(36 + dataBytes), 4);
  std::fputs("WAVEfmt ", f);
  PutLittleEndian(f, 16, 4);                 // format chunk size
  PutLittleEndian(f, 1, 2);                  // PCM
  PutLittleEndian(f, channels, 2);
  PutLittleEndian(f, rate, 4);
  PutLittleEndian(f, rate * channels * 2, 4);  // bytes per second
  PutLittleEndian(f, channels * 2, 2);       // bytes per frame
  PutLittleEndian(f, 16, 2);                 // bits per sample
  std::fputs("data", f);
  PutLittleEndian(f, static_cast<std::uint32_t>(dataBytes), 4);
  for (std::size_t i = 0; i < a.frames() * channels; ++i) {
    PutLittleEndian(f, static_cast<std::uint16_t>(a.samples[i]), 2);
  }
  Finish(std::move(file), path);
}

}  // namespace vornctl
