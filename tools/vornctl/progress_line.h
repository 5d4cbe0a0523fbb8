// A live progress line: on a terminal one line refreshed in place (\r), in a
// pipe or a file a plain line now and then, so logs stay readable.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

namespace vornctl {

class ProgressLine {
 public:
  explicit ProgressLine(std::FILE* out);
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // Shows `text` if it is time to (a terminal: every 100 ms; otherwise
  // every second).
  void Update(const std::string& text);
  // Shows `text` as the line's last state and ends the line.
  void Finish(const std::string& text);

 private:
  void Show(const std::string& text);

  std::FILE* out_;
  bool terminal_;
  bool pending_ = false;  // a refreshed line without its newline yet
  std::size_t width_ = 0;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace vornctl
