/*
 * Builds a mapping in the order handle, backing, view, and closes the handle again when a later
 * step fails; sample rings get their pages separately, through a held or a temporary handle.
 */
#include "driver/named_mapping.h"

namespace vorn {

MapStep MapNamedMapping(const wchar_t* name, ObjectKind kind, platform::Mapping*& handle, std::atomic<void*>& view) {
  handle = platform::CreateNamedMapping(name, MappingBytesOf(kind));
  if (handle == nullptr) return MapStep::MappingFailed;
  if (kind == ObjectKind::CommandMapping && !platform::BackMappingPages(handle, kCommandViewBytes)) {
    platform::CloseMapping(handle);
    handle = nullptr;
    return MapStep::MappingFailed;
  }
  view = platform::MapView(handle, platform::Placement::Low4GiB, ViewBytesOf(kind));
  if (view.load() != nullptr) return MapStep::Done;
  // The view is already null here, so clearing the handle leaves both entries empty together.
  platform::CloseMapping(handle);
  handle = nullptr;
  return MapStep::ViewFailed;
}

bool BackSampleRing(const Family& family, int slot, ObjectKind kind, platform::Mapping* handle) {
  if (handle != nullptr) return platform::BackMappingPages(handle, MappingBytesOf(kind));
  // Name and size match those used for the slot's own ring; this handle is closed below whether or
  // not backing succeeds.
  platform::Mapping* opened = platform::CreateNamedMapping(NameOf(family, kind, slot).text, MappingBytesOf(kind));
  const bool backed = opened != nullptr && platform::BackMappingPages(opened, MappingBytesOf(kind));
  platform::CloseMapping(opened);
  return backed;
}

}  // namespace vorn
