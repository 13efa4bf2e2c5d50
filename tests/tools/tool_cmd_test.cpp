// SPDX-License-Identifier: Apache-2.0
// The tool's camera commands run in-process (tool_main) against virtual EPC cameras: every
// command's main path, the --json outputs, the source options, refused values, the
// permission advice, and an unplug during a stream.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "cli.h"
#include "support/epc_fixture.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

// Runs the command-line tool inside the test process against simulated cameras and checks its exit
// status and the text it printed. A case first adds a camera, then calls tool() one or more times;
// register values, calibration files and recordings left by one call are there for the next. Cases
// that disturb a running command start it on a second thread, watch the simulated firmware's frame
// counter until the stream is under way, and then unplug the camera or raise SIGINT.
struct outcome {
    int status;
    std::string out;
    std::string err;
};

class ToolCmd : public vexa_test::WithEpcCameras<vexa_test::TestbedTest> {
protected:
    // Runs `vexa args...` with the calibration cache in the case's directory.
    static outcome tool(std::vector<std::string> args) {
        // The vector is taken by value, so the program name can be put in front as argv[0].
        args.insert(args.begin(), "vexa");
        std::vector<char *> argv;
        argv.reserve(args.size() + 1);
        // The pointers refer to the strings inside args, so args must not change from here until
        // tool_main returns.
        for (auto &a : args)
            argv.push_back(a.data());
        // The closing null is not counted: argc comes from args.size(), as for a real main.
        argv.push_back(nullptr);
        // GoogleTest allows one capture of each stream at a time for the whole process, so two
        // tool() calls must not overlap. The threaded cases therefore collect their result before
        // they call tool() again.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int status = vexa_tool::tool_main(static_cast<int>(args.size()), argv.data());
        outcome o{status, testing::internal::GetCapturedStdout(),
                  testing::internal::GetCapturedStderr()};
        return o;
    }

    void SetUp() override {
        // The base set-up runs first; the cache variable then replaces any inherited value, so
        // calibration cached outside this case cannot change what a command does.
        vexa_test::TestbedTest::SetUp();
        ::setenv("XDG_CACHE_HOME", dir_.path().c_str(), 1);
    }

    // Also the working directory of the commands: relative names such as "shots" are looked up
    // below this path afterwards.
    vexa_test::TempDir dir_;
};

// On a mismatch the message carries both captured streams, because the status alone does not tell
// why a command failed.
#define EXPECT_STATUS(o, want) EXPECT_EQ((o).status, (want)) << (o).out << (o).err

TEST_F(ToolCmd, ListAndInfoNameTheCameraInTextAndJson) {
    // The place 1-3 in the expected text is bus 1, port 3 of at(1, 3, 5); the 5 is the device
    // address, which shows in the node path instead.
    add_epc_camera({}, vexa_sim::demo_scene(), at(1, 3, 5));
    outcome o = tool({"list"});
    EXPECT_STATUS(o, 0);
    EXPECT_NE(o.out.find("1-3"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("VX-E2-1.5"), std::string::npos) << o.out;
    o = tool({"list", "--json"});
    EXPECT_STATUS(o, 0);
    EXPECT_NE(o.out.find("\"place\":\"1-3\""), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("\"product\":\"VX-E2-1.5\""), std::string::npos) << o.out;

    o = tool({"info", "--camera", "1-3"});
    EXPECT_STATUS(o, 0);
    // The runs of spaces belong to the match, so a change of the column layout fails here too.
    for (const char *line :
         {"product              VX-E2-1.5", "firmware version     0x0120",
          "chip                 part/IC version 0x0635", "frame rate", "integration time",
          "sensor temperature", "lens (320 x 240)", "calibration          calibrated"})
        EXPECT_NE(o.out.find(line), std::string::npos) << line << "\n" << o.out;
    o = tool({"info", "--json"});
    EXPECT_STATUS(o, 0);
    EXPECT_NE(o.out.find("\"firmware_version\":\"0x0120\""), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("\"state\":\"calibrated\""), std::string::npos) << o.out;
}

TEST_F(ToolCmd, SourceOptionsFindTheCameraOrSayWhyNot) {
    add_epc_camera({}, vexa_sim::demo_scene(), at(1, 3, 5));
    outcome o = tool({"info", "--camera", "1-4"});
    EXPECT_STATUS(o, vexa_tool::kExitNoCamera);
    EXPECT_NE(o.err.find("no camera at 1-4 (found: 1-3)"), std::string::npos) << o.err;
    // "one" cannot be read as a place and is a usage error, while 1-4 above is well formed and
    // merely has no camera.
    o = tool({"info", "--camera", "one"});
    EXPECT_STATUS(o, vexa_tool::kExitUsage);
    // Hexadecimal parts are accepted and name the same place, 1-3.
    o = tool({"info", "--camera", "0x1-0x3"});
    EXPECT_STATUS(o, 0);
}

TEST_F(ToolCmd, GetSetRegistersAndReset) {
    add_epc_camera();
    outcome o = tool({"set", "frame-rate", "0x0f"});
    EXPECT_STATUS(o, 0);
    // A parameter can be given by name or by number: 12 is the id of frame-rate, and the 0x0f set
    // before reads back as 15.
    o = tool({"get", "frame-rate", "12", "integration-time", "--json"});
    EXPECT_STATUS(o, 0);
    EXPECT_NE(o.out.find("\"frame-rate\":{\"id\":12,\"type\":\"u32\",\"value\":15}"),
              std::string::npos)
        << o.out;
    o = tool({"get", "product"});
    EXPECT_NE(o.out.find("VX-E2-1.5"), std::string::npos) << o.out;
    // The product can be read, as just shown, but not set.
    EXPECT_STATUS(tool({"set", "product", "1"}), vexa_tool::kExitUsage);
    EXPECT_STATUS(tool({"set", "integration-time", "70000"}), vexa_tool::kExitUsage);
    EXPECT_STATUS(tool({"get", "no-such-name"}), vexa_tool::kExitUsage);

    o = tool({"reg", "read", "1", "0x10", "4", "--json"});
    EXPECT_STATUS(o, 0);
    // Position 0 means that the array opens the output with nothing printed before it; address
    // 0x10 appears as decimal 16.
    EXPECT_EQ(o.out.find("[{\"address\":16,"), 0u) << o.out;
    EXPECT_STATUS(tool({"reg", "write", "1", "0x10", "0x1234"}), 0);
    // The value is read back by a separate command, so it must have reached the camera. The count
    // may be left out, but the address may not, as the refused call below shows.
    o = tool({"reg", "read", "1", "0x10"});
    EXPECT_NE(o.out.find("0x0010: 0x00001234"), std::string::npos) << o.out;
    EXPECT_STATUS(tool({"reg", "read", "1"}), vexa_tool::kExitUsage);
    EXPECT_STATUS(tool({"reset", "sensor"}), 0);
    EXPECT_STATUS(tool({"reset", "nothing"}), vexa_tool::kExitUsage);
}

TEST_F(ToolCmd, CaptureWritesEveryFormat) {
    add_epc_camera();
    outcome o = tool({"capture", "--frames", "2", "--out", "shots", "--format",
                      "depth16,color,amp16,ply,pcd,zq", "--fps", "30", "--min-amp", "20"});
    EXPECT_STATUS(o, 0);
    // Frame numbers start at zero, so two frames end at 000001. The images and clouds are one file
    // per frame, while distance.zq is one file for the run.
    for (const char *f :
         {"frame_000000_depth.png", "frame_000000_color.png", "frame_000000_amp.png",
          "frame_000000.ply", "frame_000001.pcd", "distance.zq"})
        EXPECT_TRUE(std::filesystem::is_regular_file(dir_.path() / "shots" / f)) << f;
    EXPECT_NE(o.out.find("2 frames in"), std::string::npos) << o.out;
    EXPECT_STATUS(tool({"capture", "--format", "tiff"}), vexa_tool::kExitUsage);
    // The range is refused because its lower end lies above its upper end.
    EXPECT_STATUS(tool({"capture", "--range", "4:1"}), vexa_tool::kExitUsage);
    // A frame count and a duration are two ways to end a capture and exclude each other.
    EXPECT_STATUS(tool({"capture", "--frames", "1", "--seconds", "1"}), vexa_tool::kExitUsage);
    // A plain file occupies the name of the output directory, so the directory cannot be made.
    std::ofstream("a_file") << "x";
    EXPECT_STATUS(tool({"capture", "--out", "a_file"}), vexa_tool::kExitFile);
}

TEST_F(ToolCmd, StreamPrintsPlainLinesAndSeesAnUnplug) {
    vexa_sim::virtual_camera &cam = add_epc_camera();
    // Long enough for status lines after a slow first frame (a loaded machine, TSan): a line
    // comes each second once frames flow.
    outcome o = tool({"stream", "--seconds", "6"});
    EXPECT_STATUS(o, 0);
    EXPECT_NE(o.out.find(" fps, frames "), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("temperature "), std::string::npos) << o.out;

    // The unplug comes while the stream runs: frames beyond the one calibration package have
    // gone out. Without the reconnect it ends the stream (tool_virtual_check.py streams
    // through a replug).
    const uint64_t before = cam.firmware().frames_sent();
    // The async policy forces a thread of its own; a deferred call would not start before get(),
    // and the wait below would see no frames.
    auto run = std::async(std::launch::async, [] { return tool({"stream", "--no-reconnect"}); });
    ASSERT_TRUE(vexa_test::wait_until(
        [&] { return cam.firmware().streaming() && cam.firmware().frames_sent() >= before + 5; }));
    cam.unplug();
    o = run.get();
    // Losing the camera in mid-stream ends with the same status as not finding it at the start.
    EXPECT_STATUS(o, vexa_tool::kExitNoCamera);
    EXPECT_NE(o.err.find("was unplugged"), std::string::npos) << o.err;
}

// SIGINT while frames are captured: the command stops, finishes its distance recording (a
// whole number of frames), closes the camera and exits 130.
TEST_F(ToolCmd, InterruptFinishesTheFilesAndExits130) {
    vexa_sim::virtual_camera &cam = add_epc_camera();
    // The counter belongs to the camera and runs on, so progress is measured from its value before
    // the command.
    const uint64_t before = cam.firmware().frames_sent();
    auto run = std::async(std::launch::async, [] {
        // Ten minutes is far beyond the case's run time, so the signal is what ends the capture.
        return tool({"capture", "--seconds", "600", "--format", "zq", "--out", "long"});
    });
    // By default SIGINT ends the process, here the test program itself, so it is sent only once
    // flowing frames show that the capture is running.
    ASSERT_TRUE(vexa_test::wait_until(
        [&] { return cam.firmware().streaming() && cam.firmware().frames_sent() >= before + 5; }));
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
    const outcome o = run.get();
    EXPECT_STATUS(o, vexa_tool::kExitInterrupted);
    EXPECT_NE(o.out.find(", interrupted"), std::string::npos) << o.out;
    EXPECT_FALSE(cam.firmware().streaming());
    const auto size = std::filesystem::file_size(dir_.path() / "long" / "distance.zq");
    // After 20 leading bytes each frame takes 320 * 240 * 4 = 307200 bytes; two whole frames make
    // 614420. A remainder would mean a frame cut short.
    EXPECT_EQ((size - 20) % (320 * 240 * 4), 0u) << size;
    // A file of just the leading 20 bytes would pass the remainder check as well, so at least one
    // frame is required.
    EXPECT_GT(size, 20u);
}

// SIGINT during record leaves a whole recording: play replays it to its end, and it serves
// as the source of the camera commands.
TEST_F(ToolCmd, AnInterruptedRecordingPlaysBack) {
    vexa_sim::virtual_camera &cam = add_epc_camera();
    const uint64_t before = cam.firmware().frames_sent();
    auto run = std::async(std::launch::async, [] {
        return tool({"record", "session.vxr", "--seconds", "600", "--compress"});
    });
    ASSERT_TRUE(vexa_test::wait_until(
        [&] { return cam.firmware().streaming() && cam.firmware().frames_sent() >= before + 8; }));
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
    outcome o = run.get();
    EXPECT_STATUS(o, vexa_tool::kExitInterrupted);
    EXPECT_FALSE(cam.firmware().streaming());

    o = tool({"play", "session.vxr", "--pace", "max"});
    EXPECT_STATUS(o, 0);
    EXPECT_NE(o.out.find("ended by the end of the recording"), std::string::npos) << o.out;
    o = tool({"rec-info", "session.vxr"});
    EXPECT_STATUS(o, 0);
    EXPECT_NE(o.out.find("VX-E2-1.5"), std::string::npos) << o.out;
    // Without --out the files land in the working directory, which is why the next check has no
    // subdirectory.
    o = tool({"capture", "--replay", "session.vxr", "--frames", "2", "--format", "depth16,ply"});
    EXPECT_STATUS(o, 0);
    EXPECT_TRUE(std::filesystem::is_regular_file(dir_.path() / "frame_000001.ply"));
    o = tool({"info", "--replay", "session.vxr", "--json"});
    EXPECT_STATUS(o, 0);
    // The simulated camera is still plugged in, so the source field shows that the recording was
    // used and not the camera.
    EXPECT_NE(o.out.find("\"source\":\"recording session.vxr\""), std::string::npos) << o.out;

    EXPECT_STATUS(tool({"play", "missing.vxr"}), vexa_tool::kExitFile);
    EXPECT_STATUS(tool({"rec-info", "missing.vxr"}), vexa_tool::kExitFile);
    EXPECT_STATUS(tool({"capture", "--replay", "missing.vxr"}), vexa_tool::kExitFile);
    // Missing parent directories are not created for a recording; the command fails with the file
    // status.
    EXPECT_STATUS(tool({"record", "no/such/dir/x.vxr", "--frames", "2"}), vexa_tool::kExitFile);
    EXPECT_STATUS(tool({"record", "x.vxr", "--frames", "2", "--seconds", "1"}),
                  vexa_tool::kExitUsage);
}

TEST_F(ToolCmd, CalibShowsTheFilesAndDownloadsThemAgain) {
    add_epc_camera();
    outcome o = tool({"calib", "--calib-dir", "cal"});
    EXPECT_STATUS(o, 0);
    EXPECT_NE(o.out.find("calibrated"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("downloaded from the camera now"), std::string::npos) << o.out;
    // The second run finds the files the first one left in cal and does not report a new download.
    o = tool({"calib", "--calib-dir", "cal"});
    EXPECT_NE(o.out.find("present before"), std::string::npos) << o.out;
    // The option forces a download although the files are present.
    o = tool({"calib", "--calib-dir", "cal", "--download"});
    EXPECT_STATUS(o, 0);
    EXPECT_NE(o.out.find("calibration package downloaded into cal/"), std::string::npos) << o.out;
}

TEST_F(ToolCmd, RefusedNodeEndsWithNoPermissionAndTheAdvice) {
    vexa_sim::camera_options where = at(1, 3, 5);
    where.refuse_open = true;
    add_camera(where);
    // The image must exist, so that fw-upgrade fails on the refused node and not on a missing
    // file.
    std::ofstream("image.bin") << "firmware image bytes";
    // Flash and camera commands must agree on status and advice; bus 1 and address 5 give the node
    // 001/005.
    for (const auto &args :
         std::vector<std::vector<std::string>>{{"data-read", "out.bin"},
                                               {"fw-upgrade", "image.bin", "--version", "0x0130"},
                                               {"info"},
                                               {"capture"}}) {
        SCOPED_TRACE(args[0]);
        const outcome o = tool(args);
        EXPECT_STATUS(o, vexa_tool::kExitNoPermission);
        EXPECT_NE(o.err.find("no permission to open /dev/bus/usb/001/005"), std::string::npos)
            << o.err;
        EXPECT_NE(o.err.find("60-vexa.rules"), std::string::npos) << o.err;
    }
}

}  // namespace
