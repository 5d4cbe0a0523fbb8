// The rig's names on the broker. A rig is one stream, VORN_<rig>, holding
// every device's data and description:
//
//   vorn.<rig>.<host>.<device>.data    the blocks (block_message.h)
//   vorn.<rig>.<host>.<device>.meta    the device's description (JSON), at
//                                      each run's start, before its blocks
//   vorn.<rig>.<host>.<device>.status  once a second (JSON), not stored
//   vorn.<rig>.<host>.time             a host's clock, by request and reply
//
// A name is one subject token: letters, digits, '-' and '_' only, so no
// name can reach into another's subjects.
#pragma once

#include <string>

namespace vorn::rig {

// Whether `name` may be a rig, host or device name (1..64 characters of
// [A-Za-z0-9_-]).
bool ValidName(const std::string& name);
// `text` with every other character replaced by '-', cut to 64 characters
// (a host's own name, which may hold dots).
std::string NameFrom(const std::string& text);

std::string StreamName(const std::string& rig);
std::string RigSubjects(const std::string& rig);  // vorn.<rig>.>
std::string DeviceSubject(const std::string& rig, const std::string& host, const std::string& device, const char* kind);
std::string TimeSubject(const std::string& rig, const std::string& host);

// The parts of a device subject; false for any other subject.
struct SubjectParts {
  std::string rig, host, device, kind;
};
bool SplitDeviceSubject(const std::string& subject, SubjectParts& parts);

}  // namespace vorn::rig
