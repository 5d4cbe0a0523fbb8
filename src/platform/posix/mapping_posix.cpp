// Named mappings: the object file's payload, after its header page,
// mapped MAP_SHARED by every view.
//
// As on Windows, a view keeps its mapping alive: the process holds the object
// until its handle is closed and every view of it is unmapped, so a mapping
// closed while a view is still in use is not removed under that view.

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "platform/kernel.h"
#include "platform/posix/named_object_posix.h"

namespace vorn::platform {

struct Mapping {
  posix::NamedObject* object;
  std::size_t bytes;
};

}  // namespace vorn::platform

namespace vorn::platform::posix {
namespace {

ObjectKind MappingKind(std::size_t bytes) { return {ObjectType::Mapping, kMappingLayoutVersion, bytes}; }

// The views of this process, guarded by the object lock, so that UnmapView
// can drop the hold of the mapping the view belongs to.
struct View {
  void* address;
  std::size_t bytes;
  NamedObject* object;
  View* next;
};

View* g_views = nullptr;

int PlacementFlags(Placement placement) {
#if defined(__x86_64__) && defined(MAP_32BIT)
  // The kernel places MAP_32BIT mappings in the low 2 GiB.
  return placement == Placement::Low4GiB ? MAP_32BIT : 0;
#else
  // Elsewhere the OS cannot be asked; a 32-bit process is below 4 GiB anyway.
  static_cast<void>(placement);
  return 0;
#endif
}

void* MapPayload(int fd, std::size_t bytes, Placement placement) {
  void* address =
      mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | PlacementFlags(placement), fd, kPayloadOffset);
  return address == MAP_FAILED ? nullptr : address;
}

// A read of one byte per page maps it: the pages of a shared mapping of a
// file system without write tracking (tmpfs) are mapped writable at once.
void ReadEveryPage(const void* view, std::size_t bytes) {
  const long pageBytes = sysconf(_SC_PAGESIZE);
  const std::size_t step = pageBytes > 0 ? static_cast<std::size_t>(pageBytes) : 4096;
  const auto* bytesOf = static_cast<const volatile std::uint8_t*>(view);
  for (std::size_t offset = 0; offset < bytes; offset += step) static_cast<void>(bytesOf[offset]);
}

View* TakeView(void* address) {
  for (View** link = &g_views; *link != nullptr; link = &(*link)->next) {
    View* view = *link;
    if (view->address == address) {
      *link = view->next;
      return view;
    }
  }
  return nullptr;
}

}  // namespace
}  // namespace vorn::platform::posix

namespace vorn::platform {

Mapping* CreateNamedMapping(const wchar_t* name, std::size_t bytes) {
  if (bytes == 0) {
    return nullptr;
  }
  const posix::ObjectLock lock;
  posix::NamedObject* object =
      posix::OpenNamedObject(name, posix::MappingKind(bytes), posix::OpenMode::CreateOrOpen, nullptr, nullptr);
  if (object == nullptr) {
    return nullptr;
  }
  auto* mapping = new (std::nothrow) Mapping{object, bytes};
  if (mapping == nullptr) {
    posix::DropHold(object);
  }
  return mapping;
}

bool BackMappingPages(Mapping* mapping, std::size_t bytes) {
  if (mapping == nullptr) {
    return false;
  }
  const posix::ObjectLock lock;
  const int fd = posix::MappableDescriptor(mapping->object);
  return fd >= 0 && posix::BackFileRange(fd, posix::kPayloadOffset, bytes < mapping->bytes ? bytes : mapping->bytes);
}

void* MapView(Mapping* mapping, Placement placement, std::size_t bytes) {
  if (mapping == nullptr) {
    return nullptr;
  }
  const std::size_t viewBytes = bytes == 0 || bytes > mapping->bytes ? mapping->bytes : bytes;
  const posix::ObjectLock lock;
  const int fd = posix::MappableDescriptor(mapping->object);
  auto* view = fd < 0 ? nullptr : new (std::nothrow) posix::View{nullptr, viewBytes, mapping->object, nullptr};
  if (view == nullptr) {
    return nullptr;
  }
  view->address = posix::MapPayload(fd, viewBytes, placement);
  if (view->address == nullptr) {
    delete view;
    return nullptr;
  }
  posix::AddHold(mapping->object);
  view->next = posix::g_views;
  posix::g_views = view;
  return view->address;
}

// MADV_POPULATE_WRITE (Linux 5.14) maps the pages writable in one call, and
// answers an error rather than a signal for a page without storage; an older
// kernel refuses the advice, and the pages are read instead (the ring they
// belong to has been backed, so no read can fail).
void PrefaultView(void* view, std::size_t bytes) {
  if (view == nullptr || bytes == 0) {
    return;
  }
#ifndef MADV_POPULATE_WRITE
  constexpr int MADV_POPULATE_WRITE = 23;
#endif
  if (madvise(view, bytes, MADV_POPULATE_WRITE) == 0 || errno != EINVAL) {
    return;
  }
  posix::ReadEveryPage(view, bytes);
}

void UnmapView(void* address) {
  if (address == nullptr) {
    return;
  }
  const posix::ObjectLock lock;
  posix::View* view = posix::TakeView(address);
  if (view == nullptr) {
    return;  // not a view of ours: leave that memory alone
  }
  munmap(address, view->bytes);
  posix::DropHold(view->object);
  delete view;
}

void CloseMapping(Mapping* mapping) {
  if (mapping == nullptr) {
    return;
  }
  const posix::ObjectLock lock;
  posix::DropHold(mapping->object);
  delete mapping;
}

}  // namespace vorn::platform
