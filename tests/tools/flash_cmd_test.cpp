// SPDX-License-Identifier: Apache-2.0
// The tool's flash commands against a virtual camera whose node refuses to be opened: the
// command ends with its own exit status and prints the library's advice (the node and how to
// grant access), not a bare "cannot open".
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "flash_cmd.h"
#include "support/camera_fixture.h"
#include "support/temp_dir.h"

namespace {

class FlashCmd : public vexa_test::TestbedTest {
protected:
    vexa_test::TempDir dir_;  // the commands' library log and output files stay in here
};

TEST_F(FlashCmd, RefusedNodeEndsWithNoPermissionAndTheAdvice) {
    vexa_sim::camera_options o = at(1, 3, 5);
    o.refuse_open = true;
    add_camera(o);
    struct command {
        const char *name;
        int (*run)(const std::vector<std::string> &);
        std::vector<std::string> words;
    };
    const command commands[] = {
        {"data-read", vexa_tool::cmd_data_read, {"out.bin"}},
        {"fw-upgrade", vexa_tool::cmd_fw_upgrade, {"image.bin", "--version", "0x0130"}},
    };
    std::ofstream("image.bin") << "firmware image bytes";
    for (const command &c : commands) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStderr();
        const int status = c.run(c.words);
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, vexa_tool::kFlashExitNoPermission);
        EXPECT_NE(said.find("no permission to open /dev/bus/usb/001/005"), std::string::npos)
            << said;
        EXPECT_NE(said.find("60-vexa.rules"), std::string::npos) << said;
        EXPECT_NE(said.find("plugdev"), std::string::npos) << said;
    }
}

}  // namespace
