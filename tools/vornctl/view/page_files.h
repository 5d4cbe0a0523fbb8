// The page's files, built from web/ and embedded in vornctl at build time
// (page_files.cpp is generated): served as they are, nothing fetched at run
// time.
#pragma once

#include <cstddef>
#include <string_view>

namespace vornctl::view {

struct PageFile {
  const char* name;  // "index.html", "app.js", ...
  const char* type;  // its Content-Type
  const unsigned char* data;
  std::size_t size;
};

// The file of `name`, or nullptr.
const PageFile* FindPageFile(std::string_view name);

}  // namespace vornctl::view
