#include "hdf5_sink.h"

#include <hdf5.h>

#include <stdexcept>
#include <vector>

namespace vornctl {

namespace {

constexpr hsize_t kChunkFrames = 8192;

// An HDF5 identifier closed with its own function when it goes.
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

void Require(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error("writing the HDF5 file failed: " + what);
}

class Hdf5Sink : public SampleSink {
 public:
  explicit Hdf5Sink(const std::string& path) : path_(path) {
    // The library's own error printing would go to standard error for
    // failures vornctl reports itself.
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    file_ = Id(H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT), H5Fclose);
    if (!file_.valid()) throw std::runtime_error("cannot write " + path + ": the HDF5 file cannot be created there");
  }
  ~Hdf5Sink() override {
    codes_.Reset();
    lost_.Reset();
    file_.Reset();
  }

  void Begin(const RecordingInfo& info) override {
    width_ = info.channels.size();
    codes_ = MakeDataset("codes", H5T_STD_I16LE, 2);
    lost_ = MakeDataset("lost", H5T_STD_U8LE, 1);
    StringAttribute("device_text", info.deviceText);
    StringAttribute("address", info.address);
    StringAttribute("family", info.family);
    if (info.severalDevices()) {
      // Several devices side by side: which device each column is from.
      NumberAttribute("device_numbers", H5T_NATIVE_INT, info.devices.data(), info.devices.size());
      NumberAttribute("channel_devices", H5T_NATIVE_INT, info.channelDevices.data(), info.channelDevices.size());
    } else {
      const long long number = info.number;
      NumberAttribute("device_number", H5T_NATIVE_LLONG, &number, 1, true);
    }
    std::vector<int> channels(info.channels.begin(), info.channels.end());
    NumberAttribute("channels", H5T_NATIVE_INT, channels.data(), channels.size());
    NumberAttribute("volts_per_step", H5T_NATIVE_DOUBLE, info.voltsPerStep.data(), info.voltsPerStep.size());
    StringAttribute("start_time", info.startUtc);
    StringAttribute("library_version", info.libraryVersion);
    StringAttribute("driver_version", info.driverVersion);
    StringAttribute("vornctl_version", info.toolVersion);
    SetRate(0, "not measured yet");
    Flush(0);
  }
  void SetRate(double framesPerSecond, const std::string& method) override {
    rate_ = framesPerSecond;
    method_ = method;
  }
  void Append(const std::int16_t* samples, const std::uint8_t* lost, std::size_t frames) override {
    if (frames == 0) return;
    AppendRows(codes_, H5T_NATIVE_INT16, samples, frames, 2);
    AppendRows(lost_, H5T_NATIVE_UINT8, lost, frames, 1);
    frames_ += frames;
  }
  void Flush(std::uint64_t lostPackets) override {
    NumberAttribute("sample_rate", H5T_NATIVE_DOUBLE, &rate_, 1, true);
    // The method changes at most twice in a run (not yet measured, too
    // short to measure after the burst, measured): written when it does.
    if (method_ != writtenMethod_) {
      StringAttribute("sample_rate_method", method_);
      writtenMethod_ = method_;
    }
    const unsigned long long lost = lostPackets;
    NumberAttribute("lost_packets", H5T_NATIVE_ULLONG, &lost, 1, true);
    Require(H5Fflush(file_.get(), H5F_SCOPE_GLOBAL) >= 0, "flush");
  }
  void Finish(std::uint64_t lostPackets) override {
    Flush(lostPackets);
    codes_.Reset();
    lost_.Reset();
    const hid_t file = file_.get();
    Require(H5Fclose(file) >= 0, "close");
    file_ = Id();
  }
  void Discard() override {
    codes_.Reset();
    lost_.Reset();
    file_.Reset();
    std::remove(path_.c_str());
  }
  std::string Where() const override { return path_; }

 private:
  Id MakeDataset(const char* name, hid_t type, int rank) {
    const hsize_t dims[2] = {0, width_};
    const hsize_t max[2] = {H5S_UNLIMITED, width_};
    const hsize_t chunk[2] = {kChunkFrames, width_};
    Id space(H5Screate_simple(rank, dims, max), H5Sclose);
    Id properties(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
    Require(space.valid() && properties.valid() && H5Pset_chunk(properties.get(), rank, chunk) >= 0,
            std::string("dataset ") + name);
    Id set(H5Dcreate2(file_.get(), name, type, space.get(), H5P_DEFAULT, properties.get(), H5P_DEFAULT), H5Dclose);
    Require(set.valid(), std::string("dataset ") + name);
    return set;
  }

  void AppendRows(const Id& set, hid_t memoryType, const void* data, std::size_t frames, int rank) {
    const hsize_t size[2] = {frames_ + frames, width_};
    Require(H5Dset_extent(set.get(), size) >= 0, "extent");
    Id space(H5Dget_space(set.get()), H5Sclose);
    const hsize_t start[2] = {frames_, 0};
    const hsize_t count[2] = {frames, width_};
    Require(space.valid() && H5Sselect_hyperslab(space.get(), H5S_SELECT_SET, start, nullptr, count, nullptr) >= 0,
            "selection");
    Id memory(H5Screate_simple(rank, count, nullptr), H5Sclose);
    Require(memory.valid() && H5Dwrite(set.get(), memoryType, memory.get(), space.get(), H5P_DEFAULT, data) >= 0,
            "samples");
  }

  // Writes an attribute of the root group, made on first use.
  Id Attribute(const char* name, hid_t fileType, hid_t space) {
    if (H5Aexists(file_.get(), name) > 0) return Id(H5Aopen(file_.get(), name, H5P_DEFAULT), H5Aclose);
    return Id(H5Acreate2(file_.get(), name, fileType, space, H5P_DEFAULT, H5P_DEFAULT), H5Aclose);
  }
  // A UTF-8 text of variable length (h5py reads it as str).
  void StringAttribute(const char* name, const std::string& value) {
    Id type(H5Tcopy(H5T_C_S1), H5Tclose);
    Require(type.valid() && H5Tset_size(type.get(), H5T_VARIABLE) >= 0 && H5Tset_cset(type.get(), H5T_CSET_UTF8) >= 0,
            name);
    Id space(H5Screate(H5S_SCALAR), H5Sclose);
    Id attribute = Attribute(name, type.get(), space.get());
    const char* text = value.c_str();
    Require(attribute.valid() && H5Awrite(attribute.get(), type.get(), &text) >= 0, name);
  }
  void NumberAttribute(const char* name, hid_t type, const void* values, std::size_t count, bool scalar = false) {
    const hsize_t dims[1] = {count};
    Id space(scalar ? H5Screate(H5S_SCALAR) : H5Screate_simple(1, dims, nullptr), H5Sclose);
    Id attribute = Attribute(name, type, space.get());
    Require(attribute.valid() && H5Awrite(attribute.get(), type, values) >= 0, name);
  }

  std::string path_;
  Id file_;
  Id codes_;
  Id lost_;
  hsize_t width_ = 1;
  hsize_t frames_ = 0;
  double rate_ = 0;
  std::string method_;
  std::string writtenMethod_;
};

}  // namespace

std::unique_ptr<SampleSink> OpenHdf5Sink(const std::string& path) { return std::make_unique<Hdf5Sink>(path); }

bool HasHdf5() { return true; }

}  // namespace vornctl
