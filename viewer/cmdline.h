// SPDX-License-Identifier: Apache-2.0
// The viewer's command line, shared by vexa-viewer and the test host of the viewer.
#pragma once

#include "viewer/viewer_app.h"

namespace vexa_viewer {

inline constexpr int kRun = -1;  ///< parse_cmdline: go on and run the viewer
inline constexpr int kExitOk = 0;
inline constexpr int kExitUsage = 2;

// Reads the options of argv[1..argc-1] into *out. Returns kRun, or the exit status when the
// program is to end now: kExitOk after --help or --version, kExitUsage (with the usage on
// standard error) for a wrong option.
int parse_cmdline(int argc, char **argv, viewer_options *out);

}  // namespace vexa_viewer
