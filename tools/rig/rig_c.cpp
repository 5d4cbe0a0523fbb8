/*
 * Puts C functions around the C++ stream reader, with one handle holding all state of a reader.
 * vorn_rig_open checks the names, connects and hands out the handle; vorn_rig_next fetches
 * messages in batches, keeps them in a queue and gives out one a call, through Describe. What a
 * message points to lives in the handle, so the next call to vorn_rig_next replaces it. Nothing
 * here locks, so calls on one handle must not overlap.
 */
#include "rig_c.h"

#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <new>
#include <string>

#include "block_message.h"
#include "connection.h"
#include "subjects.h"
#include "subscription.h"

// Members are destroyed in reverse order, so the stream reader goes before the connection it was
// made from. `current`, `block`, `lost` and `arrivals` back the pointers in the caller's message
// and have to outlive the call.
struct VornRigReader {
  std::unique_ptr<vorn::rig::Connection> connection;
  std::unique_ptr<vorn::rig::StreamReader> reader;
  std::string rig;
  std::deque<vorn::rig::StreamMessage> waiting;
  vorn::rig::StreamMessage current{nullptr};
  vorn::rig::Block block;
  std::vector<std::uint64_t> lost;
  std::vector<std::int64_t> arrivals;
  std::string error;
  std::uint64_t malformed = 0;
};

namespace {

constexpr int kBatch = 256;

// Cuts text that does not fit and always ends it with a zero: a buffer of 8 takes 7 characters. A
// null or empty buffer is left alone.
void CopyText(char* out, std::size_t size, const std::string& text) {
  if (out == nullptr || size == 0) return;
  const std::size_t n = std::min(size - 1, text.size());
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

// Fills `m` from the reader's current message; false to pass it over.
bool Describe(VornRigReader& r, VornRigMessage& m) {
  vorn::rig::SubjectParts parts;
  if (!vorn::rig::SplitDeviceSubject(r.current.subject(), parts) || parts.rig != r.rig) return false;
  // Zeroes the fields of the other kind, so a description has null codes and a block has null
  // text.
  std::memset(&m, 0, sizeof m);
  CopyText(m.host, sizeof m.host, parts.host);
  CopyText(m.device, sizeof m.device, parts.device);
  if (parts.kind == "meta") {
    m.kind = VornRigMeta;
    // Points into the current message without a copy; text_bytes gives the length, as no
    // terminator is added here.
    m.text = reinterpret_cast<const char*>(r.current.data());
    m.text_bytes = static_cast<std::uint32_t>(r.current.size());
    return true;
  }
  if (parts.kind != "data") return false;
  if (vorn::rig::DecodeBlock(r.current.data(), r.current.size(), r.block) != vorn::rig::DecodeStatus::Ok) {
    ++r.malformed;
    return false;
  }
  const vorn::rig::Block& b = r.block;
  m.kind = VornRigData;
  m.family = static_cast<std::uint32_t>(b.family);
  m.flags = b.flags;
  m.address = b.address;
  m.run_id = b.runId;
  m.sequence = b.sequence;
  m.first_sample = b.firstSample;
  m.sample_count = b.sampleCount;
  m.channel_mask = b.channelMask;
  m.clock_origin_ns = b.clock.originNs;
  m.clock_samples_per_second = b.clock.samplesPerSecond;
  r.lost.clear();
  // Flattens each range to three numbers for C: 50 samples lost from 1000 on become 1000, 50 and
  // the cause.
  for (const auto& l : b.lost) r.lost.insert(r.lost.end(), {l.first, l.count, static_cast<std::uint64_t>(l.cause)});
  r.arrivals.clear();
  for (const auto& a : b.arrivals) r.arrivals.insert(r.arrivals.end(), {static_cast<std::int64_t>(a.sample), a.hostNs});
  m.lost_count = static_cast<std::uint32_t>(b.lost.size());
  m.arrival_count = static_cast<std::uint32_t>(b.arrivals.size());
  m.codes = b.carriesCodes() ? b.codes.data() : nullptr;
  // Taken only after the vectors are filled, since growing could move their storage.
  m.lost = r.lost.data();
  m.arrivals = r.arrivals.data();
  return true;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int vorn_rig_open(const char* url, const char* creds,
                                                                    const char* tls_ca, const char* rig,
                                                                    const char* device, int from_start,
                                                                    VornRigReader** reader, char* error,
                                                                    std::size_t error_size) {
  if (reader == nullptr || url == nullptr || rig == nullptr) {
    CopyText(error, error_size, "a url, a rig and a place for the reader are needed");
    return -1;
  }
  *reader = nullptr;
  try {
    // The name is pasted into the subject filter below, where a dot or a wildcard would change
    // what is matched.
    if (!vorn::rig::ValidName(rig)) throw vorn::rig::RigError("the rig's name takes letters, digits, - and _ only");
    auto r = std::make_unique<VornRigReader>();
    r->rig = rig;
    r->connection = std::make_unique<vorn::rig::Connection>(
        vorn::rig::SettingsFor(url, creds != nullptr ? creds : "", tls_ca != nullptr ? tls_ca : "", "vorn.remote"));
    vorn::rig::ReaderOptions options;
    options.fromNow = from_start == 0;
    options.acknowledged = false;
    if (device != nullptr && *device != '\0') {
      const std::string d = device;
      // Splits at the first dot; a further dot falls into the device part and is refused there.
      // The filter's closing * matches one token, the message's kind.
      const std::size_t dot = d.find('.');
      if (dot == std::string::npos || !vorn::rig::ValidName(d.substr(0, dot)) ||
          !vorn::rig::ValidName(d.substr(dot + 1))) {
        throw vorn::rig::RigError("a device is named HOST.DEVICE, e.g. bench1.4848-0");
      }
      options.filter = "vorn." + r->rig + "." + d + ".*";
    }
    // The handle is given out only after this succeeds. A throw frees what was built and leaves
    // *reader null.
    r->reader = std::make_unique<vorn::rig::StreamReader>(*r->connection, r->rig, options);
    *reader = r.release();
    return 0;
  } catch (const std::exception& e) {
    CopyText(error, error_size, e.what());
    return -1;
  }
}

extern "C" __attribute__((visibility("default"))) int vorn_rig_next(VornRigReader* r, int timeout_ms,
                                                                    VornRigMessage* m) {
  if (r == nullptr || m == nullptr) return -1;
  try {
    // Only the first round may wait; later ones take what is already there. The bound ends a call
    // that meets nothing but messages to pass over, so 0 can also come back while more are queued.
    for (int round = 0; round < 1000; ++round) {
      if (r->waiting.empty()) {
        for (auto& taken : r->reader->Fetch(kBatch, round == 0 ? timeout_ms : 0))
          r->waiting.push_back(std::move(taken));
        if (r->waiting.empty()) return 0;
      }
      r->current = std::move(r->waiting.front());
      r->waiting.pop_front();
      if (Describe(*r, *m)) return 1;
    }
    return 0;
  } catch (const std::exception& e) {
    r->error = e.what();
    return -1;
  } catch (...) {
    r->error = "out of memory";
    return -1;
  }
}

extern "C" __attribute__((visibility("default"))) std::uint64_t vorn_rig_malformed(const VornRigReader* r) {
  return r != nullptr ? r->malformed : 0;
}

// Points into the handle's own string: a later failure changes it and vorn_rig_close frees it.
extern "C" __attribute__((visibility("default"))) const char* vorn_rig_error(const VornRigReader* r) {
  return r != nullptr ? r->error.c_str() : "";
}

extern "C" __attribute__((visibility("default"))) void vorn_rig_close(VornRigReader* r) { delete r; }
