// SPDX-License-Identifier: Apache-2.0
// Ctrl-C and SIGTERM for the commands that run until stopped (capture, stream, record,
// play): the first signal asks the command to stop, finish its files and close the camera;
// a second one ends the process at once.
#pragma once

namespace vexa_tool {

// Installs the handlers and forgets an earlier request; call before the command runs.
void install_stop_signals();

// True once SIGINT or SIGTERM arrived. Any thread.
bool stop_requested();

}  // namespace vexa_tool
