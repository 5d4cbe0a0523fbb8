/* The rig's C face: reading a rig's blocks from its broker, for programs
 * that cannot link C++ (the Python package loads it with ctypes). No
 * function throws, prints or ends the process; a failure is an answer and
 * a message in the caller's buffer or vorn_rig_error. */
#ifndef VORN_RIG_C_H
#define VORN_RIG_C_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VornRigReader VornRigReader;

enum VornRigKind { VornRigData = 1, VornRigMeta = 2 };

/* One message. The pointers stay valid until the next vorn_rig_next or
 * vorn_rig_close on the reader. */
typedef struct VornRigMessage {
  uint32_t kind; /* VornRigKind */
  char host[72];
  char device[72];
  /* VornRigData: the block (tools/rig/block_message.h) */
  uint32_t family;
  uint32_t flags;
  uint64_t address;
  uint64_t run_id;
  uint64_t sequence;
  uint64_t first_sample;
  uint32_t sample_count;
  uint32_t channel_mask;
  int64_t clock_origin_ns;
  double clock_samples_per_second;
  uint32_t lost_count;
  uint32_t arrival_count;
  const int16_t* codes;    /* sample_count codes, or null when the block carries none */
  const uint64_t* lost;    /* lost_count x (first sample, count, cause) */
  const int64_t* arrivals; /* arrival_count x (sample index, host ns) */
  /* VornRigMeta: the device's description, JSON */
  const char* text;
  uint32_t text_bytes;
} VornRigMessage;

/* Connects to the broker at `url` (nats:// or tls://; user and password from
 * VORN_RIG_USER and VORN_RIG_PASSWORD) and reads the rig's stream from its
 * start (`from_start` 1) or from now, of one device ("host.device") or all
 * (null), acknowledging nothing. creds and tls_ca may be null. Answers 0 and
 * *reader, or -1 with the reason in `error`. */
int vorn_rig_open(const char* url, const char* creds, const char* tls_ca, const char* rig, const char* device,
                  int from_start, VornRigReader** reader, char* error, size_t error_size);
/* The next message within timeout_ms: 1 and *message, 0 none came, -1 a
 * failure (vorn_rig_error says which). Messages that are not the rig's data
 * or descriptions (and malformed ones, counted) are passed over. */
int vorn_rig_next(VornRigReader* reader, int timeout_ms, VornRigMessage* message);
/* Messages passed over as malformed so far. */
uint64_t vorn_rig_malformed(const VornRigReader* reader);
const char* vorn_rig_error(const VornRigReader* reader);
void vorn_rig_close(VornRigReader* reader);

#ifdef __cplusplus
}
#endif

#endif /* VORN_RIG_C_H */
