/*
 * Gets the handle first and the view second; after a failure handle is null, so the caller has
 * nothing to close.
 */
#include "driver/named_mapping.h"

namespace vorn {

MapStep MapNamedMapping(const wchar_t* name, ObjectKind kind, platform::Mapping*& handle, std::atomic<void*>& view) {
  handle = platform::CreateNamedMapping(name, MappingBytesOf(kind));
  // view is not written on this path.
  if (handle == nullptr) return MapStep::MappingFailed;
  view = platform::MapView(handle, platform::Placement::Low4GiB);
  if (view.load() != nullptr) return MapStep::Done;
  platform::CloseMapping(handle);
  handle = nullptr;
  return MapStep::ViewFailed;
}

}  // namespace vorn
