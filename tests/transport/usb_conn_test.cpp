// SPDX-License-Identifier: Apache-2.0
// Finding, opening, closing and resetting cameras through the real libusb, against virtual
// cameras on chosen buses, ports and speeds.
#include <libusb.h>

#include <cstring>
#include <set>
#include <utility>

#include <vexa/vexa.h>
#include <vexa/vexa_access.h>
#include <vexa/vexa_ll.h>
#include "core/dev_ctx.h"
#include "support/camera_fixture.h"

namespace {

using vexa_test::CameraTest;

using UsbConn = CameraTest;

// Checks how camera records are listed, opened, closed and reset, both through the public vexa_dev
// calls and through the vexa_ll layer beneath them. A record moves from zero-filled or listed to
// open and back to closed, and its bus and port stay in it as the place where the camera is looked
// for again; the address may change. Tests add virtual cameras at chosen places, then judge the
// record's fields, the requests each camera received and the log lines. Arrays are filled with
// 0xAB beforehand where it matters which bytes the library wrote.
bool all_zero(const void *p, size_t n) {
    const auto *b = static_cast<const uint8_t *>(p);
    for (size_t i = 0; i < n; ++i)
        if (b[i] != 0) return false;
    return true;
}

TEST_F(UsbConn, ListingWithoutCamerasZeroesTheWholeArray) {
    vexa_device list[4];
    std::memset(list, 0xAB, sizeof list);
    EXPECT_EQ(vexa_dev_list(list, 4), 0);
    EXPECT_TRUE(all_zero(list, sizeof list));
}

TEST_F(UsbConn, ListingOneCameraFillsOneRecordAndZeroesTheRest) {
    add_camera(at(1, 3, 5));
    vexa_device list[8];
    std::memset(list, 0xAB, sizeof list);
    ASSERT_EQ(vexa_dev_list(list, 8), 1);
    // A listed record is only a description: no context and no system handle until it is opened.
    EXPECT_EQ(list[0].ctx, nullptr);
    EXPECT_EQ(list[0].fd, 0u);
    EXPECT_EQ(list[0].bus, 1);
    EXPECT_EQ(list[0].port, 3);
    EXPECT_EQ(list[0].addr, 5);
    EXPECT_EQ(list[0].speed, LIBUSB_SPEED_HIGH);
    EXPECT_EQ(list[0].located, 1);
    EXPECT_STREQ(list[0].product, "");
    EXPECT_TRUE(all_zero(&list[1], sizeof(vexa_device) * 7));
}

// libusb's own order depends on when its hotplug monitor saw each device arrive, so only
// the filling is checked: as many distinct cameras as there is room for.
TEST_F(UsbConn, ListingStopsAtCapacity) {
    add_camera(at(1, 3, 5));
    add_camera(at(1, 4, 6));
    add_camera(at(2, 1, 7));
    const std::set<std::pair<int, int>> places{{1, 3}, {1, 4}, {2, 1}};

    vexa_device list[3];
    std::memset(list, 0xAB, sizeof list);
    // Three cameras are present but the call is told of room for two, although the array holds
    // three; this leaves a third record to show where writing stops.
    ASSERT_EQ(vexa_dev_list(list, 2), 2);
    std::set<std::pair<int, int>> seen;
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(places.count({list[i].bus, list[i].port})) << i;
        seen.insert({list[i].bus, list[i].port});
    }
    // A set drops duplicates, so one camera listed twice would give a size of 1.
    EXPECT_EQ(seen.size(), 2u);
    // Only the capacity is cleared: the third record keeps what the caller had there.
    EXPECT_EQ(list[2].bus, 0xAB);

    ASSERT_EQ(vexa_dev_list(list, 3), 3);
    seen.clear();
    for (const vexa_device &d : list)
        seen.insert({d.bus, d.port});
    EXPECT_EQ(seen, places);
}

TEST_F(UsbConn, ListingRejectsMissingRoom) {
    vexa_device list[1];
    EXPECT_EQ(vexa_dev_list(list, 0), 0);
    EXPECT_EQ(vexa_dev_list(nullptr, 2), 0);
    // Zero capacity and a null array each log the complaint once, and both return 0 like a listing
    // that found nothing.
    EXPECT_EQ(log_count("[vexa_dev_list]   wrong params: dev_list="), 2u);
}

TEST_F(UsbConn, OpeningAListedRecordReachesTheCameraAtItsPlace) {
    auto &first = add_camera(at(1, 3, 5));
    auto &second = add_camera(at(1, 4, 6));
    vexa_device list[2];
    ASSERT_EQ(vexa_dev_list(list, 2), 2);
    // The order of the list is not fixed, so the record is picked by its port rather than by its
    // index.
    vexa_device &wanted = list[0].port == 4 ? list[0] : list[1];
    // Both request lists are emptied after the listing, so whatever they hold later comes from the
    // open and tells which camera it reached.
    first.firmware().clear_requests();
    second.firmware().clear_requests();

    ASSERT_EQ(vexa_dev_open(&wanted), &wanted);
    EXPECT_FALSE(second.firmware().requests().empty());
    EXPECT_TRUE(first.firmware().requests().empty());
    EXPECT_EQ(wanted.port, 4);
    vexa_dev_close(&wanted);
}

TEST_F(UsbConn, OpeningWithoutRecordUsesTheDefaultRecordOnce) {
    add_camera(at(1, 3, 5));
    vexa_device *dev = vexa_dev_open(nullptr);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->port, 3);
    EXPECT_EQ(dev->located, 1);

    // A null argument stands for one record owned by the library. While that is open a second such
    // call is refused, and after the close the same pointer is handed out again.
    EXPECT_EQ(vexa_dev_open(nullptr), nullptr);
    EXPECT_EQ(log_count("[vexa_dev_open] default device may not close properly!"), 1u);

    vexa_dev_close(dev);
    vexa_device *again = vexa_dev_open(nullptr);
    EXPECT_EQ(again, dev);
    vexa_dev_close(again);
}

TEST_F(UsbConn, ReopeningFindsTheCameraAfterItsAddressChanged) {
    auto &cam = add_camera(at(1, 3, 5));
    vexa_device list[1];
    ASSERT_EQ(vexa_dev_list(list, 1), 1);
    ASSERT_NE(vexa_dev_open(&list[0]), nullptr);
    vexa_dev_close(&list[0]);

    cam.unplug();
    std::string error;
    ASSERT_TRUE(cam.replug(&error)) << error;
    // If the address were still 5, the reopen below would prove nothing about searching by place.
    ASSERT_NE(cam.address(), 5);

    ASSERT_EQ(vexa_dev_open(&list[0]), &list[0]);
    // The record went in with the stale address 5; the open finds the camera by bus and port and
    // writes the new address back.
    EXPECT_EQ(list[0].addr, cam.address());
    vexa_dev_close(&list[0]);
}

TEST_F(UsbConn, FullSpeedCameraOpensAfterAWarning) {
    add_camera(at(1, 3, 5, false));
    vexa_device *dev = vexa_dev_open(nullptr);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->speed, LIBUSB_SPEED_FULL);
    // The place is logged as port, bus, address: bus 1, port 3, address 5 reads 003:001:005. Speed
    // 2 is LIBUSB_SPEED_FULL, and the slower link is reported but does not stop the open.
    EXPECT_EQ(log_count("[usb_ll_dev_open] found vexa device not in HS mode (speed=2) @ "
                        "003:001:005"),
              1u);
    vexa_dev_close(dev);
}

TEST_F(UsbConn, ZeroFilledRecordOpensTheFirstCameraAndClosesOnce) {
    add_camera(at(2, 1, 9));
    vexa_ll_dev dev{};
    // With located at 0 there is no place to look for, so the open takes a camera it finds and
    // fills in the table, place and address itself.
    ASSERT_EQ(vexa_ll_dev_open(&dev), &dev);
    EXPECT_EQ(dev.ops, &ll_op_usb);
    EXPECT_EQ(dev.located, 1);
    EXPECT_EQ(dev.bus, 2);
    EXPECT_EQ(dev.port, 1);
    EXPECT_EQ(dev.addr, 9);
    EXPECT_NE(dev.priv, nullptr);

    vexa_ll_dev_close(&dev);
    EXPECT_EQ(dev.priv, nullptr);
    EXPECT_EQ(log_count("device no need to closed!"), 0u);
    vexa_ll_dev_close(&dev);
    // A null priv is how a closed record is recognised; closing it again changes nothing and adds
    // this one line.
    EXPECT_EQ(log_count("[usb_ll_dev_close] device no need to closed!"), 1u);
    // Place and table survive the close, so the record opens the same camera again.
    EXPECT_EQ(dev.bus, 2);
    EXPECT_EQ(dev.ops, &ll_op_usb);
    ASSERT_EQ(vexa_ll_dev_open(&dev), &dev);
    vexa_ll_dev_close(&dev);
}

TEST_F(UsbConn, OpenWithoutCameraFailsAndKeepsNothing) {
    vexa_ll_dev dev{};
    EXPECT_EQ(vexa_ll_dev_open(&dev), nullptr);
    // fd is 0 here, so opening by handle has nothing to work with and fails like the search did.
    EXPECT_EQ(vexa_ll_dev_open_by_fd(&dev), nullptr);
    EXPECT_EQ(dev.priv, nullptr);
    EXPECT_EQ(vexa_ll_dev_open(nullptr), nullptr);
}

TEST_F(UsbConn, RecordWithSystemHandleIsRefusedAndIgnored) {
    add_camera(at(1, 3, 5));
    vexa_ll_dev dev{};
    dev.fd = 7;
    EXPECT_EQ(vexa_ll_dev_open(&dev), nullptr);
    EXPECT_EQ(dev.priv, nullptr);
    EXPECT_EQ(vexa_ll_dev_open_by_fd(&dev), nullptr);
    EXPECT_EQ(dev.priv, nullptr);  // nothing allocated for a record that is refused
    vexa_ll_dev_close(&dev);
    // Unlike a record that was opened and closed, one with a non-zero fd is passed over by the
    // close without a log line.
    EXPECT_EQ(log_count("device no need to closed!"), 0u);
}

TEST_F(UsbConn, ClosingTwiceOnlyLogsTheSecondTime) {
    add_camera(at(1, 3, 5));
    vexa_device *dev = vexa_dev_open(nullptr);
    ASSERT_NE(dev, nullptr);
    vexa_dev_close(dev);
    EXPECT_EQ(dev->ctx, nullptr);
    vexa_dev_close(dev);
    EXPECT_EQ(log_count("[vexa_dev_close] close vexa device @ "), 2u);
    // The upper close logs its own line both times, but with ctx already null the second call does
    // not get as far as the low-level close, whose message would otherwise appear.
    EXPECT_EQ(log_count("device no need to closed!"), 0u);
}

// A camera whose node this process may not open (its node refuses with EACCES, as udev's
// default root-only mode would): still listed; opening it fails with one error line that
// names the node and the fix, which vexa_dev_open_denied hands on; the camera beside it opens.
TEST_F(UsbConn, CameraWithoutPermissionIsListedAndItsOpenNamesTheFix) {
    vexa_sim::camera_options refused_at = at(1, 3, 5);
    refused_at.refuse_open = true;
    add_camera(refused_at);
    add_camera(at(1, 4, 6));
    vexa_device list[2];
    ASSERT_EQ(vexa_dev_list(list, 2), 2);
    vexa_device &refused = list[0].port == 3 ? list[0] : list[1];
    vexa_device &allowed = list[0].port == 3 ? list[1] : list[0];
    ASSERT_EQ(refused.port, 3);

    EXPECT_EQ(vexa_dev_open(&refused), nullptr);
    EXPECT_EQ(refused.ctx, nullptr);
    EXPECT_EQ(log_count("[usb_ll_dev_open] failed to open this device: LIBUSB_ERROR_ACCESS"), 1u);
    // The node path is built from bus and address, so the camera at bus 1, port 3, address 5 is
    // 001/005; the port does not occur in it.
    const std::string head = "[ERR] [usb_ll_dev_open] no permission to open /dev/bus/usb/001/005: ";
    ASSERT_EQ(log_count(head), 1u);
    const std::string text = log();
    const size_t at_line = text.find(head);
    // Cut without the newline, so that it can be compared whole with the advice text further down.
    const std::string line = text.substr(at_line, text.find('\n', at_line) - at_line);
    EXPECT_NE(line.find("60-vexa.rules"), std::string::npos) << line;
    EXPECT_NE(line.find("rules.d/"), std::string::npos) << line;
    EXPECT_NE(line.find("replug the camera"), std::string::npos) << line;
    EXPECT_NE(line.find("group plugdev"), std::string::npos) << line;

    char advice[VEXA_ACCESS_ADVICE_BYTES];
    EXPECT_EQ(vexa_dev_open_denied(advice, sizeof advice), 1);
    // The log line and the advice are the same text; only the level and function tag are put in
    // front.
    EXPECT_EQ("[ERR] [usb_ll_dev_open] " + std::string(advice), line);
    char cut[8];
    EXPECT_EQ(vexa_dev_open_denied(cut, sizeof cut), 1);
    // A buffer that is too small gets a shortened but terminated string: 8 bytes hold 7 characters
    // and the terminator.
    EXPECT_STREQ(cut, "no perm");

    ASSERT_EQ(vexa_dev_open(&allowed), &allowed);
    // A successful open withdraws the earlier refusal: the answer turns to 0 and the caller's
    // buffer is emptied rather than left with the old advice.
    EXPECT_EQ(vexa_dev_open_denied(advice, sizeof advice), 0);
    EXPECT_STREQ(advice, "");
    vexa_dev_close(&allowed);

    // Any camera will do: the refused one is passed over (whichever libusb lists first).
    vexa_device *any = vexa_dev_open(nullptr);
    ASSERT_NE(any, nullptr);
    EXPECT_EQ(any->port, 4);
    EXPECT_EQ(vexa_dev_open_denied(nullptr, 0), 0);
    vexa_dev_close(any);
}

// The note tells a refusal apart from other failures, and each open replaces it.
TEST_F(UsbConn, OpenDeniedOnlyAfterARefusal) {
    EXPECT_EQ(vexa_dev_open_denied(nullptr, 0), 0);  // no open yet on this thread
    vexa_device any{};
    EXPECT_EQ(vexa_dev_open(&any), nullptr);  // no camera at all
    EXPECT_EQ(vexa_dev_open_denied(nullptr, 0), 0);

    vexa_sim::camera_options refused_at = at(2, 1, 9);
    refused_at.refuse_open = true;
    add_camera(refused_at);
    EXPECT_EQ(vexa_dev_open(&any), nullptr);
    EXPECT_EQ(vexa_dev_open_denied(nullptr, 0), 1);
    // In a search for any camera a refusal is logged with "try next", since the search goes on; a
    // record with a known place has no next camera and gets the shorter wording.
    EXPECT_EQ(log_count("[usb_ll_dev_open]   failed to open this device: LIBUSB_ERROR_ACCESS, "
                        "try next ..."),
              1u);
    EXPECT_EQ(log_count("no permission to open /dev/bus/usb/002/009: "), 1u);

    add_camera(at(1, 3, 5));
    vexa_device *def = vexa_dev_open(nullptr);
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->bus, 1);
    // Even if the search met the refused camera first, the open as a whole succeeded, and that is
    // what the note reflects.
    EXPECT_EQ(vexa_dev_open_denied(nullptr, 0), 0);

    vexa_device wanted{};
    // Bus and port are enough to ask for one particular camera; the address stays 0. The search
    // may not fall back to the other camera, so the refusal is the result.
    wanted.located = 1;
    wanted.bus = 2;
    wanted.port = 1;
    EXPECT_EQ(vexa_dev_open(&wanted), nullptr);
    EXPECT_EQ(vexa_dev_open_denied(nullptr, 0), 1);
    // The default record is still open: this open fails before any search, and says so.
    EXPECT_EQ(vexa_dev_open(nullptr), nullptr);
    EXPECT_EQ(vexa_dev_open_denied(nullptr, 0), 0);
    vexa_dev_close(def);
}

struct ResetCase {
    const char *name;
    vexa_sim::usb_reset_mode mode;
};
// GoogleTest finds this overload by argument lookup and prints the name in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const ResetCase &c, std::ostream *os) {
    *os << c.name;
}

// A class of its own is needed because TEST_P requires a fixture with a parameter interface, which
// the UsbConn alias lacks.
class UsbResetComesBack : public CameraTest, public ::testing::WithParamInterface<ResetCase> {};

TEST_P(UsbResetComesBack, ReopensAtTheSamePlace) {
    auto &cam = add_camera(at(1, 3, 5));
    // The mode decides what the virtual camera does on the USB reset, so it has to be set before
    // vexa_dev_reset is called.
    cam.firmware().set_usb_reset_mode(GetParam().mode);
    vexa_device *dev = vexa_dev_open(nullptr);
    ASSERT_NE(dev, nullptr);

    EXPECT_EQ(vexa_dev_reset(dev, 3), 1);
    EXPECT_EQ(cam.firmware().resets(3), 1u);
    EXPECT_EQ(log_count("[usb_ll_dev_reset] Reset usb if end. "), 1u);
    // The reopened connection carries commands again.
    vexa_param_entry fps{};
    fps.param_id = VEXA_PARAM_FRAME_RATE;
    // Uses the same pointer as before the reset: callers need not open the camera again
    // themselves.
    EXPECT_EQ(vexa_param_batch_get(dev, &fps, 1), 1);
    vexa_dev_close(dev);
}

// The last argument turns each case's name into the test name's suffix, so names must be unique
// and contain only characters GoogleTest accepts there.
INSTANTIATE_TEST_SUITE_P(Modes, UsbResetComesBack,
                         ::testing::Values(ResetCase{"stay", vexa_sim::usb_reset_mode::stay},
                                           ResetCase{"reenumerate",
                                                     vexa_sim::usb_reset_mode::reenumerate}),
                         [](const auto &p) { return std::string(p.param.name); });

TEST_F(UsbConn, UsbResetOfACameraThatNeverReturnsGivesUp) {
    auto &cam = add_camera(at(1, 3, 5));
    cam.firmware().set_usb_reset_mode(vexa_sim::usb_reset_mode::vanish);
    vexa_device *dev = vexa_dev_open(nullptr);
    ASSERT_NE(dev, nullptr);

    EXPECT_EQ(vexa_dev_reset(dev, 3), 0);
    EXPECT_EQ(log_count("[usb_ll_dev_reset] reopen device failed!"), 1u);
    // The context outlives the failed reopen while the connection beneath it is gone, so the
    // caller still has to close the device.
    EXPECT_EQ(dev->ctx->ll.priv, nullptr);
    vexa_dev_close(dev);
    // Because ctx is still set, this close does reach the low-level one, which finds priv null and
    // logs that there is nothing to close.
    EXPECT_EQ(log_count("[usb_ll_dev_close] device no need to closed!"), 1u);
}

}  // namespace
