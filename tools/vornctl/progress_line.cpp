/*
 * Shows progress by rewriting one terminal line or, elsewhere, by printing separate lines. Update
 * drops texts that come too soon, while Finish shows its text regardless. Both draw through Show,
 * which records the width to wipe next time and that a newline is owed; the destructor writes it
 * if Finish did not.
 */
#include "progress_line.h"

#include "terminal.h"

namespace vornctl {

ProgressLine::ProgressLine(std::FILE* out) : out_(out), terminal_(IsTerminal(out)) {}

ProgressLine::~ProgressLine() {
  if (pending_) std::fputc('\n', out_);
  std::fflush(out_);
}

void ProgressLine::Update(const std::string& text) {
  const auto now = std::chrono::steady_clock::now();
  const auto every = terminal_ ? std::chrono::milliseconds(100) : std::chrono::milliseconds(1000);
  // A default time point means nothing was shown yet, so the first text appears at once.
  if (last_ != std::chrono::steady_clock::time_point{} && now - last_ < every) return;
  last_ = now;
  Show(text);
}

void ProgressLine::Finish(const std::string& text) {
  Show(text);
  if (terminal_) std::fputc('\n', out_);
  pending_ = false;
  std::fflush(out_);
}

void ProgressLine::Show(const std::string& text) {
  if (terminal_) {
    // Spaces wipe what a longer earlier text left.
    const std::size_t pad = width_ > text.size() ? width_ - text.size() : 0;
    std::fprintf(out_, "\r%s%*s", text.c_str(), static_cast<int>(pad), "");
    width_ = text.size();
    pending_ = true;
  } else {
    std::fprintf(out_, "%s\n", text.c_str());
  }
  std::fflush(out_);
}

}  // namespace vornctl
