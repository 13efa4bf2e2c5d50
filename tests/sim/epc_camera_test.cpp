// SPDX-License-Identifier: Apache-2.0
// The virtual camera's EPC personality: the calibration package and its ZIP archive, the
// identity and calibration information through the real libusb, data-upload mode, the record
// of parameter writes, and the DCS stream whose exposure follows the integration time.
#include <gtest/gtest.h>
#include <libusb.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <vexa/vexa_stream.h>
#include "core/le_bytes.h"
#include "sim/calib_package.h"
#include "sim/epc_camera.h"
#include "sim/sensor_model.h"
#include "sim/tof_scene.h"
#include "support/epc_fixture.h"
#include "support/temp_dir.h"
#include "vexa_usb_ids.h"

namespace {

using bytes = std::vector<uint8_t>;
using vexa_sim::tof_scene;

// One image is 320 x 240 samples of two bytes, 153600 bytes. That is an exact multiple of 256 (600
// x 256), which the member size check further down depends on.
constexpr size_t kImageBytes = 320 * 240 * 2;
// Four planes of 320 x 240 samples at two bytes each, 614400 bytes in total.
constexpr size_t kDcsFrameBytes = 8 * 320 * 240;
constexpr size_t kHostFrameBuffer = 12288000;  // what the host's retrieval captures into

// --- ZIP reading (libzip, independent of the host's extraction) ---------------------------

struct zip_entry {
    std::string name;
    bytes data;
    uint8_t opsys = 0;
    uint32_t attrs = 0;
};

// Every member of an archive; `ok` false when libzip cannot read it.
std::vector<zip_entry> read_zip(const bytes &archive, bool *ok) {
    *ok = false;
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t *src = zip_source_buffer_create(archive.data(), archive.size(), 0, &err);
    // The error object is released before src is tested because nothing reads its details; a null
    // source is the sole sign of failure. It has to be initialised again before the next call uses
    // it.
    zip_error_fini(&err);
    if (src == nullptr) return {};
    zip_error_init(&err);
    // ZIP_CHECKCONS asks libzip for extra consistency checks, so an archive whose headers disagree
    // fails to open here. A successful open hands the source to the archive, which is why src is
    // freed by hand in the failure branch alone.
    zip_t *za = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err);
    zip_error_fini(&err);
    if (za == nullptr) {
        zip_source_free(src);
        return {};
    }
    std::vector<zip_entry> out;
    const zip_int64_t n = zip_get_num_entries(za, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        const auto idx = static_cast<zip_uint64_t>(i);
        zip_entry e;
        // The raw flag returns the name bytes as stored, without a character set conversion, so
        // the tests can compare names exactly.
        e.name = zip_get_name(za, idx, ZIP_FL_ENC_RAW);
        zip_file_get_external_attributes(za, idx, 0, &e.opsys, &e.attrs);
        zip_stat_t st;
        // Leaving the loop early keeps this entry out of the result, so the count comparison after
        // the loop turns the failure into ok = false. The later breaks work the same way.
        if (zip_stat_index(za, idx, 0, &st) != 0) break;
        e.data.resize(st.size);
        zip_file_t *f = zip_fopen_index(za, idx, 0);
        if (f == nullptr) break;
        const zip_int64_t got = zip_fread(f, e.data.data(), e.data.size());
        zip_fclose(f);
        // A short read counts as failure. Empty members and directories pass, since zero bytes
        // read equals a size of zero.
        if (got != static_cast<zip_int64_t>(st.size)) break;
        out.push_back(std::move(e));
    }
    *ok = static_cast<zip_int64_t>(out.size()) == n;
    // Discarding closes the archive without writing and drops its source. The source was created
    // without ownership of the buffer, so the caller's bytes remain untouched.
    zip_discard(za);
    return out;
}

// The fixed seed makes the bytes the same on each run, and pseudo-random data hardly compresses,
// so a ZIP or package built from it stays about as large as n.
bytes random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    bytes b(n);
    for (uint8_t &v : b)
        v = static_cast<uint8_t>(rng());
    return b;
}

// --- package and archive ------------------------------------------------------------------

TEST(CalibPackage, HeaderCarriesItsFieldsAndThePayloadSum) {
    struct hdr_case {
        vexa_sim::calib_package_header h;
        size_t payload;
    };
    // The sums for these payloads are 300 x 255 = 76500, which wraps to 10964, then 5 x 255 =
    // 1275, and 0 for the empty payload.
    const hdr_case cases[] = {{{1, 1, 1}, 300}, {{0, 1, 7}, 5}, {{1, 2, 0xA0B0C0D0u}, 0}};
    for (const hdr_case &c : cases) {
        const bytes payload(c.payload, 0xFF);  // 300 x 255 wraps the 16-bit sum
        const bytes pkg = vexa_sim::make_calib_package(payload, c.h);
        // The header takes 17 bytes: three single bytes, three 32-bit fields at offsets 3, 7 and
        // 11, and the 16-bit payload sum at offset 15. The payload follows directly.
        ASSERT_EQ(pkg.size(), 17 + c.payload);
        EXPECT_EQ(pkg[0], c.h.valid);
        EXPECT_EQ(pkg[1], 0);
        EXPECT_EQ(pkg[2], c.h.zip_flag);
        EXPECT_EQ(vexa::le::get_u32(pkg, 3), c.h.version);
        // The field at offset 7 counts header and payload together, while the one at 11 counts the
        // payload alone, so they differ by 17.
        EXPECT_EQ(vexa::le::get_u32(pkg, 7), pkg.size());
        EXPECT_EQ(vexa::le::get_u32(pkg, 11), c.payload);
        EXPECT_EQ(vexa::le::get_u16(pkg, 15), static_cast<uint16_t>(255 * c.payload));
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), pkg.begin() + 17));
    }
}

TEST(CalibPackage, InfoValueDescribesWhatTheFlashHolds) {
    const bytes full = vexa_sim::make_calib_package(bytes(40, 2), {1, 1, 9});
    const bytes v = vexa_sim::calib_info_value(full);
    ASSERT_EQ(v.size(), 17u);
    EXPECT_EQ(v[0], 1);
    EXPECT_EQ(v[1], 0);
    EXPECT_EQ(v[2], 0);  // not the ZIP flag: the host reads nothing there
    EXPECT_EQ(vexa::le::get_u32(v, 3), 9u);
    EXPECT_EQ(vexa::le::get_u32(v, 7), full.size());
    EXPECT_EQ(vexa::le::get_u32(v, 11), 40u);
    // Forty payload bytes of value 2 add up to 80.
    EXPECT_EQ(vexa::le::get_u16(v, 15), 80u);

    // An empty flash still gives a full-length value, all zero, rather than an empty one.
    EXPECT_EQ(vexa_sim::calib_info_value({}), bytes(17, 0));
    // A package shorter than its header: only what is there is described.
    const bytes stub{1, 0, 1, 5, 0};
    // The five stub bytes end inside the version field, which spans offsets 3 to 6. The version
    // therefore reads as 0 although its first byte is 5, and the size is the real five bytes.
    const bytes s = vexa_sim::calib_info_value(stub);
    ASSERT_EQ(s.size(), 17u);
    EXPECT_EQ(s[0], 1);
    EXPECT_EQ(vexa::le::get_u32(s, 3), 0u);
    EXPECT_EQ(vexa::le::get_u32(s, 7), 5u);
    EXPECT_EQ(vexa::le::get_u32(s, 11), 0u);
}

TEST(CalibPackage, ZipKeepsHostileNamesSymlinksAndDirectories) {
    const std::vector<vexa_sim::zip_member> members = {
        {"calib_and_param_042.bin", random_bytes(5000, 1)},
        {"/abs/x.bin", {1, 2, 3}},
        {"../evil.bin", {4}},
        {"dir/../../x", {5, 6}},
        {"link", {'/', 'e', 't', 'c'}, true},
        {"sub/", {}, false, true},
        {"empty.bin", {}},
    };
    bool ok = false;
    const std::vector<zip_entry> got = read_zip(vexa_sim::make_zip(members), &ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(got.size(), members.size());
    // Members are compared by index, so the archive must also keep the order in which they were
    // given.
    for (size_t i = 0; i < members.size(); ++i) {
        SCOPED_TRACE(members[i].name);
        EXPECT_EQ(got[i].name, members[i].name);
        if (!members[i].directory) {
            EXPECT_EQ(got[i].data, members[i].data);
        }
        // For entries made on Unix, the upper 16 bits of the external attributes hold the file
        // mode, which S_ISLNK then examines.
        const uint32_t mode = got[i].attrs >> 16;
        if (members[i].symlink) {
            EXPECT_EQ(got[i].opsys, ZIP_OPSYS_UNIX);
            EXPECT_TRUE(S_ISLNK(mode));
        } else {
            // The mode bits mean something only together with the Unix system code, so an ordinary
            // member fails here just when both say symlink.
            EXPECT_FALSE(got[i].opsys == ZIP_OPSYS_UNIX && S_ISLNK(mode));
        }
    }
}

TEST(CalibPackage, MemberIsTheParameterFileThenTheImages) {
    EXPECT_EQ(vexa_sim::calib_member_name(7), "calib_and_param_007.bin");
    // Three digits are a minimum width: 7 is padded to 007, while 1234 keeps all four digits.
    EXPECT_EQ(vexa_sim::calib_member_name(1234), "calib_and_param_1234.bin");

    tof_scene plain(320, 240);
    EXPECT_TRUE(vexa_sim::calib_member_data(plain, 7, 42, 1).empty()) << "no response error";

    vexa_test::TempDir dir;
    // Each size is below 256, so it survives as the remainder once the images, a multiple of 256,
    // are added. With 20 bytes and three images the member has 460820 bytes, and 460820 mod 256 is
    // 20.
    for (const uint32_t param_bytes : {16u, 20u, 24u}) {
        SCOPED_TRACE(param_bytes);
        vexa_sim::drnu_calibration cal;
        cal.param_file_bytes = param_bytes;
        cal.num_distances = 3;
        tof_scene scene(320, 240);
        scene.set_response_error(cal, 3, 200, 30);
        const bytes member = vexa_sim::calib_member_data(scene, 7, 42, 0);
        ASSERT_EQ(member.size(), param_bytes + 3 * kImageBytes);
        EXPECT_EQ(member.size() % 256, param_bytes) << "the host splits at size mod 256";
        // The very files the scene writes for its calibration set.
        ASSERT_TRUE(scene.write_calibration(dir.path(), 7, 42, 0));
        const std::string param =
            vexa_test::read_file(dir.path() / vexa_sim::drnu_param_file_name(7, 42, 0));
        const std::string images =
            vexa_test::read_file(dir.path() / vexa_sim::drnu_images_file_name(7, 42, 0));
        EXPECT_EQ(std::string(member.begin(), member.begin() + param_bytes), param);
        EXPECT_EQ(std::string(member.begin() + param_bytes, member.end()), images);
    }
}

// --- the camera through the real libusb -----------------------------------------------

// A raw libusb connection to the virtual camera, speaking its control protocol.
class usb_link {
public:
    // A failure at any step leaves h_ null, which open() reports, while a context that was created
    // stays for the destructor to release. The interface has to be claimed before the bulk
    // endpoint can be used.
    usb_link() {
        if (libusb_init(&ctx_) != 0) return;
        h_ = libusb_open_device_with_vid_pid(ctx_, VEXA_USB_VENDOR_ID, VEXA_USB_PRODUCT_ID);
        if (h_ == nullptr) return;
        libusb_set_auto_detach_kernel_driver(h_, 1);
        if (libusb_set_configuration(h_, 1) != 0 || libusb_claim_interface(h_, 0) != 0) {
            // Closing and clearing the handle here keeps the destructor from releasing an
            // interface that was not claimed.
            libusb_close(h_);
            h_ = nullptr;
        }
    }
    // The order matters: the interface is released through the handle, and the handle belongs to
    // the context, so the context goes last.
    ~usb_link() {
        if (h_ != nullptr) {
            libusb_release_interface(h_, 0);
            libusb_close(h_);
        }
        if (ctx_ != nullptr) libusb_exit(ctx_);
    }
    usb_link(const usb_link &) = delete;
    usb_link &operator=(const usb_link &) = delete;

    bool open() const { return h_ != nullptr; }

    // An OUT command and the status reply that must name it with success.
    bool command(uint8_t request, uint16_t value, bytes data) {
        // 0x22 is a class request to an endpoint in the host-to-device direction; 0xA2, used for
        // replies, is the same with the direction bit set. A negative libusb error or a short
        // transfer fails the size comparison, and the status is then not read.
        const int n = libusb_control_transfer(h_, 0x22, request, value, 0, data.data(),
                                              static_cast<uint16_t>(data.size()), kTimeoutMs);
        if (n != static_cast<int>(data.size())) return false;
        return status_ok(request, value);
    }
    // Success needs a full 63-byte reply with a zero first byte, followed by the request code and
    // the low byte of the value. Checking those two ties the reply to the command just sent.
    bool status_ok(uint8_t request, uint16_t value) {
        std::array<uint8_t, 63> st{};
        const int n = libusb_control_transfer(h_, 0xA2, 0xB0, 0, 0, st.data(), 63, kTimeoutMs);
        return n == 63 && st[0] == 0 && st[1] == request && st[2] == static_cast<uint8_t>(value);
    }

    // An item is a fixed 20-byte record: id, length, then 18 value bytes, zero-padded or cut to
    // fit. The length byte is taken as given and not checked against the value, which lets tests
    // send items whose length and content disagree.
    static bytes item(uint8_t id, uint8_t len, const bytes &value) {
        bytes b(20, 0);
        b[0] = id;
        b[1] = len;
        std::copy_n(value.begin(), std::min<size_t>(value.size(), 18), b.begin() + 2);
        return b;
    }
    // All items travel in one OUT transfer, back to back, so they are accepted or refused as one
    // command with one status.
    bool param_set(const std::vector<bytes> &items) {
        bytes block;
        for (const bytes &i : items)
            block.insert(block.end(), i.begin(), i.end());
        return command(0xC0, 3, block);
    }
    // The value bytes of one parameter as the camera reports them (its length byte applied).
    bool param_get(uint8_t id, bytes &value) {
        // Reading takes two steps: an OUT item names the parameter, then an IN transfer fetches
        // it, and each step is confirmed by its own status reply.
        if (!command(0xC0, 4, item(id, 0, {}))) return false;
        bytes reply(20, 0);
        const int n = libusb_control_transfer(h_, 0xA2, 0xC0, 4, 0, reply.data(), 20, kTimeoutMs);
        // The limit of 18 keeps the copy below within the 20-byte reply. On any failure the
        // caller's value is left as it was.
        if (n != 20 || reply[0] != id || reply[1] > 18 || !status_ok(0xC0, 4)) return false;
        value.assign(reply.begin() + 2, reply.begin() + 2 + reply[1]);
        return true;
    }
    bool set_mode(uint8_t mode) { return param_set({item(0, 1, {mode})}); }
    bool start() { return command(0xC2, 4, {0, 0, 0, 0}); }
    bool stop() { return command(0xC2, 5, {0xC2}); }

    // One bulk transfer of `room` bytes; the libusb result, the bytes in `got`.
    int read(size_t room, bytes &got, unsigned timeout_ms = kTimeoutMs) {
        got.assign(room, 0);
        int n = 0;
        const int r =
            libusb_bulk_transfer(h_, 0x81, got.data(), static_cast<int>(room), &n, timeout_ms);
        // The buffer is trimmed to what arrived even when the transfer ended in an error, so a
        // time-out with partial data still delivers that data.
        got.resize(static_cast<size_t>(n));
        return r;
    }

private:
    static constexpr unsigned kTimeoutMs = 5000;  // only ever reached on a failure
    libusb_context *ctx_ = nullptr;
    libusb_device_handle *h_ = nullptr;
};

// The library's deframer over the stream that a link reads, as the host assembles frames.
struct host_frames {
    host_frames() {
        const zq_stream_cfg cfg{4};
        s = zq_stream_create(&cfg);
    }
    ~host_frames() { zq_stream_destroy(s); }
    host_frames(const host_frames &) = delete;
    host_frames &operator=(const host_frames &) = delete;

    // Reads transfers of 153600 bytes (the host's) until a frame is complete; false when the
    // camera stops sending first.
    bool next(usb_link &link, bytes &frame, zq_raw_frame_info &info) {
        for (;;) {
            // The buffer is restored to full size on each pass because the caller may hand in a
            // vector of any size, including one trimmed by an earlier frame.
            frame.assign(kHostFrameBuffer, 0);
            // Fetching comes before reading, so a frame already completed by earlier input is
            // returned without waiting for more USB data.
            if (zq_stream_fetch_frames(s, frame.data(), static_cast<int32_t>(frame.size()), 1,
                                       &info, 0) == 1) {
                frame.resize(info.frlen);
                return true;
            }
            bytes got;
            // An error ends the wait only if nothing arrived; bytes that came before a time-out
            // are still fed to the deframer and may complete the frame.
            if (link.read(153600, got) != 0 && got.empty()) return false;
            zq_stream_feed_input(s, got.data(), static_cast<int32_t>(got.size()));
        }
    }

    zq_stream *s = nullptr;
};

class SimEpc : public vexa_test::EpcCameraTest {
protected:
    void TearDown() override {
        link_.reset();  // while the testbed still answers its release and close
        EpcCameraTest::TearDown();
    }

    // Adds the camera and connects to it.
    void connect(const vexa_sim::epc_camera_options &o = {},
                 std::shared_ptr<tof_scene> scene = vexa_sim::demo_scene()) {
        // The camera has to exist first, because the usb_link constructor looks for it by vendor
        // and product id straight away.
        add_epc_camera(o, std::move(scene));
        link_ = std::make_unique<usb_link>();
        ASSERT_TRUE(link_->open());
    }
    // Nothing more arrives: a transfer ends by its (short) time-out with no data.
    void expect_silence() {
        bytes got;
        // Only a time-out counts as silence; a stall or a lost device gives another libusb result
        // and fails the test.
        EXPECT_EQ(link_->read(153600, got, 200), LIBUSB_ERROR_TIMEOUT);
        EXPECT_TRUE(got.empty());
    }

    std::unique_ptr<usb_link> link_;
};

// A value that is too short reads as 0, so the expectation using it fails instead of the read
// running past the end.
uint32_t u32_at(const bytes &b, size_t off) {
    return b.size() >= off + 4 ? vexa::le::get_u32(b, off) : 0;
}

TEST_F(SimEpc, IdentityAndCalibrationInformation) {
    struct id_case {
        const char *version;
        uint16_t chip;
        uint16_t wafer;
    };
    for (const id_case c : {id_case{"1.5", 42, 7}, id_case{"2.0b", 300, 12}}) {
        SCOPED_TRACE(c.version);
        vexa_sim::epc_camera_options o;
        o.fw_version_text = c.version;
        o.chip_id = c.chip;
        o.wafer_id = c.wafer;
        const vexa_sim::camera_firmware::identity id = vexa_sim::epc_identity(o);
        EXPECT_EQ(id.product, std::string("VX-E2-") + c.version);
        // A version text starting with 2 selects calibration set 0, the other case here selects
        // set 1. The set is the last argument that calib_member_data() takes later on.
        EXPECT_EQ(vexa_sim::epc_calibration_set(o), c.version[0] == '2' ? 0 : 1);
        const uint16_t words[4] = {o.part_version, c.chip, c.wafer, 0};
        EXPECT_TRUE(std::equal(words, words + 4, id.chip_info));
        EXPECT_NE(id.version[1], 0) << "a firmware version in word 1";
    }

    vexa_sim::epc_camera_options o;
    o.chip_id = 42;
    o.wafer_id = 7;
    connect(o);
    bytes v;
    ASSERT_TRUE(link_->param_get(3, v));
    EXPECT_EQ(std::string(v.begin(), v.end()), "VX-E2-1.5");
    ASSERT_TRUE(link_->param_get(7, v));
    ASSERT_GE(v.size(), 6u);
    EXPECT_EQ(vexa::le::get_u16(v, 0), o.part_version);
    EXPECT_EQ(vexa::le::get_u16(v, 2), 42);
    EXPECT_EQ(vexa::le::get_u16(v, 4), 7);
    ASSERT_TRUE(link_->param_get(13, v));
    // The value is little-endian: 0x02BC is 700.
    EXPECT_EQ(v, (bytes{0xBC, 0x02})) << "700 us at power-on";

    // Parameter 8: a valid package whose size is the calibration member's ZIP plus header.
    ASSERT_TRUE(link_->param_get(8, v));
    ASSERT_EQ(v.size(), 17u);
    EXPECT_EQ(v[0], 1);
    EXPECT_EQ(u32_at(v, 3), 1u);
    EXPECT_GT(u32_at(v, 7), 17u);
    // The announced size must fit the buffer that host_frames::next() fetches into, since the
    // package arrives as a single frame.
    EXPECT_LE(u32_at(v, 7), kHostFrameBuffer);
    EXPECT_EQ(u32_at(v, 11), u32_at(v, 7) - 17);
}

TEST_F(SimEpc, DataUploadSendsThePackageAsOneFrameThenNothing) {
    vexa_sim::epc_camera_options o;
    o.chip_id = 42;
    connect(o);
    vexa_sim::camera_firmware &fw = epc_firmware();
    bytes info;
    ASSERT_TRUE(link_->param_get(8, info));
    // The size announced through parameter 8 is kept and later compared with the length of the
    // frame actually sent.
    const uint32_t fsize = u32_at(info, 7);

    // The mode is written before the start command, which then triggers an upload instead of a DCS
    // capture.
    ASSERT_TRUE(link_->set_mode(9));
    ASSERT_TRUE(link_->start());
    host_frames host;
    bytes pkg;
    zq_raw_frame_info fi{};
    ASSERT_TRUE(host.next(*link_, pkg, fi));
    // Upload frames are told apart by format 171 and by zero width and height; DCS frames use
    // format 2.
    EXPECT_EQ(fi.frfmt, 171);
    EXPECT_EQ(fi.width, 0);
    EXPECT_EQ(fi.height, 0);
    ASSERT_EQ(fi.frlen, fsize);
    // Waiting for silence before reading the counters shows that the package is sent once per
    // start and is not repeated like a picture stream.
    expect_silence();
    EXPECT_EQ(fw.package_uploads(), 1u);
    EXPECT_EQ(fw.frames_sent(), 1u);

    // The package: header, then a ZIP holding the member named by the chip id.
    ASSERT_GE(pkg.size(), 17u);
    EXPECT_EQ(pkg[0], 1);
    EXPECT_EQ(pkg[2], 1);
    const uint32_t payload = vexa::le::get_u32(pkg, 11);
    ASSERT_EQ(payload, pkg.size() - 17);
    bool ok = false;
    const std::vector<zip_entry> members = read_zip(bytes(pkg.begin() + 17, pkg.end()), &ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(members.size(), 1u);
    EXPECT_EQ(members[0].name, "calib_and_param_042.bin");
    const size_t n_images = static_cast<size_t>(o.calibration.num_distances);
    EXPECT_EQ(members[0].data.size(), o.calibration.param_file_bytes + n_images * kImageBytes);
    EXPECT_EQ(members[0].data, vexa_sim::calib_member_data(epc_scene(), o.wafer_id, 42, 1));

    // Back in normal mode a capture streams DCS frames again.
    ASSERT_TRUE(link_->stop());
    ASSERT_TRUE(link_->set_mode(0));
    ASSERT_TRUE(link_->start());
    // A fresh deframer starts without any state from the upload, so the next frame comes purely
    // from the new capture.
    host_frames host2;
    bytes frame;
    ASSERT_TRUE(host2.next(*link_, frame, fi));
    EXPECT_EQ(fi.frfmt, 2);
    EXPECT_EQ(fi.frlen, kDcsFrameBytes);
    EXPECT_EQ(fw.package_uploads(), 1u);
}

TEST_F(SimEpc, LargePackagePassesAsOneFrame) {
    connect();
    // 5 MiB that do not compress: several stream packets, one frame.
    const bytes pkg = vexa_sim::make_calib_package(random_bytes(5u << 20, 9));
    // The package is replaced after connecting, and parameter 8 must describe the new one at once.
    // Its 5242880 payload bytes plus 17 still fit the 12288000-byte frame buffer.
    epc_firmware().set_calibration_package(pkg);
    bytes info;
    ASSERT_TRUE(link_->param_get(8, info));
    EXPECT_EQ(u32_at(info, 7), pkg.size());

    ASSERT_TRUE(link_->set_mode(9));
    ASSERT_TRUE(link_->start());
    host_frames host;
    bytes got;
    zq_raw_frame_info fi{};
    ASSERT_TRUE(host.next(*link_, got, fi));
    EXPECT_EQ(fi.frfmt, 171);
    EXPECT_TRUE(got == pkg) << "the frame is the package, byte for byte";
    EXPECT_GT(epc_firmware().packets_sent(), 1u);
    expect_silence();
}

TEST_F(SimEpc, WithoutPackageTheInformationIsZeroAndUploadSendsNothing) {
    vexa_sim::epc_camera_options o;
    o.has_package = false;
    connect(o);
    bytes info;
    ASSERT_TRUE(link_->param_get(8, info));
    EXPECT_EQ(info, bytes(17, 0));
    ASSERT_TRUE(link_->set_mode(9));
    // The start command is still accepted without a package; the missing package shows only as
    // silence and an unchanged upload count.
    ASSERT_TRUE(link_->start());
    expect_silence();
    EXPECT_EQ(epc_firmware().package_uploads(), 0u);
}

TEST_F(SimEpc, ParamWritesKeepEveryItemAsItTravelled) {
    connect();
    vexa_sim::camera_firmware &fw = epc_firmware();
    // Records are later matched by index, so anything written earlier must be gone first.
    fw.clear_param_writes();
    // As the host sends them: the mode, the automatic integration time (length 0), and the
    // DCS re-sync request with stray bytes past its length.
    bytes sync(18, 0xAA);
    sync[0] = 1;
    sync[1] = 0x34;
    sync[2] = 0x12;
    const std::vector<bytes> items = {usb_link::item(0, 1, {9}),
                                      usb_link::item(13, 0, {0x2C, 0x01}),
                                      usb_link::item(17, 1, sync)};
    ASSERT_TRUE(link_->param_set(items));
    const auto writes = fw.param_writes();
    ASSERT_EQ(writes.size(), items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(writes[i].id, items[i][0]);
        EXPECT_EQ(writes[i].len, items[i][1]);
        EXPECT_TRUE(
            std::equal(writes[i].value.begin(), writes[i].value.end(), items[i].begin() + 2));
    }
    // 0x012C is 300. Parameter 13 keeps both bytes although its item had length 0, whereas
    // parameter 17 below keeps just the one byte its length announces.
    EXPECT_EQ(fw.param(13), (bytes{0x2C, 0x01})) << "the u16, whatever the length byte says";
    EXPECT_EQ(fw.param(17), (bytes{1}));

    // A command the camera refuses leaves no record.
    fw.clear_param_writes();
    // The fault is set for request 0xC0 with value 3, exactly what param_set() sends. The refused
    // write carries 16, so the 300 still found afterwards proves that nothing was stored.
    fw.fault_fail_command(0xC0, 3, "busy writing");
    EXPECT_FALSE(link_->param_set({usb_link::item(13, 2, {0x10, 0x00})}));
    EXPECT_TRUE(fw.param_writes().empty());
    EXPECT_EQ(fw.param(13), (bytes{0x2C, 0x01}));
}

// Pixels of a DCS frame (planes in readout order) by image position.
struct dcs_view {
    // The view only refers to the frame, so the vector must outlive it and stay unresized. at()
    // does no size check of its own and expects a full DCS frame.
    const bytes &frame;
    std::array<uint16_t, 4> at(uint32_t x, uint32_t y) const {
        const size_t n = 320 * 240;
        // The image row is first mapped to its readout row. Plane p then starts p x 76800 samples
        // in, and the factor 2 turns sample positions into byte offsets, so the same pixel lies
        // 153600 bytes further on in each plane.
        const size_t r = size_t{tof_scene::readout_row(y, 240)} * 320 + x;
        std::array<uint16_t, 4> d{};
        for (size_t p = 0; p < 4; ++p)
            d[p] = vexa::le::get_u16(frame, 2 * (p * n + r));
        return d;
    }
    // Samples at either end of the range are bad: 0 and 1 at the bottom, kDcsMax and above at the
    // top.
    static bool bad(uint16_t s) { return s <= 1 || s >= vexa_sim::kDcsMax; }
    // Pixels with a sample the host's automatic integration time counts as bad.
    size_t bad_pixels() const {
        size_t k = 0;
        for (uint32_t y = 0; y < 240; ++y) {
            for (uint32_t x = 0; x < 320; ++x) {
                const auto d = at(x, y);
                // A pixel counts once however many of its four samples are bad, so the result can
                // be compared with areas in pixels.
                k += std::any_of(d.begin(), d.end(), bad) ? 1 : 0;
            }
        }
        return k;
    }
};

TEST_F(SimEpc, ExposureFollowsTheIntegrationTime) {
    connect();
    constexpr size_t kSaturatedPatch = 40 * 40;
    constexpr size_t kBox = 120 * 80;  // amplitude 1500
    struct exposure_case {
        uint16_t intg_us;
        size_t bad_pixels;
    };
    // Up to 1.36 x 700 us the brightest plane still fits the ADC range; at 1400 us it clips.
    const exposure_case cases[] = {
        {700, kSaturatedPatch}, {350, kSaturatedPatch}, {1400, kSaturatedPatch + kBox}};
    // Representative pixels (image x, y) and their scene amplitudes.
    struct probe {
        uint32_t x, y;
        float amp;
    };
    const probe probes[] = {{10, 230, 200}, {80, 60, 600}, {240, 60, 1000}, {160, 180, 1500}};
    for (const exposure_case &c : cases) {
        SCOPED_TRACE(c.intg_us);
        bytes t(2);
        vexa::le::put_u16(t, 0, c.intg_us);
        ASSERT_TRUE(link_->param_set({usb_link::item(13, 0, t)}));  // as the host sends it
        ASSERT_TRUE(link_->start());
        // Each exposure gets its own deframer, and the capture is stopped before the next write,
        // so no frame from the previous integration time can be measured.
        host_frames host;
        bytes frame;
        zq_raw_frame_info fi{};
        ASSERT_TRUE(host.next(*link_, frame, fi));
        ASSERT_TRUE(link_->stop());
        ASSERT_EQ(frame.size(), kDcsFrameBytes);

        const dcs_view v{frame};
        EXPECT_EQ(v.bad_pixels(), c.bad_pixels);
        const double scale = c.intg_us / 700.0;
        for (const probe &p : probes) {
            const double want = p.amp * scale;
            // Of the probes only amplitude 1500 at 1400 us is skipped, where 3000 is wanted; the
            // 1000 probe doubles to 2000 and is still measured.
            if (want > 2046) continue;  // clipped: counted above
            const auto d = v.at(p.x, p.y);
            // Subtracting opposite samples cancels their common level and leaves the two signal
            // components. The 16-bit samples are promoted to int first, so negative differences
            // keep their sign.
            const uint16_t amp = vexa_sim::phase_codec::amplitude(d[2] - d[0], d[3] - d[1]);
            EXPECT_NEAR(amp, want, vexa_sim::amplitude_tolerance(static_cast<uint32_t>(want)))
                << "pixel " << p.x << "," << p.y;
        }
    }
}

TEST_F(SimEpc, NormalCaptureStreamsTheSceneWithItsTemperatures) {
    connect();
    // The temperatures are set before the start so that the first frame already carries them.
    set_epc_temperatures(405, 377);
    ASSERT_TRUE(link_->start());
    host_frames host;
    bytes frame;
    zq_raw_frame_info fi{};
    ASSERT_TRUE(host.next(*link_, frame, fi));
    EXPECT_EQ(fi.frfmt, 2);
    EXPECT_EQ(fi.width, 320);
    EXPECT_EQ(fi.height, 240);
    EXPECT_EQ(fi.frlen, kDcsFrameBytes);
    EXPECT_EQ(fi.sensor_temp, 405);
    EXPECT_EQ(fi.ib_temp, 377);
    EXPECT_EQ(epc_stream().last_mod_freq_khz(),
              vexa_sim::sensor_mod_freq_khz(epc_firmware().sensor_registers()));

    // The samples are what the host's DCS consistency check expects of a sound frame: both
    // pair sums near twice the common level everywhere but in the saturated patch.
    const dcs_view v{frame};
    size_t off_pairs = 0;
    for (uint32_t y = 0; y < 240; ++y) {
        for (uint32_t x = 0; x < 320; ++x) {
            const auto d = v.at(x, y);
            // One unsigned comparison checks both limits: sums from 4017 to 4175 pass, which is
            // 4096 plus or minus 79, and a smaller sum wraps to a huge number and fails.
            const auto in_range = [](uint32_t sum) { return sum - 4017u < 159u; };
            // A pixel is counted once if either pair is off. The expected total of 1600 therefore
            // means that the patch fails completely and the rest of the image not at all.
            off_pairs += in_range(d[0] + d[2]) && in_range(d[1] + d[3]) ? 0 : 1;
        }
    }
    EXPECT_EQ(off_pairs, 40u * 40u);
}

}  // namespace
