// What the simulated radio needs from the OS besides its streams
// (os_streams.h), one small file per OS (radio_host_posix.cpp,
// radio_host_win32.cpp): the VORN_BTH_SIM setting (its rule, the same on every
// OS, is radio_setting.h's) and the radio directory.
#pragma once

namespace vorn::platform::sim {

// ---- the radio directory --------------------------------------------------------

// VORN_BTH_SIM is set and not empty. Read once, with the directory it names.
bool SimulationSelected();

// The radio exists while its directory does.
bool RadioDirectoryExists();

// Calls `visit` with the name of each entry of the radio directory whose name
// is plain ASCII, in no particular order. False when the directory cannot be
// read.
using EntryVisitor = void (*)(void* context, const char* name);
bool ListRadioDirectory(EntryVisitor visit, void* context);

// Reads the entry `name` of the radio directory when it is a regular file
// (not a link, directory, device or pipe) of at most `capacity` bytes: the
// byte count, or -1.
int ReadRadioFile(const char* name, char* buffer, int capacity);

}  // namespace vorn::platform::sim
