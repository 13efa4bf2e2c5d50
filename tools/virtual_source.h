// SPDX-License-Identifier: Apache-2.0
// The tools' source option --virtual: the tool runs itself again under vexa-sim-run with one
// virtual EPC camera, so that every command can be tried without hardware.
#pragma once

#include <string>

namespace vexa_tool {

// Strips the source option `--virtual` (and `--virtual-*` options it defines) from
// argv; when it was given and the process does not run under vexa-sim-run yet,
// re-executes argv[0] (resolved through /proc/self/exe) under vexa-sim-run with one
// virtual EPC camera on the synthetic scene and does not return; returns false with a
// one-line reason in *error if the runner cannot be found or started. Returns true
// (argv rewritten, argc updated) otherwise.
//   --virtual-flash-dir DIR  where the virtual camera's flash is kept between runs (default
//                            $XDG_STATE_HOME/vexa/virtual-flash, else
//                            ~/.local/state/vexa/virtual-flash); needs --virtual
bool virtual_source_prepare(int &argc, char **argv, std::string *error);

// The path of vexa-sim-run: $VEXA_SIM_RUN_PATH, else next to the running executable
// (build tree: the sim build folder is searched too), else ../libexec/vexa/, else PATH.
// Empty when none is found.
std::string sim_runner_path();

}  // namespace vexa_tool
