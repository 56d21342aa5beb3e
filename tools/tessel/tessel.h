// SPDX-License-Identifier: GPL-2.0-only
// tessel's whole run, as main calls it: the arguments in, the exit status
// out. The fuzz target calls it in-process once per input.
//
// Locking: none; the run starts and joins every thread it uses.
#pragma once

namespace tessel {

// Runs tessel over the standard descriptors 0, 1 and 2; the exit status.
int runTessel(int argc, char** argv);

}  // namespace tessel
