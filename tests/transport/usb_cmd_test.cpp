// SPDX-License-Identifier: Apache-2.0
// The command protocol on the wire: what each command sends, how the status reply is judged,
// and how the host survives a camera that answers late, never, busy or short.
#include <cstring>
#include <vector>

#include <vexa/vexa_ll.h>
#include "support/camera_fixture.h"
#include "transport/usb_priv.h"

namespace {

using vexa_sim::control_record;
using vexa_test::commands;
using vexa_test::status_requests;

// Drives low-level camera commands against a virtual camera and compares the requests its firmware
// recorded, the return value (1 for success, 0 for failure) and the log. The fixture opens one
// record on one simulated camera, then empties the request list, so that a test counts just its
// own traffic. Tests that need trouble arm a firmware fault before the call, and several send a
// further command afterwards to show that the link still works. The byte-level tests look at
// commands and status requests separately: payloads are compared for the former, the latter are
// only counted.
class UsbCmd : public vexa_test::CameraTest {
protected:
    void SetUp() override {
        CameraTest::SetUp();
        cam_ = &add_camera(at(1, 3, 5));
        ASSERT_EQ(vexa_ll_dev_open(&dev_), &dev_);
        fw().clear_requests();
    }
    void TearDown() override {
        // Undoes SetUp in reverse: the record is closed while the base fixture, and the camera it
        // added, are still there.
        vexa_ll_dev_close(&dev_);
        CameraTest::TearDown();
    }
    vexa_sim::camera_firmware &fw() { return cam_->firmware(); }

    vexa_sim::virtual_camera *cam_ = nullptr;
    vexa_ll_dev dev_{};
};

// Takes ints so that callers can mix computed values such as 4 * counts[c] into the braces; a list
// of uint8_t would reject them as narrowing.
std::vector<uint8_t> bytes(std::initializer_list<int> v) {
    std::vector<uint8_t> out;
    for (int b : v)
        out.push_back(static_cast<uint8_t>(b));
    return out;
}

void expect_request(const control_record &r, uint8_t type, uint8_t request, uint16_t value,
                    uint16_t length) {
    EXPECT_EQ(r.request_type, type);
    EXPECT_EQ(r.request, request);
    EXPECT_EQ(r.value, value);
    EXPECT_EQ(r.index, 0);
    EXPECT_EQ(r.length, length);
}

TEST_F(UsbCmd, BusyAnswersAreAskedAgainUntilDone) {
    fw().fault_busy(2);
    EXPECT_EQ(vexa_ll_dev_reset(&dev_, 2), 1);
    // Two busy answers plus the final one make three status requests, while the reset itself is
    // counted once: only the status is asked again, the command is not resent.
    EXPECT_EQ(status_requests(fw()), 3u);
    EXPECT_EQ(fw().resets(2), 1u);
}

TEST_F(UsbCmd, BusyForeverEndsAfterTheBusyLimit) {
    vexa::g_usb_busy_limit_ms.store(200);
    // With -1 the camera stays busy until fault_clear, so only the limit of 200 ms set above can
    // end the call.
    fw().fault_busy(-1);
    EXPECT_EQ(vexa_ll_dev_reset(&dev_, 2), 0);
    EXPECT_EQ(log_count("[usb_ll_check_last_cmd] camera still busy with cmd (t=192,v=0) after "
                        "200 ms"),
              1u);
    fw().fault_clear();
    // Running into the limit leaves the record usable: the same reset succeeds once the camera
    // stops being busy.
    EXPECT_EQ(vexa_ll_dev_reset(&dev_, 2), 1);
}

TEST_F(UsbCmd, StatusForAnotherCommandFails) {
    // The status reply names request 0xC2 (194), value 1, whereas the parameter write sent 0xC0
    // (192), value 3; the log line shows both pairs in decimal.
    fw().fault_wrong_echo(0xC2, 1);
    uint8_t item[VEXA_PARAM_ITEM_BYTES] = {VEXA_PARAM_FRAME_RATE, 4, 25};
    EXPECT_EQ(vexa_ll_param_set(&dev_, item, 1), 0);
    EXPECT_EQ(log_count("[usb_ll_check_last_cmd]  last cmd (t=194,v=1) is not as "
                        "expect(t=192,v=3)\r\n"),
              1u);
}

TEST_F(UsbCmd, CameraFailureTextIsLogged) {
    fw().fault_fail_command(0xC0, 3, "parameter locked");
    // An item starts with the parameter id and the size of its value, followed by the value in
    // little-endian order: here 4 bytes holding 25.
    uint8_t item[VEXA_PARAM_ITEM_BYTES] = {VEXA_PARAM_FRAME_RATE, 4, 25};
    EXPECT_EQ(vexa_ll_param_set(&dev_, item, 1), 0);
    EXPECT_EQ(log_count("[ERR] [usb_ll_check_last_cmd] parameter locked\n"), 1u);
}

// The host gives up after its own wait of about a second, whatever the transfer's own
// time-out, and cancels; the camera's late answer (the cancelled completion) arrives after
// the call returned. The transfer, buffer and completion word must still be alive then (ASan,
// TSan), and the link must carry the next command.
TEST_F(UsbCmd, TransferThatNeverCompletesFailsAndIsCancelled) {
    uint8_t word[4] = {2, 0, 0, 0};
    for (int round = 0; round < 2; ++round) {
        fw().fault_hang_control(1);
        // Issues the reset request (192, value 0) directly in order to choose the time-out: 5000
        // ms lies far beyond the host's own wait, so it is that wait which ends the call.
        EXPECT_EQ(vexa_ll_exe_cmd(&dev_, 1, 0xC0, 0, word, sizeof word, 5000), 0) << round;
        EXPECT_EQ(vexa_ll_dev_reset(&dev_, 2), 1) << round;
    }
    EXPECT_EQ(log_count("[WRN] [usb_ll_exe_cmd] contrl trans timeout , cancel it\n"), 2u);
    EXPECT_EQ(log_count("[usb_ll_exe_cmd] exe usb cmd failed: LIBUSB_ERROR_TIMEOUT\n"), 2u);
}

// With the usual 1000 ms transfer time-out libusb's own time-out and the host's wait race;
// either way the command fails as timed out.
TEST_F(UsbCmd, CommandToACameraThatNeverAnswersTimesOut) {
    fw().fault_hang_control(1);
    EXPECT_EQ(vexa_ll_dev_reset(&dev_, 2), 0);
    EXPECT_EQ(log_count("[usb_ll_exe_cmd] exe usb cmd failed: LIBUSB_ERROR_TIMEOUT\n"), 1u);
    EXPECT_EQ(vexa_ll_dev_reset(&dev_, 2), 1);
}

TEST_F(UsbCmd, CloseRightAfterAGivenUpTransferIsClean) {
    fw().fault_hang_control(1);
    EXPECT_EQ(vexa_ll_dev_reset(&dev_, 2), 0);
    // No pause before the close, so the cancelled transfer has to be dealt with inside it.
    // TearDown closes the record a second time, which just logs.
    vexa_ll_dev_close(&dev_);
    EXPECT_EQ(log_count("transfers still in flight at close"), 0u);
}

TEST_F(UsbCmd, ShortReplyFailsButKeepsTheBytesReceived) {
    uint8_t ids[VEXA_PARAM_ITEM_BYTES] = {VEXA_PARAM_FRAME_RATE};
    ASSERT_EQ(vexa_ll_exe_cmd(&dev_, 1, 0xC0, 4, ids, sizeof ids, 1000), 1);
    // Armed only after the id has been written and its status judged, so that the cut falls on the
    // reply read below.
    fw().fault_short_reply(6);
    uint8_t reply[VEXA_PARAM_ITEM_BYTES];
    std::memset(reply, 0xAB, sizeof reply);
    EXPECT_EQ(vexa_ll_exe_cmd(&dev_, 0, 0xC0, 4, reply, sizeof reply, 1000), 0);
    EXPECT_EQ(reply[0], VEXA_PARAM_FRAME_RATE);
    EXPECT_EQ(reply[1], 4);
    EXPECT_EQ(reply[2], 30);  // the camera's default frame rate
    // Six bytes arrived: id, size and four value bytes. Index 6 is the first one not received and
    // must still hold the fill pattern.
    EXPECT_EQ(reply[6], 0xAB);
    EXPECT_EQ(log_count("[usb_ll_exe_cmd] exe usb cmd failed: **UNKNOWN**\n"), 1u);
}

TEST_F(UsbCmd, RegisterReadGoesInChunksOfSixteen) {
    for (uint32_t r = 0; r < 256; ++r)
        fw().set_reg(1, r, 0x1000 + r);
    std::vector<uint32_t> values(40, 0);
    ASSERT_EQ(vexa_ll_reg_read(&dev_, 1, 0x20, values.data(), 40), 1);
    for (uint32_t i = 0; i < 40; ++i)
        EXPECT_EQ(values[i], 0x1020 + i) << i;

    const auto cmds = commands(fw());
    ASSERT_EQ(cmds.size(), 6u);
    const uint32_t bases[3] = {0x20, 0x30, 0x40};
    const uint16_t counts[3] = {16, 16, 8};
    for (int c = 0; c < 3; ++c) {
        const control_record &hdr = cmds[2 * c];
        expect_request(hdr, 0x22, 0xC2, 1, 7);
        // The 7-byte header holds the first argument of the read, the start register in four bytes
        // and the byte count in two, low byte first. For 40 registers from 0x20 the chunks start
        // at 0x20, 0x30 and 0x40 and ask for 64, 64 and 32 bytes.
        EXPECT_EQ(hdr.data, bytes({1, static_cast<int>(bases[c]), 0, 0, 0, 4 * counts[c], 0}));
        // 0xA2 is 0x22 with the top bit set, which in USB marks a transfer from device to host.
        expect_request(cmds[2 * c + 1], 0xA2, 0xC2, 1, static_cast<uint16_t>(4 * counts[c]));
    }
    // Three chunks of one header write and one data read give six commands, each followed by its
    // own status request.
    EXPECT_EQ(status_requests(fw()), 6u);
}

TEST_F(UsbCmd, ReadingNoRegistersSendsNothing) {
    uint32_t value = 7;
    EXPECT_EQ(vexa_ll_reg_read(&dev_, 1, 0, &value, 0), 1);
    EXPECT_TRUE(fw().requests().empty());
}

TEST_F(UsbCmd, RegisterWriteIsOneBlock) {
    const uint32_t values[2] = {0x11223344, 0xA5};
    ASSERT_EQ(vexa_ll_reg_write(&dev_, 1, 0x20, values, 2), 1);
    const auto cmds = commands(fw());
    ASSERT_EQ(cmds.size(), 1u);
    // The same 7-byte header plus two registers of 4 bytes gives 15, all in a single transfer.
    expect_request(cmds[0], 0x22, 0xC2, 0, 15);
    EXPECT_EQ(cmds[0].data,
              bytes({0x01, 0x20, 0, 0, 0, 0x08, 0, 0x44, 0x33, 0x22, 0x11, 0xA5, 0, 0, 0}));
    EXPECT_EQ(fw().reg(1, 0x20), 0x11223344u);
    EXPECT_EQ(fw().reg(1, 0x21), 0xA5u);
}

TEST_F(UsbCmd, BatchesThatDoNotFitOneTransferAreRefused) {
    // A control transfer's length field has 16 bits, so 65535 bytes is the most it can carry.
    // 16383 registers need 7 + 65532 = 65539 bytes, and 3277 items of 20 bytes need 65540; both
    // are refused before anything is sent.
    std::vector<uint32_t> regs(16383, 0);
    EXPECT_EQ(vexa_ll_reg_write(&dev_, 1, 0, regs.data(), 16383), 0);
    std::vector<uint8_t> items(size_t{3277} * VEXA_PARAM_ITEM_BYTES, 0);
    EXPECT_EQ(vexa_ll_param_set(&dev_, items.data(), 3277), 0);
    EXPECT_TRUE(fw().requests().empty());
    EXPECT_EQ(log_count("[usb_ll_reg_write] too many registers for one write: 16383"), 1u);
    EXPECT_EQ(log_count("[usb_ll_param_set] wrong item count for one transfer: 3277"), 1u);
}

TEST_F(UsbCmd, ParameterGetGoesInChunksOfThreeAndKeepsTheIds) {
    const uint8_t ids[7] = {12, 13, 0, 6, 7, 8, 3};
    std::vector<uint8_t> items(7 * VEXA_PARAM_ITEM_BYTES, 0xEE);
    for (int i = 0; i < 7; ++i)
        items[i * VEXA_PARAM_ITEM_BYTES] = ids[i];
    ASSERT_EQ(vexa_ll_param_get(&dev_, items.data(), 7), 1);

    const auto cmds = commands(fw());
    ASSERT_EQ(cmds.size(), 6u);
    const int chunk[3] = {3, 3, 1};
    for (int c = 0, first = 0; c < 3; first += chunk[c], ++c) {
        const auto len = static_cast<uint16_t>(chunk[c] * VEXA_PARAM_ITEM_BYTES);
        expect_request(cmds[2 * c], 0x22, 0xC0, 4, len);
        expect_request(cmds[2 * c + 1], 0xA2, 0xC0, 4, len);
        // The request must carry zeros behind each id, although the caller's items were filled
        // with 0xEE: old contents of the buffer do not reach the wire.
        std::vector<uint8_t> want(len, 0);
        for (int i = 0; i < chunk[c]; ++i)
            want[i * VEXA_PARAM_ITEM_BYTES] = ids[first + i];
        EXPECT_EQ(cmds[2 * c].data, want) << "chunk " << c;
    }
    for (int i = 0; i < 7; ++i) {
        const uint8_t *item = &items[i * VEXA_PARAM_ITEM_BYTES];
        EXPECT_EQ(item[0], ids[i]);
        const auto value = fw().param(ids[i]);
        // Stops at a wrong size before the value bytes are compared.
        ASSERT_EQ(item[1], value.size()) << int{ids[i]};
        EXPECT_EQ(std::memcmp(item + 2, value.data(), value.size()), 0) << int{ids[i]};
    }
}

TEST_F(UsbCmd, ParameterSetIsOneTransfer) {
    std::vector<uint8_t> items(5 * VEXA_PARAM_ITEM_BYTES, 0);
    for (int i = 0; i < 5; ++i) {
        items[i * VEXA_PARAM_ITEM_BYTES] = static_cast<uint8_t>(40 + i);
        items[i * VEXA_PARAM_ITEM_BYTES + 1] = 1;
        items[i * VEXA_PARAM_ITEM_BYTES + 2] = static_cast<uint8_t>(i + 1);
    }
    ASSERT_EQ(vexa_ll_param_set(&dev_, items.data(), 5), 1);
    const auto cmds = commands(fw());
    ASSERT_EQ(cmds.size(), 1u);
    expect_request(cmds[0], 0x22, 0xC0, 3, 100);
    EXPECT_EQ(cmds[0].data, items);
    // Ids 40 to 44 receive the one-byte values 1 to 5, so the last item must have stored 5 under
    // id 44.
    EXPECT_EQ(fw().param(44), bytes({5}));
}

TEST_F(UsbCmd, CommandsOnAClosedRecordFail) {
    vexa_ll_dev_close(&dev_);
    uint8_t b[4] = {};
    EXPECT_EQ(vexa_ll_exe_cmd(&dev_, 1, 0xC0, 0, b, 4, 1000), 0);
    EXPECT_EQ(vexa_ll_check_last_cmd(&dev_, 0xC0, 0), 0);
    // The status check logs under the usb_ll_exe_cmd tag too, hence two lines from two different
    // calls.
    EXPECT_EQ(log_count("[usb_ll_exe_cmd]  USB handler Is NULL!\r\n"), 2u);
}

}  // namespace
