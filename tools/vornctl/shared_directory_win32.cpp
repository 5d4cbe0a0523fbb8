// On Windows the shared objects are kernel objects of the session and the
// shared tables live in the DLL: there is no directory to refuse.
#include "shared_directory.h"

namespace vornctl {

SharedDirectoryCheck CheckSharedDirectory() { return {}; }

}  // namespace vornctl
