// The pictures the view builds for a page, from a stream the test makes:
// the trigger placed at the pre-trigger share, the strip chart's columns
// and lost spans, and the status-only message.
#include "view_client.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <memory>

namespace vornctl::view {
namespace {

using Json = nlohmann::json;

constexpr double kStep = 10.0 / 32768;

struct Decoded {
  Json header;
  std::vector<float> values;
};

Decoded Decode(const std::optional<std::string>& sent) {
  if (!sent) {
    ADD_FAILURE() << "no message";
    return {};
  }
  const std::string& message = *sent;
  std::uint32_t length = 0;
  for (int i = 0; i < 4; ++i) length |= static_cast<std::uint32_t>(static_cast<unsigned char>(message[i])) << (8 * i);
  Decoded d;
  d.header = Json::parse(message.substr(4, length));
  const std::size_t at = (4 + length + 3) / 4 * 4;
  d.values.resize((message.size() - at) / sizeof(float));
  if (!d.values.empty()) std::memcpy(d.values.data(), message.data() + at, d.values.size() * sizeof(float));
  return d;
}

// A device of one channel streaming a sawtooth (step 7) at 1000 frames per
// second from host time `startNs`, seen in looks of 100 frames every 0.1 s;
// the packets of frames [lostFirst, lostEnd) filled with zeros.
struct Device {
  ViewDevice* device = nullptr;
  std::uint64_t frames = 0;
  double startNs = 0;

  Device(ViewData& data, int number, double startNs = 0) : startNs(startNs) {
    auto d = std::make_unique<ViewDevice>(number, std::to_string(number), std::vector<int>{0},
                                          std::vector<double>{kStep}, 100000);
    device = d.get();
    data.devices.push_back(std::move(d));
  }

  // `value(frame)` gives the codes (the sawtooth unless given).
  template <typename Value>
  void Feed(std::uint64_t count, std::uint64_t lostFirst, std::uint64_t lostEnd, Value value) {
    for (std::uint64_t look = 0; look < count / 100; ++look) {
      std::vector<std::int16_t> samples;
      std::vector<std::uint8_t> filled;
      for (int i = 0; i < 100; ++i, ++frames) {
        const bool lost = frames >= lostFirst && frames < lostEnd;
        samples.push_back(lost ? 0 : value(frames));
        filled.push_back(lost ? 1 : 0);
      }
      for (const FrameSpan& span : FilledSpans(filled, device->store.samples(), 1)) device->timeline.Lost(span);
      device->store.Append(samples.data(), samples.size());
      const double ns = startNs + static_cast<double>(frames) * 1e6;
      device->timeline.Arrived(1000.0 + ns / 1e9, device->store.end());
      device->timeline.SetClock({0, static_cast<double>(frames), ns, 1000.0});
    }
  }
  void Feed(std::uint64_t count, std::uint64_t lostFirst = 0, std::uint64_t lostEnd = 0) {
    Feed(count, lostFirst, lostEnd,
         [](std::uint64_t f) { return static_cast<std::int16_t>(static_cast<std::uint16_t>(f * 7)); });
  }
};

// The view's data with one such device.
struct Stream {
  ViewData data;
  Device first{data, 0};
  ViewDevice* device = first.device;

  Stream() { data.family = "osc"; }
  void Feed(std::uint64_t count, std::uint64_t lostFirst = 0, std::uint64_t lostEnd = 0) {
    first.Feed(count, lostFirst, lostEnd);
  }
};

TEST(ViewClient, TheScopePlacesTheTriggerAtThePreTriggerShare) {
  Stream stream;
  stream.Feed(30000);
  ViewClient client(stream.data);
  client.Configure(R"({"mode":"scope","width":500,"timePerDiv":0.5,"triggerEdge":"falling","triggerLevel":0,
                       "triggerMode":"normal","preTrigger":0.2})");
  const auto message = client.Next(2000.0);
  ASSERT_TRUE(message.has_value());
  const Decoded d = Decode(message);
  ASSERT_EQ(d.header["kind"], "picture");
  EXPECT_EQ(d.header["trigger"], "triggered");
  ASSERT_EQ(d.header["columns"], 500);
  const double rate = d.header["rate"];
  EXPECT_NEAR(rate, 1000.0, 1.0);
  // The last falling wrap with a whole window around it: 4682 + k * 9362.3
  // up to 30000 - 4000 frames after it.
  EXPECT_NEAR(d.header["firstFrame"].get<double>(), 23406 - std::round(0.2 * 5 * rate) - 5, 1.0);
  EXPECT_NEAR(d.header["x0"].get<double>(), -1.005, 0.001);
  // The column at the trigger (column 100) holds the whole fall.
  ASSERT_EQ(d.values.size(), 1000u);
  EXPECT_LT(d.values[100], -9.9);
  EXPECT_GT(d.values[500 + 100], 9.9);
  EXPECT_GT(d.values[99], 9.0);
  // A trigger shown is not shown again; normal mode waits for the next.
  EXPECT_FALSE(client.Next(2000.1).has_value());
  EXPECT_EQ(Decode(client.Next(2000.3)).header["kind"], "status");
  stream.Feed(10000);
  const Decoded next = Decode(client.Next(2000.4));
  EXPECT_EQ(next.header["trigger"], "triggered");
  EXPECT_NEAR(next.header["firstFrame"].get<double>(), 32768 - 1000 - 5, 2.0);
}

TEST(ViewClient, SingleShowsOneTriggerAndStops) {
  Stream stream;
  stream.Feed(30000);
  ViewClient client(stream.data);
  client.Configure(R"({"mode":"scope","width":100,"timePerDiv":0.1,"triggerMode":"single"})");
  EXPECT_EQ(Decode(client.Next(2000.0)).header["trigger"], "triggered");
  EXPECT_FALSE(client.settings().run);
  stream.Feed(20000);
  EXPECT_EQ(Decode(client.Next(2001.0)).header["kind"], "status");
}

TEST(ViewClient, TheStripChartEndsAtTheNewestFrameAndShadesLostSpans) {
  Stream stream;
  stream.Feed(20000, 15000, 15500);
  ViewClient client(stream.data);
  client.Configure(R"({"mode":"strip","width":100,"span":10})");
  const Decoded d = Decode(client.Next(2000.0));
  ASSERT_EQ(d.header["kind"], "picture");
  // 100 frames a column, on a grid from frame 0: the last whole column
  // ends at frame 20000.
  EXPECT_NEAR(d.header["perColumn"].get<double>(), 100.0, 0.5);
  const double first = d.header["firstFrame"];
  EXPECT_NEAR(first, 10000, 100);
  const Json lost = d.header["lost"];
  ASSERT_EQ(lost.size(), 1u);
  const double a = lost[0][0], b = lost[0][1];
  EXPECT_NEAR(a, (15000 - first) / d.header["perColumn"].get<double>(), 1.0);
  EXPECT_NEAR(b - a, 5, 1.0);
  // Nothing new, nothing sent; a new column scrolls.
  EXPECT_FALSE(client.Next(2000.05).has_value());
  stream.Feed(200);
  const Decoded moved = Decode(client.Next(2000.1));
  EXPECT_GT(moved.header["firstFrame"].get<double>(), first);
  // Paused, the window stays where it was asked to end.
  client.Configure(R"({"run":false,"pausedEnd":12000})");
  const Decoded paused = Decode(client.Next(2000.2));
  EXPECT_NEAR(paused.header["firstFrame"].get<double>() + 100 * paused.header["perColumn"].get<double>(), 12000, 100);
}

TEST(ViewClient, ASettingSentRightAfterAPictureGetsAPictureOfItsOwn) {
  Stream stream;
  stream.Feed(20000);
  ViewClient client(stream.data);
  client.Configure(R"({"mode":"strip","width":100,"span":10})");
  ASSERT_EQ(Decode(client.Next(2000.0)).header["kind"], "picture");
  // Paused where the picture stands, within the least time between two
  // pictures: what goes out at once is the status, and the paused picture
  // follows.
  client.Configure(R"({"run":false,"pausedEnd":20000})");
  const auto soon = client.Next(2000.001);
  if (soon) {
    EXPECT_EQ(Decode(soon).header["kind"], "status");
  }
  const Decoded later = Decode(client.Next(2000.05));
  EXPECT_EQ(later.header["kind"], "picture");
  EXPECT_EQ(later.header["running"], false);
}

TEST(ViewClient, SeveralDevicesWithoutAClockAreAlignedAtTheirNewestFrames) {
  // Device 1 started later: it holds 350 frames fewer.
  Stream stream;
  stream.Feed(20000);
  auto second = std::make_unique<ViewDevice>(1, "1", std::vector<int>{0}, std::vector<double>{kStep}, 100000);
  std::vector<std::int16_t> samples(19650, 100);
  second->store.Append(samples.data(), samples.size());
  stream.data.devices.push_back(std::move(second));
  ViewClient client(stream.data);
  client.Configure(R"({"mode":"strip","width":100,"span":10})");
  const Decoded d = Decode(client.Next(2000.0));
  ASSERT_EQ(d.values.size(), 400u);
  // Device 1's lows, columns 0..99 of its channel (values 200..299): its
  // newest columns are drawn where device 0's are.
  for (int k = 96; k < 100; ++k) EXPECT_NEAR(d.values[200 + k], 100 * kStep, 1e-6) << "column " << k;
}

// A step from 0 to 1000 codes at host time 15 s.
std::int16_t StepAt15s(double startNs, std::uint64_t frame) {
  return startNs + static_cast<double>(frame) * 1e6 >= 15e9 ? 1000 : 0;
}

TEST(ViewClient, SeveralDevicesShareTheTimeAxisByTheirStreamsClocks) {
  // Device 0 from host time 0, device 1 from 5 s; device 1's newest frames
  // are a second behind device 0's (its looks lag), so the newest frames
  // do not lie at one time. The step at 15 s lies in one column of both.
  ViewData data;
  Device zero(data, 0), one(data, 1, 5e9);
  zero.Feed(20000, 0, 0, [&](std::uint64_t f) { return StepAt15s(zero.startNs, f); });
  one.Feed(14000, 0, 0, [&](std::uint64_t f) { return StepAt15s(one.startNs, f); });
  for (const char* mode : {"strip", "scope"}) {
    SCOPED_TRACE(mode);
    ViewClient client(data);
    client.Configure(std::string(R"({"width":100,"span":10,"timePerDiv":1,"triggerMode":"auto","mode":")") + mode +
                     "\"}");
    const Decoded d = Decode(client.Next(2000.0));
    ASSERT_EQ(d.header["kind"], "picture");
    ASSERT_EQ(d.values.size(), 400u);
    auto stepColumn = [&](std::size_t device) {
      for (int k = 0; k < 100; ++k) {
        if (d.values[device * 200 + 100 + k] > 500 * kStep) return k;  // the column's high
      }
      return -1;
    };
    EXPECT_GT(stepColumn(0), 0);
    EXPECT_EQ(stepColumn(1), stepColumn(0));
  }
}

TEST(ViewClient, EachDeviceHasItsOwnLostSpans) {
  ViewData data;
  Device zero(data, 0), one(data, 1);
  zero.Feed(20000, 12000, 12500);
  one.Feed(20000, 17000, 17300);
  ViewClient client(data);
  client.Configure(R"({"mode":"strip","width":100,"span":10})");
  const Decoded d = Decode(client.Next(2000.0));
  ASSERT_EQ(d.header["kind"], "picture");
  const double first = d.header["firstFrame"], perColumn = d.header["perColumn"];
  // Each span in the device's own list, at its columns; both in "lost".
  const Json& devices = d.header["devices"];
  ASSERT_EQ(devices[0]["lost"].size(), 1u);
  ASSERT_EQ(devices[1]["lost"].size(), 1u);
  EXPECT_NEAR(devices[0]["lost"][0][0].get<double>(), (12000 - first) / perColumn, 1.0);
  EXPECT_NEAR(devices[0]["lost"][0][1].get<double>(), (12500 - first) / perColumn, 1.0);
  EXPECT_NEAR(devices[1]["lost"][0][0].get<double>(), (17000 - first) / perColumn, 1.0);
  EXPECT_NEAR(devices[1]["lost"][0][1].get<double>(), (17300 - first) / perColumn, 1.0);
  ASSERT_EQ(d.header["lost"].size(), 2u);
  EXPECT_EQ(d.header["lost"][0], devices[0]["lost"][0]);
  EXPECT_EQ(d.header["lost"][1], devices[1]["lost"][0]);
}

TEST(ViewClient, WithoutARateOnlyTheStatusIsSent) {
  Stream stream;
  ViewClient client(stream.data);
  const auto message = client.Next(1.0);
  ASSERT_TRUE(message.has_value());
  const Decoded d = Decode(message);
  EXPECT_EQ(d.header["kind"], "status");
  EXPECT_EQ(d.header["columns"], 0);
  EXPECT_EQ(d.header["devices"][0]["link"], "starting");
}

TEST(ViewClient, WithoutADeviceYetAStatusSaysItWaits) {
  ViewData data;
  data.title = "rig lab";
  ViewClient client(data);
  const Decoded d = Decode(client.Next(1.0));
  EXPECT_EQ(d.header["kind"], "status");
  EXPECT_EQ(d.header["devices"].size(), 0u);
  EXPECT_EQ(d.header["title"], "rig lab");
  EXPECT_NE(d.header["waiting"].get<std::string>().find("waiting"), std::string::npos);
  EXPECT_TRUE(d.values.empty());
  // Again only as often as a status goes out.
  EXPECT_FALSE(client.Next(1.1).has_value());
  EXPECT_TRUE(client.Next(1.3).has_value());
}

TEST(ViewSettings, WrongValuesLeaveTheSettingsAsTheyWere) {
  ViewSettings s;
  EXPECT_FALSE(ApplySettings("not json", s));
  EXPECT_TRUE(ApplySettings(R"({"width":-5,"timePerDiv":"x","preTrigger":2,"triggerMode":"odd","span":0})", s));
  EXPECT_EQ(s.width, 800);
  EXPECT_EQ(s.timePerDivision, 0.01);
  EXPECT_EQ(s.preTrigger, 0.5);
  EXPECT_EQ(s.triggerMode, TriggerMode::Auto);
  EXPECT_EQ(s.span, 10);
}

}  // namespace
}  // namespace vornctl::view
