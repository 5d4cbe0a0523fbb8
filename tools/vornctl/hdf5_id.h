// What vornctl's HDF5 writers share: an identifier closed with its own
// function when it goes, and the check that turns a failed call into an
// error with its words.
#pragma once

#include <hdf5.h>

#include <stdexcept>
#include <string>

namespace vornctl::hdf5 {

class Id {
 public:
  Id() = default;
  Id(hid_t id, herr_t (*close)(hid_t)) : id_(id), close_(close) {}
  ~Id() { Reset(); }
  Id(Id&& other) noexcept : id_(other.id_), close_(other.close_) { other.id_ = H5I_INVALID_HID; }
  Id& operator=(Id&& other) noexcept {
    if (this != &other) {
      Reset();
      id_ = other.id_;
      close_ = other.close_;
      other.id_ = H5I_INVALID_HID;
    }
    return *this;
  }
  hid_t get() const { return id_; }
  bool valid() const { return id_ >= 0; }
  void Reset() {
    if (id_ >= 0 && close_ != nullptr) close_(id_);
    id_ = H5I_INVALID_HID;
  }

 private:
  hid_t id_ = H5I_INVALID_HID;
  herr_t (*close_)(hid_t) = nullptr;
};

// Throws std::runtime_error naming `what` unless `ok`.
inline void Require(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error("writing the HDF5 file failed: " + what);
}

}  // namespace vornctl::hdf5
