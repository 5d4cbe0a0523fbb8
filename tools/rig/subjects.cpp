/*
 * Builds the rig's stream and subject names by plain joining and takes device subjects apart
 * again. The builders check nothing, so callers pass names that ValidName accepts: a dot in one
 * would add a token, and the subject would no longer split into its parts.
 */
#include "subjects.h"

#include <cctype>
#include <vector>

namespace vorn::rig {

namespace {

constexpr std::size_t kMaxName = 64;

bool NameCharacter(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_'; }

}  // namespace

bool ValidName(const std::string& name) {
  if (name.empty() || name.size() > kMaxName) return false;
  for (char c : name) {
    if (!NameCharacter(c)) return false;
  }
  return true;
}

// Works byte by byte, so "lab.pc 1" becomes "lab-pc-1". Empty text gives "host", so the result
// always passes ValidName.
std::string NameFrom(const std::string& text) {
  std::string name;
  for (char c : text.substr(0, kMaxName)) name.push_back(NameCharacter(c) ? c : '-');
  return name.empty() ? "host" : name;
}

// The rig's name as it is: two rigs whose names differ in case are two
// streams, as they are two sets of subjects.
std::string StreamName(const std::string& rig) { return "VORN_" + rig; }

std::string RigSubjects(const std::string& rig) { return "vorn." + rig + ".>"; }

std::string DeviceSubject(const std::string& rig, const std::string& host, const std::string& device,
                          const char* kind) {
  return "vorn." + rig + "." + host + "." + device + "." + kind;
}

std::string TimeSubject(const std::string& rig, const std::string& host) {
  return "vorn." + rig + "." + host + ".time";
}

bool SplitDeviceSubject(const std::string& subject, SubjectParts& parts) {
  std::vector<std::string> tokens;
  std::size_t at = 0;
  // A sixth token is enough to refuse a subject that is too long; a time subject, with four, is
  // refused as well.
  while (tokens.size() < 6) {
    const std::size_t dot = subject.find('.', at);
    tokens.push_back(subject.substr(at, dot == std::string::npos ? std::string::npos : dot - at));
    if (dot == std::string::npos) break;
    at = dot + 1;
  }
  if (tokens.size() != 5 || tokens[0] != "vorn") return false;
  for (std::size_t i = 1; i < 4; ++i) {
    if (!ValidName(tokens[i])) return false;
  }
  parts = {tokens[1], tokens[2], tokens[3], tokens[4]};
  return true;
}

}  // namespace vorn::rig
