// What tessel and tessel-pack both ask of the system: the CPUs they may run
// on, and descriptors of their own above the standard three.
//
// Locking: none; nothing here keeps state.
#pragma once

namespace tessel {

// The CPUs of this process's affinity mask (at least 1).
unsigned availableCores();

// Moves fd, a descriptor the program opened, to a close-on-exec one of 3 or
// above when it is not one already, so that a standard stream closed at the
// start never hands its number to it. The descriptor, or -1 (fd is closed;
// errno is that of the failed move). A negative fd is given back as it is.
int aboveStandard(int fd);

}  // namespace tessel
