// Named objects whose lifetime the kernel counts.
//
// Every handle owns its own open file description of the object's file and
// keeps flock(LOCK_SH) on it, so the kernel counts the holders and a process
// that dies (even by SIGKILL) stops holding. (Memory is mapped from a second,
// unlocked description, so that no mapping outlives a handle's hold.) Under
// the directory lock:
//   - an opener that gets LOCK_EX|LOCK_NB on the file is alone with it: the
//     file is new, or a left-over nobody holds, which it replaces by a fresh
//     one; it initialises that and downgrades to LOCK_SH;
//   - any other opener takes LOCK_SH and checks the header;
//   - a closer that gets LOCK_EX|LOCK_NB is the last holder and removes the
//     file (a failed upgrade drops its shared lock, which is fine: it is
//     closing anyway).
// Because all of this happens under one lock per user, no opener ever sees
// a half-initialised object and no closer removes a file someone just opened.
//
// All functions here run under the process's object lock (ObjectLock), which
// serialises the threads of a process; waits and signals never take it.
#pragma once

#include <cstdint>

#include "platform/posix/object_header_posix.h"

namespace vorn::platform::posix {

// Serialises creating, opening and closing within the process. Not taken by
// waits, signals or accesses through views.
class ObjectLock {
 public:
  ObjectLock();
  ~ObjectLock();
  ObjectLock(const ObjectLock&) = delete;
  ObjectLock& operator=(const ObjectLock&) = delete;
};

// What an opener expects to find in the header.
struct ObjectKind {
  ObjectType type;
  std::uint32_t layoutVersion;
  std::uint64_t payloadBytes;
};

enum class OpenMode { CreateOrOpen, OpenExisting };

// Runs on a new, zero-filled file of the full size whose header is not yet
// written, while the caller is alone with it; false abandons the create.
// `fd` is the object's mappable descriptor.
using Initialiser = bool (*)(int fd, void* context);

struct NamedObject;

// Creates or opens the named object with one hold; null on failure (bad name
// or namespace, refused directory, a header of another kind or layout, no
// room). `initialise` may be null.
NamedObject* OpenNamedObject(const wchar_t* name, const ObjectKind& kind, OpenMode mode, Initialiser initialise,
                             void* context);

// A handle and each view of a mapping are holds; the process stops holding
// the object when the last one is dropped.
void AddHold(NamedObject* object);
void DropHold(NamedObject* object);

// The descriptor to map the object from (it carries no lock, so a mapping
// never keeps the object held), or -1 in a child after fork: the child holds
// nothing it inherited, though what it has mapped stays mapped.
int MappableDescriptor(const NamedObject* object);

// Gives bytes [offset, offset + length) of the file on `fd` storage of their
// own: false when there is no room (tmpfs then gives back what the call
// took).
bool BackFileRange(int fd, std::uint64_t offset, std::uint64_t length);

}  // namespace vorn::platform::posix
