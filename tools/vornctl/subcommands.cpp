#include "subcommands.h"

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif
#include <vorn/vorn_names.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "acquisition.h"
#include "demo_simulator.h"
#include "device_session.h"
#include "interrupt.h"
#include "output_waveform.h"
#include "progress_line.h"
#include "results.h"
#include "hdf5_sink.h"
#include "library_file.h"
#include "radio_listing.h"
#include "sample_sink.h"
#include "shared_directory.h"
#include "svg_plot.h"
#include "version.h"

namespace vornctl {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Replaces a value that is already set. On Windows an empty value removes the variable, while
// setenv keeps it as an empty string. RunDemo calls this before it opens its session, because the
// library looks at its settings only once.
void SetEnvironment(const char* name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name, value.c_str());
#else
  ::setenv(name, value.c_str(), 1);
#endif
}

int ProcessId() {
#ifdef _WIN32
  return _getpid();
#else
  return static_cast<int>(::getpid());
#endif
}

// Works on the text of the path and the current directory, so the file need not exist yet. From
// /home/u, "out/../demo.csv" becomes "/home/u/demo.csv". If the current directory cannot be found,
// the path comes back as it was given.
std::string Absolute(const std::string& path) {
  std::error_code error;
  const fs::path absolute = fs::absolute(path, error);
  return error ? path : absolute.lexically_normal().string();
}

// A frame holds one sample of each channel, so the total is frames times channels: 1000 frames of
// 2 channels are reported as 2000 samples. The rate at the end is the frame rate and is not
// multiplied.
void PrintSummary(std::FILE* out, const Acquisition& a) {
  std::fprintf(out,
               "acquired %llu samples of %zu channel%s in %.3f s%s: %llu packets (%llu lost), %.1f samples/s per "
               "channel\n",
               static_cast<unsigned long long>(a.frames * a.channels.size()), a.channels.size(),
               a.channels.size() == 1 ? "" : "s", a.seconds(), a.interrupted ? " (interrupted)" : "",
               static_cast<unsigned long long>(a.packets), static_cast<unsigned long long>(a.packetsLost), a.frameRate);
}

PlotInfo PlotInfoOf(const Acquisition& a) {
  const bool several = std::any_of(a.channelDevices.begin(), a.channelDevices.end(),
                                   [&](int d) { return d != a.channelDevices.front(); });
  return PlotInfo{a.title, a.channels, a.resolutions, a.frameRate, several ? a.channelDevices : std::vector<int>{}};
}

// Runs the recording into `sink`; a run that fails before it recorded
// anything leaves no file behind.
Acquisition Record(const std::vector<const DeviceSession*>& sessions, const RecordRequest& request, SampleSink& sink,
                   std::FILE* out) {
  try {
    return Acquire(sessions, request, sink, out);
  } catch (...) {
    // Discard must come before the rethrow, while the sink still exists in the caller. A recording
    // that ends early but keeps its frames does not pass here: it returns normally with its reason
    // in Acquisition::failure.
    sink.Discard();
    throw;
  }
}

// The end of a recording: its summary, the plot, and the exit status.
int ReportRecording(std::FILE* out, const Acquisition& a, const SampleSink& sink, const std::string& plot) {
  PrintSummary(out, a);
  if (!sink.Recorded()) {
    // Nothing to keep: an existing file stays as it was, a new one is not made.
    std::fflush(out);
    std::fprintf(stderr, "vornctl: the run recorded nothing%s%s; %s\n", a.failure.empty() ? "" : ": ",
                 a.failure.c_str(),
                 sink.Replaces() ? (Absolute(sink.Where()) + " is left as it was").c_str()
                                 : ("no file was written at " + Absolute(sink.Where())).c_str());
    return a.interrupted && a.failure.empty() ? kInterruptedExit : 1;
  }
  std::fprintf(out, "wrote %s\n", sink.UsesStandardOutput() ? "standard output" : Absolute(sink.Where()).c_str());
  if (!plot.empty() && a.preview) {
    WriteSvgPlot(plot, PlotInfoOf(a), *a.preview);
    std::fprintf(out, "plot: %s\n", Absolute(plot).c_str());
  }
  if (!a.failure.empty()) {
    std::fflush(out);
    std::fprintf(stderr, "vornctl: the recording ended early: %s\nvornctl: kept the %llu frames written before\n",
                 a.failure.c_str(), static_cast<unsigned long long>(a.frames));
    return 1;
  }
  return a.interrupted ? kInterruptedExit : 0;
}

}  // namespace

// An unknown version is spelled out, while an unknown path is dropped together with its comma.
int RunVersion() {
  std::printf("vornctl %s\n", kVornctlVersion);
  const LibraryFile library = LoadedLibrary();
  std::printf("library %s%s%s\n", library.version.empty() ? "(version unknown)" : library.version.c_str(),
              library.path.empty() ? "" : ", ", library.path.c_str());
  std::printf("HDF5 output: %s\n", HasHdf5() ? "yes" : "no (the Linux build has it)");
  return 0;
}

// Runs a whole recording without hardware: output directory, simulated radio, session, one-channel
// recording, plot, then teardown in reverse. If VORN_BTH_SIM already names a radio, that one is
// used and no simulator is started or stopped here.
int RunDemo(const Options& options) {
  std::FILE* out = stdout;
  const FamilyApi& api = ApiOf(options.family);
  std::error_code error;
  // The error code overload does not throw, so both a failed creation and a path that is something
  // other than a directory end in the one message below.
  fs::create_directories(options.out, error);
  if (error || !fs::is_directory(options.out)) {
    throw std::runtime_error("cannot make the output directory " + options.out);
  }
  const std::string csv = Absolute((fs::path(options.out) / "demo.csv").string());
  const std::string svg = Absolute((fs::path(options.out) / "demo.svg").string());

  // The library reads its settings once, at its first use: the radio and
  // the namespace are set before that.
  std::optional<DemoSimulator> simulator;
  const char* radio = std::getenv("VORN_BTH_SIM");
  // An empty variable counts as unset. The simulator is held outside the recording block so that
  // it outlives the session, and an exception from that block still destroys it afterwards.
  if (radio == nullptr || *radio == '\0') {
    simulator.emplace(options.family);
    SetEnvironment("VORN_BTH_SIM", simulator->radio());
    // A namespace chosen by the user is kept. Otherwise the process id sets demos running side by
    // side apart: process 4242 gets "vornctl-demo-4242-".
    if (std::getenv("VORN_NAMESPACE") == nullptr) {
      // A namespace of its own: the demo's device table meets no other program's.
      SetEnvironment("VORN_NAMESPACE", "vornctl-demo-" + std::to_string(ProcessId()) + "-");
    }
    std::fprintf(out, "started %s (pid %d): one %s device, address %s, in the private radio %s\n",
                 simulator->program().c_str(), static_cast<int>(simulator->pid()), api.name,
                 simulator->address().c_str(), simulator->radio().c_str());
  } else {
    std::fprintf(out, "using the simulated radio %s (VORN_BTH_SIM)\n", radio);
  }

  Acquisition acquisition;
  {
    // The sink and the session live only in this block, so both are gone before the simulator is
    // stopped. The second argument is the volts choice, which RunAcquire takes from its options.
    std::unique_ptr<SampleSink> sink = OpenSink(csv, false);
    DeviceSession session(api, 0, OpenSteps::Explicit, out);
    PrintDevice(out, api, 0, session.Record());
    RecordRequest request;
    request.seconds = options.seconds;
    request.mask = 1u;
    request.plot = true;
    // The address is known only for a simulator started here. With a radio from the environment
    // the entry is an empty string, which keeps one address per session.
    request.addresses = {simulator ? FormatAddress(simulator->address()) : ""};
    acquisition = Record({&session}, request, *sink, out);
    PrintSummary(out, acquisition);
    if (acquisition.preview) WriteSvgPlot(svg, PlotInfoOf(acquisition), *acquisition.preview);
    session.Close();
    std::fprintf(out, "closed device 0\n");
    // Thrown only after the summary, the plot and the close, so the frames that were kept are
    // still reported. RunAcquire answers the same case with status 1 through ReportRecording
    // instead.
    if (!acquisition.failure.empty()) throw std::runtime_error("the recording ended early: " + acquisition.failure);
  }
  if (simulator) {
    simulator->Stop();
    std::fprintf(out, "stopped vorn-devsim and removed its radio\n");
  }
  std::fprintf(out, "CSV:  %s\nplot: %s\n", csv.c_str(), svg.c_str());
  return acquisition.interrupted ? kInterruptedExit : 0;
}

namespace {

// Every column is text, so that a value the radio cannot tell is shown as "-" and the heading can
// be a row like the others.
struct DiscoverRow {
  std::string number, address, cls, name;
};

// Measures the first three columns over the heading and all rows, then pads them to the widest
// entry. The name comes last and is not padded, so a long name shifts nothing. Without rows, the
// heading alone is printed.
void PrintTable(const std::vector<DiscoverRow>& rows) {
  std::vector<DiscoverRow> all = {{"number", "address", "class", "name"}};
  all.insert(all.end(), rows.begin(), rows.end());
  std::size_t widths[3] = {0, 0, 0};
  for (const DiscoverRow& row : all) {
    widths[0] = std::max(widths[0], row.number.size());
    widths[1] = std::max(widths[1], row.address.size());
    widths[2] = std::max(widths[2], row.cls.size());
  }
  for (const DiscoverRow& row : all) {
    std::printf("%-*s  %-*s  %-*s  %s\n", static_cast<int>(widths[0]), row.number.c_str(), static_cast<int>(widths[1]),
                row.address.c_str(), static_cast<int>(widths[2]), row.cls.c_str(), row.name.c_str());
  }
}

// Without a listing of the radio: the k-th device found is in slot k, so
// the slots are opened in turn until the first empty one; the name is the
// device's own text.
int DiscoverByOpening(const FamilyApi& api, std::vector<DiscoverRow>& rows) {
  int failures = 0;
  for (int slot = 0; slot < VORN_SLOT_COUNT; ++slot) {
    // Checked before each slot because an Open may take up to its link timeout, and Ctrl-C should
    // not have to wait for the remaining slots.
    ThrowIfInterrupted();
    const std::uint32_t code = api.Open(slot, kLinkTimeoutMs, kCommandTimeoutMs, 0);
    // ResultNotOpen marks the end of the devices found and is not a failure. Any other bad code
    // belongs to a device that is there: it keeps its row, is counted, and the search goes on with
    // the next slot.
    if (code == ResultNotOpen) break;
    DiscoverRow row{std::to_string(slot), "-", "-", "(not opened)"};
    if (code != ResultOk) {
      std::fprintf(stderr, "vornctl: %s\n", CallFailed("Open", code, api, slot).what());
      ++failures;
    } else {
      DeviceData record{};
      if (api.GetData(slot, kCommandTimeoutMs, &record) == ResultOk) {
        row.name = TextField(record.deviceText, sizeof record.deviceText);
      }
      api.Close(slot, kCommandTimeoutMs);
    }
    rows.push_back(row);
  }
  return failures;
}

}  // namespace

// Discovery has to run before either way of listing. The radio's own listing is preferred since it
// gives address and class without opening anything; only when it is absent are the slots opened
// one by one. A device that failed to open makes the exit status 1, while finding no device is
// still 0.
int RunDiscover(const Options& options) {
  const FamilyApi& api = ApiOf(options.family);
  SwitchFamilyOn(api);
  Discover(api);
  std::printf("discovery of the %s family:\n", api.name);
  std::vector<DiscoverRow> rows;
  int failures = 0;
  if (const auto listed = ListFamilyDevices(api)) {
    for (std::size_t k = 0; k < listed->size(); ++k) {
      char cls[16];
      // Six digits at least, padded with zeros: a class of 0x1F00 prints as 0x001F00. Even a full
      // 32-bit value takes ten characters and fits the buffer.
      std::snprintf(cls, sizeof cls, "0x%06X", static_cast<unsigned>((*listed)[k].classOfDevice));
      rows.push_back({std::to_string(k), FormatAddress((*listed)[k].address), cls, (*listed)[k].name});
    }
  } else {
    failures = DiscoverByOpening(api, rows);
  }
  PrintTable(rows);
  std::printf("%zu device%s\n", rows.size(), rows.size() == 1 ? "" : "s");
  return failures == 0 ? 0 : 1;
}

int RunStatus(const Options& options) {
  // A refused shared directory makes every slot read as closed: say so first.
  const SharedDirectoryCheck directory = CheckSharedDirectory();
  if (!directory.problem.empty()) {
    std::fprintf(stderr,
                 "vornctl: the library refuses its shared directory %s: %s.\n"
                 "  Every call answers \"not open\" until this is mended. Way out: %s.\n",
                 directory.path.c_str(), directory.problem.c_str(), directory.wayOut.c_str());
    return 1;
  }
  // Both families are shown unless the user named one. The states are read with GetReady alone, so
  // no session is opened, and the exit status is 0 whatever the states are.
  std::vector<Family> families = {Family::Adc4848, Family::Osc};
  if (options.familyGiven) families = {options.family};
  std::printf("family  slot  state\n");
  for (Family family : families) {
    const FamilyApi& api = ApiOf(family);
    for (int slot = 0; slot < VORN_SLOT_COUNT; ++slot) {
      const std::uint32_t state = api.GetReady(slot);
      const char* name = vorn_state_name(state);
      // A state without a name is shown through ResultText instead. A string it returns lives
      // until the end of this statement, long enough for printf to read it.
      std::printf("%-6s  %4d  %s\n", api.name, slot, name != nullptr ? name : ResultText(state, "GetReady").c_str());
    }
  }
  return 0;
}

// Opens the device only as far as needed, prints its record and closes it again; no setting is
// changed.
int RunInfo(const Options& options) {
  DeviceSession session(ApiOf(options.family), options.number, OpenSteps::AsNeeded);
  PrintDevice(stdout, session.api(), options.number, session.Record());
  session.Close();
  return 0;
}

int RunAcquire(const Options& options) {
  // The output first: a path that cannot be written fails before any device
  // is touched.
  std::unique_ptr<SampleSink> sink = OpenSink(options.out, options.volts);
  std::FILE* out = sink->UsesStandardOutput() ? stderr : stdout;
  if (!sink->WritingTo().empty()) {
    std::fprintf(out, "writing %s: it replaces %s once the run has recorded (until then %s stays as it was)\n",
                 sink->WritingTo().c_str(), sink->Where().c_str(), sink->Where().c_str());
  }
  RecordRequest request;
  request.seconds = options.seconds;
  request.frames = options.frames;
  request.mask = options.channels;
  request.ringSamples = options.ringSamples;
  request.plot = !options.plot.empty();
  request.attach = options.attach;
  request.healSeconds = options.healSeconds;
  // Each device is opened in turn; should one fail, those opened before are
  // closed again as the sessions go.
  std::vector<std::unique_ptr<DeviceSession>> sessions;
  std::vector<const DeviceSession*> devices;
  for (const int number : options.numbers) {
    request.addresses.push_back(SlotAddress(ApiOf(options.family), number));
    sessions.push_back(std::make_unique<DeviceSession>(ApiOf(options.family), number, OpenSteps::AsNeeded));
    devices.push_back(sessions.back().get());
  }
  const Acquisition acquisition = Record(devices, request, *sink, out);
  const int status = ReportRecording(out, acquisition, *sink, options.plot);
  for (auto& session : sessions) session->Close();
  return status;
}

// Plays a waveform by filling the output ring once and letting the device repeat it. Unlike the
// monitor, it answers kInterruptedExit when Ctrl-C ends it.
int RunOutput(const Options& options) {
  // The waveform is read first: a wrong file is a usage error, before any
  // device is touched.
  const std::vector<std::int16_t> waveform = LoadWaveform(options.waveform);
  const std::vector<std::int16_t> ring = RingOf(waveform);
  DeviceSession session(ApiOf(options.family), options.number, OpenSteps::AsNeeded);
  const FamilyApi& api = session.api();
  const int number = options.number;

  DeviceData record = session.Record();
  record.ioSelect = 1;
  record.dacBufferSize = static_cast<std::uint32_t>(ring.size());
  session.Check("BufferSize", api.BufferSize(number, kCommandTimeoutMs, &record));
  // Set again because BufferSize received the record by pointer and may have changed it.
  record.ioSelect = 1;
  session.Check("Buffer", api.Buffer(number, kCommandTimeoutMs, &record));
  auto* view = reinterpret_cast<std::int16_t*>(static_cast<std::uintptr_t>(record.dacBufferView));
  // The size must match exactly, since the copy below writes the whole ring. The ring is filled
  // before the run starts, so that playing begins with the waveform.
  if (view == nullptr || record.dacBufferSize != ring.size())
    throw std::runtime_error("Buffer answered no output ring");
  std::memcpy(view, ring.data(), ring.size() * sizeof ring[0]);
  std::printf("output ring: %zu samples (%zu of the waveform, repeated)\n", ring.size(), waveform.size());
  ThrowIfInterrupted();

  // With input stopped an output run sends twenty packets and holds; with
  // input running it streams. So the input side runs too (its samples are
  // not kept). Output starts first: a start sent while input streams would
  // wait for the stream's end.
  DeviceRun device(session);
  device.Start(1);
  device.Start(0);
  std::printf("started output and input\n");
  const Clock::time_point start = Clock::now();
  bool interrupted = false;
  {
    ProgressLine progress(stdout);
    while (true) {
      record = session.Record();
      const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      char text[128];
      std::snprintf(text, sizeof text, "%6.1f s  output position %u of %u  input packets %llu", elapsed,
                    static_cast<unsigned>(record.dacReadPos), static_cast<unsigned>(record.dacBufferSize),
                    static_cast<unsigned long long>(record.adcPacketCount));
      if (elapsed >= options.seconds || Interrupted()) {
        // Asked again on leaving, so an interrupt that arrives just as the time runs out still
        // counts as one. The block around the loop ends the progress line's life before the
        // closing messages are printed.
        interrupted = Interrupted();
        progress.Finish(text);
        break;
      }
      progress.Update(text);
      SleepMs(20);
    }
  }
  device.Stop();
  record = session.Record();
  record.ioSelect = 1;
  session.Check("RemBuffer", api.RemBuffer(number, kCommandTimeoutMs, &record));
  std::printf("stopped: played %s\n", options.waveform.c_str());
  session.Close();
  return interrupted ? kInterruptedExit : 0;
}

// Writes what was asked for, then always reads the inputs and prints all three values. Each write
// starts from a fresh record and changes one field. The tests ask whether an option was given, so
// a mask of 0 is written too. The enable mask goes first, the output levels second.
int RunDio(const Options& options) {
  DeviceSession session(ApiOf(options.family), options.number, OpenSteps::AsNeeded);
  const FamilyApi& api = session.api();
  const int number = options.number;
  if (options.enable) {
    DeviceData record = session.Record();
    record.digitalOutputEnable = *options.enable;
    session.Check("SetDigOutEnable", api.SetDigOutEnable(number, kCommandTimeoutMs, &record));
  }
  if (options.set) {
    DeviceData record = session.Record();
    record.digitalOutputs = *options.set;
    session.Check("SetDigOutput", api.SetDigOutput(number, kCommandTimeoutMs, &record));
  }
  DeviceData record = session.Record();
  session.Check("GetDigInput", api.GetDigInput(number, kCommandTimeoutMs, &record));
  // Saved now because the record is replaced just below.
  const std::uint32_t inputs = record.digitalInputs;
  // The record holds what the device answered, not what was asked for.
  record = session.Record();
  std::printf("digital inputs   0x%08X\n", static_cast<unsigned>(inputs));
  std::printf("digital outputs  0x%08X\n", static_cast<unsigned>(record.digitalOutputs));
  std::printf("output enable    0x%08X\n", static_cast<unsigned>(record.digitalOutputEnable));
  session.Close();
  return 0;
}

// Sends the bytes padded with zeros to whole blocks, then reads one block of answer and dumps it
// in hex. The data is prepared before the device is opened.
int RunCommand(const Options& options) {
  constexpr std::size_t kBlock = VORN_COMMAND_BLOCK_BYTES;
  // Rounds up: one byte more than a block makes two blocks, exactly one block stays one.
  const std::size_t blocks = (options.bytes.size() + kBlock - 1) / kBlock;
  std::vector<std::uint8_t> data(blocks * kBlock, 0);
  std::memcpy(data.data(), options.bytes.data(), options.bytes.size());
  std::vector<std::uint8_t> answer(kBlock, 0);

  DeviceSession session(ApiOf(options.family), options.number, OpenSteps::AsNeeded);
  const FamilyApi& api = session.api();
  DeviceData record = session.Record();
  record.commandBytes = static_cast<std::uint32_t>(data.size());
  session.Check("SendCommandEx", api.SendCommandEx(options.number, kCommandTimeoutMs, &record, data.data()));
  std::printf("sent %u bytes (%zu block%s)\n", static_cast<unsigned>(record.commandBytes), blocks,
              blocks == 1 ? "" : "s");
  // The field held the length sent; now it must give the room in the answer buffer.
  record.commandBytes = kBlock;
  session.Check("ReceiveCommandEx", api.ReceiveCommandEx(options.number, kCommandTimeoutMs, &record, answer.data()));
  std::printf("answer (%u bytes):\n", static_cast<unsigned>(record.commandBytes));
  // Rows are always 16 bytes, so the block size must be a multiple of 16 for the inner loop to
  // stay inside the answer. The whole block is shown, whatever length was reported.
  for (std::size_t row = 0; row < kBlock; row += 16) {
    std::printf("%04zx ", row);
    for (std::size_t i = row; i < row + 16; ++i) std::printf(" %02x", answer[i]);
    std::printf("\n");
  }
  session.Close();
  return 0;
}

}  // namespace vornctl
