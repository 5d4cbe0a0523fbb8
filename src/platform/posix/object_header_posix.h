// The header every named object file starts with, and where its parts lie.
//
// Events, mappings and the shared tables live side by side in one directory,
// so a name taken by one kind cannot be opened as another, and a library
// built with another layout refuses an object instead of misreading it. The
// layout is the same for 32-bit and 64-bit processes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn::platform::posix {

// "vorn" in file byte order.
inline constexpr std::uint32_t kObjectMagic = 0x6E726F76u;

// Version of this header and of the locking protocol around it.
inline constexpr std::uint32_t kHeaderVersion = 1;

// The header fills the first page; the payload of a mapping or a table starts
// on the next one, so a view maps nothing but the payload.
inline constexpr std::size_t kHeaderBytes = 4096;
inline constexpr std::size_t kPayloadOffset = kHeaderBytes;

// An event's 32-bit state word lives in its header page, on a cache line of
// its own.
inline constexpr std::size_t kEventWordOffset = 64;

enum class ObjectType : std::uint32_t { Event = 1, Mapping = 2, Table = 3 };

// Layouts of the payloads this backend defines itself; a table's layout
// version is the caller's.
inline constexpr std::uint32_t kEventLayoutVersion = 1;
inline constexpr std::uint32_t kMappingLayoutVersion = 1;

struct ObjectHeader {
  std::uint32_t magic;
  std::uint32_t headerVersion;
  std::uint32_t type;           // ObjectType
  std::uint32_t layoutVersion;  // layout of the payload
  std::uint64_t payloadBytes;   // bytes from kPayloadOffset on
};

static_assert(sizeof(ObjectHeader) == 24);
static_assert(offsetof(ObjectHeader, payloadBytes) == 16);
static_assert(sizeof(ObjectHeader) <= kEventWordOffset);

}  // namespace vorn::platform::posix
