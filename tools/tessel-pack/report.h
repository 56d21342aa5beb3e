// SPDX-License-Identifier: GPL-2.0-only
// tessel-pack's messages on standard error, each "tessel-pack: <message>\n"
// in one write, and the exit statuses they go with.
//
// Locking: none; only the main thread reports.
#pragma once

namespace pack {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Reports a failure.
__attribute__((format(printf, 1, 2))) void complain(const char* format, ...);

// Reports a usage error and where to find the usage; gives the exit status
// of one.
__attribute__((format(printf, 1, 2))) int usageError(const char* format, ...);

// Reports a refusal to start, on sound arguments, and where to find the
// usage; gives the exit status of one.
int refusal(const char* message);

}  // namespace pack
