// SPDX-License-Identifier: Apache-2.0
// The vexa tool's flash commands: writing a firmware or data image into the first camera's
// flash (fw-upgrade) and reading stored data back into a file (data-read).
#pragma once

#include <string>
#include <vector>

namespace vexa_tool {

// Exit statuses of the flash commands; each names what failed.
constexpr int kFlashExitOk = 0;
constexpr int kFlashExitUsage = 2;
constexpr int kFlashExitNoCamera = 3;
constexpr int kFlashExitOpen = 4;
constexpr int kFlashExitFile = 5;
constexpr int kFlashExitTransfer = 6;
constexpr int kFlashExitNoPermission = 7;  // the camera's node may not be opened

// fw-upgrade FILE --version V [--type T]; words are the arguments after the command name.
int cmd_fw_upgrade(const std::vector<std::string> &words);

// data-read [OUT] [--type T]
int cmd_data_read(const std::vector<std::string> &words);

}  // namespace vexa_tool
