// SPDX-License-Identifier: Apache-2.0
// libvexa-sim's C API as an application's test program uses it, linked like one (the shared
// library, the preload through its usage requirement): the order rules, lifetimes in every
// order (with libvexa open and closed, at exit, from static objects), what a camera received.
#include <gtest/gtest.h>
#include <libusb.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <vexa/vexa.h>
#include <vexa/vexa_sim.h>

namespace {

// Runs at exit, after main: the cameras and the testbed of a static object.
struct static_rig {
    vexa_sim_testbed *tb = nullptr;
    vexa_sim_camera *a = nullptr;
    vexa_sim_camera *b = nullptr;
    // Read only in the destructor, so it has to be set before the process exits. True leaves both
    // camera handles to be destroyed after the testbed they belonged to.
    bool testbed_first = false;
    ~static_rig() {
        if (testbed_first) vexa_sim_testbed_destroy(tb);
        vexa_sim_camera_destroy(b);
        vexa_sim_camera_destroy(a);
        if (!testbed_first) vexa_sim_testbed_destroy(tb);
    }
};

// Returns what vexa_dev_list reports for a buffer of eight entries, more than the two cameras a
// test here adds at most. Each caller runs it after vexa_init.
int32_t listed() {
    vexa_device list[8] = {};
    return vexa_dev_list(list, 8);
}

class SimApi : public ::testing::Test {
protected:
    // In this style gtest starts the test binary again for each death test instead of only
    // forking, so the child does not inherit a process in which libusb or the simulator has
    // already run.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(SimApi, TestbedAfterLibusbIsRefusedWithTheRule) {
    libusb_context *ctx = nullptr;
    ASSERT_EQ(libusb_init(&ctx), 0);
    EXPECT_EQ(vexa_sim_testbed_create(), nullptr);
    // Only a fragment of the message is matched: the order rule has to be named, while the rest of
    // the wording may change.
    EXPECT_NE(std::string(vexa_sim_last_error()).find("before vexa_init"), std::string::npos)
        << vexa_sim_last_error();
    libusb_exit(ctx);
}

TEST_F(SimApi, SecondTestbedAndTestbedUnderTheRunnerAreRefused) {
    vexa_sim_testbed *tb = vexa_sim_testbed_create();
    ASSERT_NE(tb, nullptr) << vexa_sim_last_error();
    EXPECT_EQ(vexa_sim_testbed_create(), nullptr);
    EXPECT_NE(std::string(vexa_sim_last_error()), "");
    // The first testbed has to go before the variable is set. Otherwise the next refusal could
    // come from the testbed that still exists and would prove nothing about the runner.
    vexa_sim_testbed_destroy(tb);

    setenv("VEXA_SIM_RUN", "1", 1);
    EXPECT_EQ(vexa_sim_testbed_create(), nullptr);
    EXPECT_NE(std::string(vexa_sim_last_error()).find("vexa-sim-run"), std::string::npos);
    // Cleared before the last creation, which would otherwise be refused for the same reason as
    // the one above.
    unsetenv("VEXA_SIM_RUN");
    // Gone for good once destroyed: the process may make another.
    tb = vexa_sim_testbed_create();
    EXPECT_NE(tb, nullptr) << vexa_sim_last_error();
    vexa_sim_testbed_destroy(tb);
}

TEST_F(SimApi, BadConfigurationsAreRefused) {
    vexa_sim_testbed *tb = vexa_sim_testbed_create();
    ASSERT_NE(tb, nullptr) << vexa_sim_last_error();
    // One way to spoil a valid configuration. The lambdas capture nothing, so they convert to the
    // plain function pointer; what names the case in a failure message.
    struct bad {
        const char *what;
        void (*change)(vexa_sim_camera_config &);
    };
    const bad cases[] = {
        {"rate 0", [](vexa_sim_camera_config &c) { c.fps = 0; }},
        {"rate 61", [](vexa_sim_camera_config &c) { c.fps = VEXA_SIM_MAX_FPS + 1; }},
        {"scene", [](vexa_sim_camera_config &c) { c.scene = "no such scene"; }},
        {"product", [](vexa_sim_camera_config &c) { c.product = 7; }},
        {"bus 0", [](vexa_sim_camera_config &c) { c.bus = 0; }},
        {"size", [](vexa_sim_camera_config &c) { c.size = 4; }},
    };
    for (const bad &b : cases) {
        vexa_sim_camera_config c;
        // Initialised afresh for each case, so exactly one field is wrong and the refusal can be
        // put down to it.
        vexa_sim_camera_config_init(&c);
        b.change(c);
        EXPECT_EQ(vexa_sim_camera_add(tb, &c), nullptr) << b.what;
        EXPECT_NE(std::string(vexa_sim_last_error()), "") << b.what;
    }
    // A null configuration asks for the defaults. It also shows that the refused attempts above
    // left the testbed usable and took no place on it.
    vexa_sim_camera *a = vexa_sim_camera_add(tb, nullptr);
    ASSERT_NE(a, nullptr) << vexa_sim_last_error();
    vexa_sim_camera_config taken;
    vexa_sim_camera_config_init(&taken);
    // The bus stays at its initial value, so bus and port together name the place the first camera
    // already holds.
    taken.port = 1;  // the first camera's
    EXPECT_EQ(vexa_sim_camera_add(tb, &taken), nullptr);
    EXPECT_EQ(vexa_sim_camera_set_fault(a, "no such fault", 1), 0);
    EXPECT_EQ(vexa_sim_camera_set_fault(a, "busy", 0), 0);
    vexa_sim_camera_destroy(a);
    vexa_sim_testbed_destroy(tb);
}

// --- lifetimes --------------------------------------------------------------------------

enum class step {
    add_a,
    add_b,
    init,  // libvexa started, both cameras listed, camera a opened
    close_dev,
    uninit,
    destroy_a,
    destroy_b,
    destroy_tb,
};

// One sequence for the Lifetime test. The name becomes part of the gtest test name, so it must be
// unique and hold only letters, digits or underscores.
struct lifetime_case {
    const char *name;
    std::vector<step> steps;  // after the testbed's creation
};

class Lifetime : public ::testing::TestWithParam<lifetime_case> {};

// Replays the steps in order, then releases whatever they left. With LibraryOpenToTheEnd (add_a,
// init, destroy_a, destroy_tb) the loop ends with the device still open and both camera pointers
// null, so the closing lines have only the device left to close, and vexa_uninit is never called.
TEST_P(Lifetime, AnyOrderEndsCleanly) {
    vexa_sim_testbed *tb = vexa_sim_testbed_create();
    ASSERT_NE(tb, nullptr) << vexa_sim_last_error();
    vexa_sim_camera *a = nullptr;
    vexa_sim_camera *b = nullptr;
    bool tb_gone = false;
    vexa_device dev{};
    bool open = false;
    for (const step s : GetParam().steps) {
        switch (s) {
            case step::add_a:
                a = vexa_sim_camera_add(tb, nullptr);
                ASSERT_NE(a, nullptr) << vexa_sim_last_error();
                break;
            case step::add_b:
                b = vexa_sim_camera_add(tb, nullptr);
                ASSERT_NE(b, nullptr) << vexa_sim_last_error();
                break;
            case step::init:
                vexa_init(nullptr);
                // Each comparison adds 0 or 1: two cameras are expected after add_a and add_b, one
                // after add_a alone.
                EXPECT_EQ(listed(), (a != nullptr) + (b != nullptr));
                ASSERT_EQ(vexa_dev_open(&dev), &dev);
                open = true;
                break;
            case step::close_dev:
                vexa_dev_close(&dev);
                open = false;
                break;
            case step::uninit:
                vexa_uninit();
                break;
            case step::destroy_a:
                vexa_sim_camera_destroy(a);
                // Cleared so that neither the check after the testbed's destruction nor the
                // cleanup at the end uses a destroyed handle.
                a = nullptr;
                break;
            case step::destroy_b:
                vexa_sim_camera_destroy(b);
                b = nullptr;
                break;
            case step::destroy_tb:
                vexa_sim_testbed_destroy(tb);
                tb_gone = true;
                // What is left is a husk: every call fails, nothing crashes.
                for (vexa_sim_camera *c : {a, b}) {
                    // Skips a camera that is already destroyed or was never added: in
                    // BetweenCameras b is gone by now and only a is checked.
                    if (c == nullptr) continue;
                    EXPECT_EQ(vexa_sim_camera_plugged(c), 0);
                    EXPECT_EQ(vexa_sim_camera_unplug(c), 0);
                    EXPECT_EQ(vexa_sim_camera_replug(c), 0);
                    // Failure is -1 here and not 0, since 0 is a valid number of frames.
                    EXPECT_EQ(vexa_sim_camera_frames_sent(c), -1);
                    EXPECT_NE(std::string(vexa_sim_last_error()), "");
                }
                break;
        }
    }
    if (open) vexa_dev_close(&dev);
    // LibraryClosedFirst relies on this cleanup: it never destroys b itself, so b goes here, after
    // its testbed.
    vexa_sim_camera_destroy(a);
    vexa_sim_camera_destroy(b);
    // Every sequence listed below destroys the testbed itself; this covers one that does not, and
    // the flag prevents a second destruction.
    if (!tb_gone) vexa_sim_testbed_destroy(tb);
}

using enum step;
// The first three orders never start libvexa and test the simulator's handles alone; the other
// four mix in an open or closed library. The last argument turns each case's name into the test
// name.
INSTANTIATE_TEST_SUITE_P(
    Orders, Lifetime,
    ::testing::Values(
        lifetime_case{"CamerasThenTestbed", {add_a, add_b, destroy_a, destroy_b, destroy_tb}},
        lifetime_case{"TestbedFirst", {add_a, add_b, destroy_tb, destroy_b, destroy_a}},
        lifetime_case{"BetweenCameras", {add_a, add_b, destroy_b, destroy_tb, destroy_a}},
        lifetime_case{"LibraryOpenCameraGoes",
                      {add_a, add_b, init, destroy_a, close_dev, destroy_b, uninit, destroy_tb}},
        lifetime_case{"LibraryOpenTestbedGoes",
                      {add_a, add_b, init, destroy_tb, close_dev, uninit, destroy_a, destroy_b}},
        lifetime_case{"LibraryOpenToTheEnd", {add_a, init, destroy_a, destroy_tb}},
        lifetime_case{"LibraryClosedFirst",
                      {add_a, add_b, init, close_dev, uninit, destroy_tb, destroy_a}}),
    [](const auto &p) { return std::string(p.param.name); });

// Cameras held by static objects and atexit handlers go during exit, while libvexa may still
// be open; the process ends with status 0 (nothing crashed, ASan found nothing).
TEST_F(SimApi, StaticObjectsDestroyedAtExit) {
    for (const bool testbed_first : {false, true}) {
        // The child's status tells where it stopped: 2 for no testbed, 3 when the library does not
        // list two cameras or cannot open one. _Exit skips static destructors, so those failures
        // are not mixed with teardown, while exit(0) runs them. The rig is set up before
        // vexa_init, so exit handlers registered later run before its destructor.
        EXPECT_EXIT(
            {
                static static_rig r;
                r.testbed_first = testbed_first;
                r.tb = vexa_sim_testbed_create();
                if (r.tb == nullptr) std::_Exit(2);
                r.a = vexa_sim_camera_add(r.tb, nullptr);
                r.b = vexa_sim_camera_add(r.tb, nullptr);
                vexa_init(nullptr);
                static vexa_device dev{};
                if (listed() != 2 || vexa_dev_open(&dev) == nullptr) std::_Exit(3);
                std::exit(0);
            },
            ::testing::ExitedWithCode(0), "")
            << (testbed_first ? "testbed first" : "cameras first");
    }
}

TEST_F(SimApi, AtexitHandlerDestroysCameras) {
    // The handles are static because atexit takes a plain function, whose lambda cannot capture
    // locals. The handler is registered before vexa_init, so it runs after any handler registered
    // from there on.
    EXPECT_EXIT(
        {
            static vexa_sim_testbed *tb = vexa_sim_testbed_create();
            static vexa_sim_camera *cam = vexa_sim_camera_add(tb, nullptr);
            if (cam == nullptr) std::_Exit(2);
            std::atexit([] {
                vexa_sim_camera_destroy(cam);
                vexa_sim_testbed_destroy(tb);
            });
            vexa_init(nullptr);
            if (listed() != 1) std::_Exit(3);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// --- what a camera received, unplug and replug ---------------------------------------------

TEST_F(SimApi, CameraReportsWritesAndPlugState) {
    vexa_sim_testbed *tb = vexa_sim_testbed_create();
    ASSERT_NE(tb, nullptr) << vexa_sim_last_error();
    vexa_sim_camera_config c;
    vexa_sim_camera_config_init(&c);
    c.product = VEXA_SIM_PRODUCT_PATTERN;
    // Differs from the port 1 a default camera gets, so the place read back below shows that the
    // configuration was applied.
    c.port = 4;
    vexa_sim_camera *cam = vexa_sim_camera_add(tb, &c);
    ASSERT_NE(cam, nullptr) << vexa_sim_last_error();
    uint8_t bus = 0, port = 0, addr = 0;
    ASSERT_EQ(vexa_sim_camera_place(cam, &bus, &port, &addr), 1);
    EXPECT_EQ(bus, 1);
    EXPECT_EQ(port, 4);

    vexa_init(nullptr);
    vexa_device dev{};
    ASSERT_EQ(vexa_dev_open(&dev), &dev);
    EXPECT_EQ(dev.port, 4);
    // Drops whatever was recorded up to and including the open, so the counts below cover only
    // this test's own writes.
    ASSERT_EQ(vexa_sim_camera_clear_writes(cam), 1);
    vexa_param_entry e{};
    e.param_id = VEXA_PARAM_FRAME_RATE;
    e.param_len = 4;
    e.param_val[0] = 12;
    ASSERT_EQ(vexa_param_batch_set(&dev, &e, 1), 1);
    vexa_sim_param_write w[4] = {};
    ASSERT_EQ(vexa_sim_camera_param_writes(cam, w, 4), 1);
    EXPECT_EQ(w[0].id, VEXA_PARAM_FRAME_RATE);
    EXPECT_EQ(w[0].len, 4);
    EXPECT_EQ(w[0].value[0], 12);
    // Still 1 after the read above: fetching the records does not consume them.
    EXPECT_EQ(vexa_sim_camera_param_writes(cam, nullptr, 0), 1);  // counting only

    const uint32_t values[2] = {0x11, 0x22};
    // Two values starting at register 40 are recorded as two writes, to 40 and 41, in that order.
    ASSERT_EQ(vexa_reg_batch_write(&dev, 1, 40, values, 2), 1);
    vexa_sim_reg_write r[4] = {};
    ASSERT_EQ(vexa_sim_camera_reg_writes(cam, r, 4), 2);
    EXPECT_EQ(r[0].target, 1);
    EXPECT_EQ(r[0].reg, 40u);
    EXPECT_EQ(r[0].value, 0x11u);
    EXPECT_EQ(r[1].reg, 41u);
    EXPECT_EQ(r[1].value, 0x22u);

    vexa_dev_close(&dev);
    ASSERT_EQ(vexa_sim_camera_unplug(cam), 1);
    EXPECT_EQ(vexa_sim_camera_plugged(cam), 0);
    // Unplugging a camera that is already unplugged fails rather than succeeding silently.
    EXPECT_EQ(vexa_sim_camera_unplug(cam), 0);
    // The library stays initialised across unplug and replug, so the list has to follow the change
    // without a new vexa_init.
    EXPECT_EQ(listed(), 0);
    ASSERT_EQ(vexa_sim_camera_replug(cam), 1) << vexa_sim_last_error();
    EXPECT_EQ(vexa_sim_camera_plugged(cam), 1);
    uint8_t addr2 = 0;
    // Outputs that are not wanted may be null; only the address is compared here.
    ASSERT_EQ(vexa_sim_camera_place(cam, nullptr, nullptr, &addr2), 1);
    EXPECT_NE(addr2, addr);  // re-enumerated
    EXPECT_EQ(listed(), 1);
    vexa_uninit();
    vexa_sim_camera_destroy(cam);
    vexa_sim_testbed_destroy(tb);
}

}  // namespace
