// vornctl's place in a device's acquisition journal (VornJournalRead_*):
// from the moment it begins on, every entry the receive thread writes, in
// order. A reader that fell a whole journal behind has lost entries, so
// samples it can no longer place: an error, like the ring's overrun.
#pragma once

#include <vorn/vorn.h>

#include <vector>

#include "family_api.h"

namespace vornctl {

class JournalCursor {
 public:
  JournalCursor(const FamilyApi& api, int number);

  // From now on: the entries written after this call. Throws CallFailed.
  void BeginNow();
  // Every entry the journal still holds; the cursor then stands after them.
  // Throws CallFailed.
  std::vector<VornJournalEntry> Held();
  // The entries written since the last read. Throws CallFailed, or
  // std::runtime_error when the journal no longer held some of them.
  const std::vector<VornJournalEntry>& ReadNew();

 private:
  std::uint32_t Read(std::uint32_t capacity);

  const FamilyApi& api_;
  int number_;
  VornJournalCursor cursor_{};
  std::vector<VornJournalEntry> chunk_;
  std::vector<VornJournalEntry> fresh_;
};

}  // namespace vornctl
