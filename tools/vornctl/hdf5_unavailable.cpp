// The HDF5 output of a vornctl built without libhdf5 (the Windows build).
#include "command_line.h"
#include "hdf5_sink.h"

namespace vornctl {

std::unique_ptr<SampleSink> OpenHdf5Sink(const std::string& path) {
  throw UsageError("cannot write " + path +
                   ": HDF5 output is available in the Linux build of vornctl only (there is no libhdf5 for "
                   "this platform's build); record to .csv or .wav instead");
}

bool HasHdf5() { return false; }

}  // namespace vornctl
