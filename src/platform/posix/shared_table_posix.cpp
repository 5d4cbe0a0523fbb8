// The shared table of a family: a named object of type table, which every
// process of the user that attaches maps. The first holder gets a zero-filled
// block and runs the initialiser on it while still alone (directory lock and
// LOCK_EX held), so no other process ever sees it half-initialised; the last
// holder's detach removes it, and the next attach starts afresh.
//
// The initialiser runs under the process's object lock: it must not call
// back into these kernel services.

#include <sys/mman.h>

#include "platform/kernel.h"
#include "platform/posix/named_object_posix.h"

namespace vorn::platform::posix {
namespace {

constexpr int kFamilies = 2;
constexpr const wchar_t* kTableNames[kFamilies] = {L"Vorn4848Table", L"VornOscTable"};

// This process's attachment of one family's table; guarded by the object lock.
struct AttachedTable {
  NamedObject* object = nullptr;
  void* payload = nullptr;
  std::size_t size = 0;
  std::uint32_t layoutVersion = 0;
  int attachments = 0;
};

AttachedTable g_tables[kFamilies];

struct TableStart {
  std::size_t size;
  void (*initialise)(void* table);
  void* payload;  // mapped by InitialiseTable when this process made the table
};

void* MapTable(int fd, std::size_t size) {
  void* payload = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, kPayloadOffset);
  return payload == MAP_FAILED ? nullptr : payload;
}

bool InitialiseTable(int fd, void* context) {
  auto* start = static_cast<TableStart*>(context);
  start->payload = MapTable(fd, start->size);
  if (start->payload != nullptr && start->initialise != nullptr) {
    start->initialise(start->payload);
  }
  return start->payload != nullptr;
}

void* AttachAgain(AttachedTable& table, std::size_t size, std::uint32_t layoutVersion) {
  if (table.size != size || table.layoutVersion != layoutVersion) {
    return nullptr;
  }
  ++table.attachments;
  return table.payload;
}

void* AttachFirst(int family, std::size_t size, std::uint32_t layoutVersion, void (*initialise)(void* table)) {
  TableStart start{size, initialise, nullptr};
  const ObjectKind kind{ObjectType::Table, layoutVersion, size};
  NamedObject* object = OpenNamedObject(kTableNames[family], kind, OpenMode::CreateOrOpen, &InitialiseTable, &start);
  if (object == nullptr) {
    if (start.payload != nullptr) {
      munmap(start.payload, size);  // made and initialised, then refused
    }
    return nullptr;
  }
  void* payload = start.payload != nullptr ? start.payload : MapTable(MappableDescriptor(object), size);
  if (payload == nullptr) {
    DropHold(object);
    return nullptr;
  }
  g_tables[family] = AttachedTable{object, payload, size, layoutVersion, 1};
  return payload;
}

}  // namespace
}  // namespace vorn::platform::posix

namespace vorn::platform {

void* AttachSharedTable(int family, std::size_t size, std::uint32_t layoutVersion, void (*initialise)(void* table)) {
  if (family < 0 || family >= posix::kFamilies || size == 0 || size > kSharedTableCapacity) {
    return nullptr;
  }
  const posix::ObjectLock lock;
  posix::AttachedTable& table = posix::g_tables[family];
  if (table.attachments > 0) {
    return posix::AttachAgain(table, size, layoutVersion);
  }
  return posix::AttachFirst(family, size, layoutVersion, initialise);
}

void DetachSharedTable(int family) {
  if (family < 0 || family >= posix::kFamilies) {
    return;
  }
  const posix::ObjectLock lock;
  posix::AttachedTable& table = posix::g_tables[family];
  if (table.attachments == 0 || --table.attachments > 0) {
    return;
  }
  munmap(table.payload, table.size);
  posix::DropHold(table.object);
  table = posix::AttachedTable{};
}

}  // namespace vorn::platform
