// SPDX-License-Identifier: GPL-2.0-only
// tessel's entry point; the run itself is tessel.cpp's.
//
// Locking: none.
#include "tessel.h"

int main(int argc, char** argv) { return tessel::runTessel(argc, argv); }
