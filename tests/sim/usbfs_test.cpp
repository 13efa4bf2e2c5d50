// SPDX-License-Identifier: Apache-2.0
// The usbfs emulation seen through the real libusb: enumeration, control and bulk traffic
// answered by a small scripted model, stalls, time-outs, cancels, unplug and re-plug.
#include <libusb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sim/usbfs.h"
#include "support/wait.h"

namespace {

using namespace vexa_sim;
using namespace std::chrono_literals;

// The two bytes of each ID differ, so a swapped byte order in the descriptors would show. The
// enumeration tests also use kVid to tell the emulated devices from whatever else libusb lists,
// such as root hubs.
constexpr uint16_t kVid = 0x1234, kPid = 0x5678;
// Bit 7 of an endpoint address is the direction: 0x81 and 0x83 are IN endpoints 1 and 3, 0x02 is
// OUT endpoint 2.
constexpr uint8_t kEpIn = 0x81, kEpOut = 0x02, kEpInt = 0x83;
constexpr unsigned kLong_ms = 10000;  ///< upper bound against hangs, never reached

// The layout is 18 bytes of device descriptor, then 39 bytes of configuration: 9 + 9 + 3 * 7.
// Other tests index into this vector by fixed offset (17 is the configuration count, 18 the start
// of the configuration, 20 its total length, 27 the interface descriptor), so a field added or
// removed here moves those offsets too.
std::vector<uint8_t> test_descriptors() {
    // clang-format off
    return {
        // device: USB 2.0, vendor class, ep0 64 bytes, strings 1/2/3, one configuration
        0x12, 0x01, 0x00, 0x02, 0xff, 0x00, 0x00, 0x40,
        kVid & 0xff, kVid >> 8, kPid & 0xff, kPid >> 8, 0x00, 0x01, 0x01, 0x02, 0x03, 0x01,
        // configuration 1: one interface, 39 bytes
        0x09, 0x02, 39, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32,
        // interface 0, three endpoints
        0x09, 0x04, 0x00, 0x00, 0x03, 0xff, 0x00, 0x00, 0x00,
        // bulk IN 0x81, bulk OUT 0x02 (512 bytes), interrupt IN 0x83 (64 bytes)
        0x07, 0x05, kEpIn, 0x02, 0x00, 0x02, 0x00,
        0x07, 0x05, kEpOut, 0x02, 0x00, 0x02, 0x00,
        0x07, 0x05, kEpInt, 0x03, 0x40, 0x00, 0x01,
    };
    // clang-format on
}

// Gives the expected byte at offset i, so shifted or misplaced data is noticed. It wraps modulo
// 256: i = 36 gives 255, i = 37 gives 262, stored as 6. Since 7 is odd, the sequence repeats only
// after 256 bytes.
uint8_t pattern(size_t i) {
    return static_cast<uint8_t>(i * 7 + 3);
}

// A scripted device. Everything it records or is told is guarded by its own mutex, which is
// never held while it calls its port.
class test_model final : public usb_device_model {
public:
    using control_fn = std::function<usb_reply(const usb_setup &, std::span<uint8_t>)>;
    using bulk_fn = std::function<usb_reply(uint8_t, std::span<uint8_t>)>;

    // A null port is the device's farewell. The flag is kept apart from port_ because port_ is
    // null before the first attach as well.
    void attach(usb_port *p) override {
        std::lock_guard<std::mutex> l(mu_);
        port_ = p;
        if (!p) detached_ = true;
    }

    // Logs the setup packet before answering, so the tests can count the requests that got this
    // far. The scripted function runs with mu_ held: it must not call back into this model,
    // because the mutex is not recursive.
    usb_reply control(const usb_setup &s, std::span<uint8_t> data) override {
        std::lock_guard<std::mutex> l(mu_);
        setups_.push_back(s);
        // Bit 7 clear means host to device, so data already holds the host's bytes. For an IN
        // request it is the space to fill and there is nothing to record.
        if (!(s.request_type & 0x80)) out_data_.assign(data.begin(), data.end());
        // Without a script the request is stalled, so an unexpected control transfer fails at once
        // instead of hanging the test.
        return on_control_ ? on_control_(s, data) : usb_reply::fail(EPIPE);
    }

    // Answers an offered IN transfer from the first source that applies: a requested unplug, then
    // the oldest queued chunk, then the scripted function, and otherwise wait(), which leaves the
    // transfer pending. Each call counts as one offer, whatever the answer.
    usb_reply bulk_in(uint8_t ep, std::span<uint8_t> buf) override {
        bool unplug = false;
        usb_port *p = nullptr;
        {
            std::lock_guard<std::mutex> l(mu_);
            ++offers_;
            last_ep_ = ep;
            // Reads and resets the flag in one step, so one request unplugs on one offer.
            unplug = std::exchange(unplug_on_offer_, false);
            // The pointer is copied under the lock because it is used after the lock is released.
            p = port_;
            if (!unplug) {
                if (!chunks_.empty()) {
                    std::vector<uint8_t> c = std::move(chunks_.front());
                    chunks_.erase(chunks_.begin());
                    // One chunk answers one offer. Bytes beyond the buffer are dropped with the
                    // chunk and not kept for the next transfer, so a test has to size its buffer
                    // for the whole chunk.
                    size_t n = std::min(c.size(), buf.size());
                    // An empty chunk is a valid script and completes the transfer with zero bytes.
                    // The copy is skipped then because the data pointer of an empty vector may be
                    // null.
                    if (n > 0) std::memcpy(buf.data(), c.data(), n);
                    return usb_reply::ok(static_cast<int32_t>(n));
                }
                return on_bulk_ ? on_bulk_(ep, buf) : usb_reply::wait();
            }
        }
        // The lock has been released by now, so the model can be called again while the unplug is
        // in progress without deadlocking on mu_.
        p->unplug();  // from inside the callback, on the emulation's thread
        return usb_reply::wait();
    }

    void halt_cleared(uint8_t ep) override {
        std::lock_guard<std::mutex> l(mu_);
        cleared_.push_back(ep);
    }

    // --- scripting, from the test thread ---
    void on_control(control_fn f) {
        std::lock_guard<std::mutex> l(mu_);
        on_control_ = std::move(f);
    }
    // Passing nullptr makes the function empty, which brings back the default of leaving transfers
    // waiting.
    void on_bulk(bulk_fn f) {
        std::lock_guard<std::mutex> l(mu_);
        on_bulk_ = std::move(f);
    }
    // Queues data without telling the device. A transfer that is already waiting gets it at the
    // next offer, which the tests bring about with pump().
    void push_chunk(std::vector<uint8_t> c) {
        std::lock_guard<std::mutex> l(mu_);
        chunks_.push_back(std::move(c));
    }
    void unplug_on_next_offer() {
        std::lock_guard<std::mutex> l(mu_);
        unplug_on_offer_ = true;
    }
    // Returns a copy, as do the other getters, so a test can inspect it while the emulation's
    // thread goes on recording.
    std::vector<usb_setup> setups() {
        std::lock_guard<std::mutex> l(mu_);
        return setups_;
    }
    std::vector<uint8_t> out_data() {
        std::lock_guard<std::mutex> l(mu_);
        return out_data_;
    }
    std::vector<uint8_t> cleared() {
        std::lock_guard<std::mutex> l(mu_);
        return cleared_;
    }
    int offers() {
        std::lock_guard<std::mutex> l(mu_);
        return offers_;
    }
    uint8_t last_ep() {
        std::lock_guard<std::mutex> l(mu_);
        return last_ep_;
    }
    bool detached() {
        std::lock_guard<std::mutex> l(mu_);
        return detached_;
    }

private:
    std::mutex mu_;
    usb_port *port_ = nullptr;
    bool detached_ = false;
    control_fn on_control_;
    bulk_fn on_bulk_;
    std::vector<std::vector<uint8_t>> chunks_;
    bool unplug_on_offer_ = false;
    std::vector<usb_setup> setups_;
    std::vector<uint8_t> out_data_;
    std::vector<uint8_t> cleared_;
    int offers_ = 0;
    uint8_t last_ep_ = 0;
};

// Builds the first n bytes of the pattern. Both sides of a comparison use it, so a short transfer
// of r bytes is checked against patterned(r).
std::vector<uint8_t> patterned(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = pattern(i);
    return v;
}

// One asynchronous transfer and its outcome.
struct async_xfer {
    libusb_transfer *t = nullptr;
    std::vector<uint8_t> buf;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    // The starting values of status and actual cannot be taken for a successful completion if the
    // callback has not run.
    libusb_transfer_status status = LIBUSB_TRANSFER_ERROR;
    int actual = -1;
    std::function<void(async_xfer &)> on_done;

    // libusb forbids freeing a transfer that is still active, so a submitted one must have
    // completed before this object goes away.
    ~async_xfer() {
        if (t) libusb_free_transfer(t);
    }
    // Runs on whichever thread is handling libusb events. The outcome is published under mu
    // together with done, so a waiter that sees done also sees the matching status and length.
    static void LIBUSB_CALL callback(libusb_transfer *t) {
        auto *x = static_cast<async_xfer *>(t->user_data);
        // Called before done is set and without the lock: once wait() returns true, the effects of
        // on_done are complete too. Waiting on the same transfer from inside on_done could not
        // succeed.
        if (x->on_done) x->on_done(*x);
        std::lock_guard<std::mutex> l(x->mu);
        x->status = t->status;
        x->actual = t->actual_length;
        x->done = true;
        x->cv.notify_all();
    }
    // Returns false if the callback has not run within kLong_ms. Something else must be handling
    // events meanwhile, which is what start_events() is for; this method does not do it.
    bool wait() {
        std::unique_lock<std::mutex> l(mu);
        return cv.wait_for(l, std::chrono::milliseconds(kLong_ms), [this] { return done; });
    }
};

class UsbfsTest : public ::testing::Test {
protected:
    // The testbed is created before the libusb context and TearDown() removes them in the opposite
    // order. A failed assertion here skips the test body but not TearDown().
    void SetUp() override {
        std::string err;
        tb_ = testbed::create(&err);
        ASSERT_TRUE(tb_) << err;
        ASSERT_EQ(libusb_init(&ctx_), 0);
    }

    // The order matters: the event thread uses ctx_, so it is joined first; handles must be closed
    // before their context is shut down; the devices go before the testbed that made them. The
    // check on ctx_ covers a SetUp() that stopped early.
    void TearDown() override {
        stop_events();
        for (auto *h : handles_)
            libusb_close(h);
        if (ctx_) libusb_exit(ctx_);
        devices_.clear();
        tb_.reset();
    }

    // Creates a device with the standard descriptors and strings and keeps ownership in devices_.
    // The returned pointer is valid until that entry is erased or the vector cleared, and it is
    // null, with a recorded failure, if creation failed.
    usbfs_device *add(test_model &m, uint8_t bus = 1, uint8_t port = 3, uint8_t addr = 5,
                      usb_speed speed = usb_speed::high) {
        usbfs_config cfg;
        cfg.bus = bus;
        cfg.port = port;
        cfg.addr = addr;
        cfg.speed = speed;
        cfg.descriptors = test_descriptors();
        cfg.manufacturer = "Vexa Test";
        cfg.product = "Usbfs Probe";
        cfg.serial = "SN0042";
        std::string err;
        auto d = tb_->add_device(cfg, m, &err);
        EXPECT_TRUE(d) << err;
        devices_.push_back(std::move(d));
        return devices_.back().get();
    }

    // A new model on a device at port and address `addr` of bus 1, opened; for cases that
    // each need a device of their own.
    struct rig {
        test_model &m;
        usbfs_device *dev;
        libusb_device_handle *h;
    };
    // The address doubles as the port number, so distinct addresses also give distinct ports.
    // Callers must avoid address 1, which belongs to the root hub, and any already in use.
    rig fresh(uint8_t addr) {
        test_model &m = model();
        usbfs_device *dev = add(m, 1, addr, addr);
        return {m, dev, open(1, addr)};
    }

    // Opens the device at bus/address in `ctx`, configured and with interface 0 claimed.
    libusb_device_handle *open(uint8_t bus = 1, uint8_t addr = 5, libusb_context *ctx = nullptr) {
        libusb_device **list = nullptr;
        ssize_t n = libusb_get_device_list(ctx ? ctx : ctx_, &list);
        libusb_device_handle *h = nullptr;
        for (ssize_t i = 0; i < n; ++i) {
            if (libusb_get_bus_number(list[i]) == bus &&
                libusb_get_device_address(list[i]) == addr) {
                EXPECT_EQ(libusb_open(list[i], &h), 0);
            }
        }
        // Drops the list's references to the devices. The opened one stays valid because the
        // handle holds a reference of its own.
        libusb_free_device_list(list, 1);
        if (!h) {
            ADD_FAILURE() << "no device at " << int(bus) << ":" << int(addr);
            return nullptr;
        }
        handles_.push_back(h);
        libusb_set_auto_detach_kernel_driver(h, 1);
        // The configuration is set before the claim because the request is refused as busy while
        // an interface is claimed.
        EXPECT_EQ(libusb_set_configuration(h, 1), 0);
        EXPECT_EQ(libusb_claim_interface(h, 0), 0);
        return h;
    }

    // Needed for asynchronous transfers, whose callbacks run only while someone handles events.
    // Call stop_events() before starting again: assigning to a std::thread that is still joinable
    // terminates the program.
    void start_events() {
        events_run_ = true;
        events_ = std::thread([this] {
            while (events_run_) {
                // The 50 ms limit bounds how long stop_events() waits for an idle loop to notice
                // the cleared flag.
                timeval tv{0, 50000};
                libusb_handle_events_timeout_completed(ctx_, &tv, nullptr);
            }
        });
    }
    // May be called when no thread was started or after it was already joined, so a test can stop
    // early and TearDown() can call it again.
    void stop_events() {
        events_run_ = false;
        if (events_.joinable()) events_.join();
    }

    // Submits an asynchronous bulk IN. A timeout of 0 means no limit. With rc given, the submit
    // result is handed to the caller; without it, a failed submission is a test failure.
    std::unique_ptr<async_xfer> submit_in(libusb_device_handle *h, size_t len,
                                          unsigned timeout_ms = 0, int *rc = nullptr,
                                          std::function<void(async_xfer &)> on_done = {}) {
        auto x = std::make_unique<async_xfer>();
        x->on_done = std::move(on_done);
        x->buf.assign(len, 0);
        x->t = libusb_alloc_transfer(0);
        libusb_fill_bulk_transfer(x->t, h, kEpIn, x->buf.data(), static_cast<int>(len),
                                  async_xfer::callback, x.get(), timeout_ms);
        // If this fails the callback will not run, so waiting on the returned object would last
        // the full kLong_ms and then report false.
        int r = libusb_submit_transfer(x->t);
        if (rc)
            *rc = r;
        else
            EXPECT_EQ(r, 0);
        return x;
    }

    // Submits a vendor IN request (0xc0 is device to host, vendor, device recipient) and returns
    // without waiting for the answer.
    std::unique_ptr<async_xfer> submit_control_in(libusb_device_handle *h, uint16_t len,
                                                  unsigned timeout_ms) {
        auto x = std::make_unique<async_xfer>();
        // libusb expects the 8-byte setup packet at the front of a control buffer and the data
        // after it: for len = 16 the buffer is 24 bytes.
        x->buf.assign(LIBUSB_CONTROL_SETUP_SIZE + len, 0);
        libusb_fill_control_setup(x->buf.data(), 0xc0, 0xb0, 0, 0, len);
        x->t = libusb_alloc_transfer(0);
        libusb_fill_control_transfer(x->t, h, x->buf.data(), async_xfer::callback, x.get(),
                                     timeout_ms);
        EXPECT_EQ(libusb_submit_transfer(x->t), 0);
        return x;
    }

    // Polls the predicate, so it has to tolerate being evaluated many times. It is for state
    // changed by other threads that offers nothing to wait on.
    template <class Pred>
    static bool eventually(Pred p) {
        return vexa_test::wait_until(p, std::chrono::milliseconds(kLong_ms));
    }

    // A model outlives its device: the device calls attach(nullptr) when destroyed.
    test_model &model() { return models_.emplace_back(); }

    // A deque, because emplace_back leaves references to existing elements valid and model() hands
    // such references out. Declared first, it is destroyed last, so the models outlive the devices
    // even without TearDown().
    std::deque<test_model> models_;
    std::unique_ptr<testbed> tb_;
    libusb_context *ctx_ = nullptr;
    std::vector<std::unique_ptr<usbfs_device>> devices_;
    std::vector<libusb_device_handle *> handles_;
    std::atomic<bool> events_run_{false};
    std::thread events_;
};

// --- enumeration ------------------------------------------------------------------------------

TEST_F(UsbfsTest, EnumeratesDevicesOnTwoBusesWithTheirLocationSpeedAndDescriptors) {
    struct where {
        uint8_t bus, port, addr;
        usb_speed speed;
        int libusb_speed;
    };
    // The first two share a bus and the third sits on another one, with speeds, ports and
    // addresses mixed so that a value taken from the wrong device does not match.
    const where devs[] = {
        {1, 3, 5, usb_speed::high, LIBUSB_SPEED_HIGH},
        {1, 4, 7, usb_speed::full, LIBUSB_SPEED_FULL},
        {2, 1, 9, usb_speed::high, LIBUSB_SPEED_HIGH},
    };
    for (const auto &d : devs)
        add(model(), d.bus, d.port, d.addr, d.speed);

    libusb_device **list = nullptr;
    ssize_t n = libusb_get_device_list(ctx_, &list);
    ASSERT_GT(n, 0);
    int found = 0;
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor dd{};
        ASSERT_EQ(libusb_get_device_descriptor(list[i], &dd), 0);
        // The list holds other entries too, at least the root hubs that are checked as parents
        // below.
        if (dd.idVendor != kVid) continue;
        EXPECT_EQ(dd.idProduct, kPid);
        EXPECT_EQ(dd.bNumConfigurations, 1);
        const uint8_t bus = libusb_get_bus_number(list[i]);
        const uint8_t addr = libusb_get_device_address(list[i]);
        // Bus and address identify a device; the order of the list is not relied on.
        const where *w = nullptr;
        for (const auto &d : devs)
            if (d.bus == bus && d.addr == addr) w = &d;
        ASSERT_NE(w, nullptr) << "unexpected device " << int(bus) << ":" << int(addr);
        ++found;
        SCOPED_TRACE(testing::Message() << "device " << int(bus) << ":" << int(addr));
        EXPECT_EQ(libusb_get_port_number(list[i]), w->port);
        EXPECT_EQ(libusb_get_device_speed(list[i]), w->libusb_speed);
        // The parent pointer is good only while the device list has not been freed, so this is
        // checked inside the loop.
        libusb_device *parent = libusb_get_parent(list[i]);
        ASSERT_NE(parent, nullptr);
        EXPECT_EQ(libusb_get_bus_number(parent), bus);
        EXPECT_EQ(libusb_get_device_address(parent), 1);

        libusb_config_descriptor *cd = nullptr;
        ASSERT_EQ(libusb_get_active_config_descriptor(list[i], &cd), 0);
        EXPECT_EQ(cd->bConfigurationValue, 1);
        ASSERT_EQ(cd->bNumInterfaces, 1);
        const auto &alt = cd->interface[0].altsetting[0];
        ASSERT_EQ(alt.bNumEndpoints, 3);
        EXPECT_EQ(alt.endpoint[0].bEndpointAddress, kEpIn);
        EXPECT_EQ(alt.endpoint[0].wMaxPacketSize, 512);
        // The low two bits of bmAttributes hold the transfer type.
        EXPECT_EQ(alt.endpoint[2].bmAttributes & 3, LIBUSB_TRANSFER_TYPE_INTERRUPT);
        libusb_free_config_descriptor(cd);
    }
    libusb_free_device_list(list, 1);
    // The checks in the loop pass trivially for a device that was not listed, so the count is what
    // catches a missing one.
    EXPECT_EQ(found, 3);
}

TEST_F(UsbfsTest, AnswersStandardDescriptorRequestsFromTheConfiguration) {
    test_model &m = model();
    add(m);
    libusb_device_handle *h = open();
    ASSERT_TRUE(h);
    // The indices match the string indices 1, 2 and 3 in the device descriptor. Index 4 has no
    // string and must stall, which libusb reports as a pipe error.
    struct {
        uint8_t index;
        const char *text;
    } const strings[] = {{1, "Vexa Test"}, {2, "Usbfs Probe"}, {3, "SN0042"}};
    for (const auto &s : strings) {
        unsigned char buf[64] = {};
        EXPECT_EQ(libusb_get_string_descriptor_ascii(h, s.index, buf, sizeof buf),
                  static_cast<int>(std::strlen(s.text)));
        EXPECT_STREQ(reinterpret_cast<char *>(buf), s.text);
    }
    unsigned char buf[64] = {};
    EXPECT_EQ(libusb_get_string_descriptor_ascii(h, 4, buf, sizeof buf), LIBUSB_ERROR_PIPE);

    // The whole configuration, and a request cut to its first 9 bytes.
    unsigned char cfg[64] = {};
    EXPECT_EQ(libusb_get_descriptor(h, LIBUSB_DT_CONFIG, 0, cfg, sizeof cfg), 39);
    // Offset 18 skips the device descriptor, so the reply is compared with the raw configuration
    // bytes.
    EXPECT_EQ(std::memcmp(cfg, test_descriptors().data() + 18, 39), 0);
    EXPECT_EQ(libusb_get_descriptor(h, LIBUSB_DT_CONFIG, 0, cfg, 9), 9);
    EXPECT_EQ(libusb_get_descriptor(h, LIBUSB_DT_CONFIG, 1, cfg, sizeof cfg), LIBUSB_ERROR_PIPE);
    int config = -1;
    EXPECT_EQ(libusb_get_configuration(h, &config), 0);
    EXPECT_EQ(config, 1);
    EXPECT_TRUE(m.setups().empty()) << "standard requests must not reach the model";
}

// Each step relies on the state left by the one before: the configuration is refused while
// interface 0 is claimed, the first release frees it, the second finds nothing to release, and
// then both setting and claiming work again.
TEST_F(UsbfsTest, ClaimsAndReleasesInterfacesLikeUsbfs) {
    test_model &m = model();
    add(m);
    libusb_device_handle *h = open();  // set configuration 1 and claim 0 succeeded
    ASSERT_TRUE(h);
    EXPECT_EQ(libusb_kernel_driver_active(h, 0), 0);
    EXPECT_EQ(libusb_set_configuration(h, 1), LIBUSB_ERROR_BUSY) << "interface still claimed";
    EXPECT_NE(libusb_claim_interface(h, 1), 0) << "no interface 1";
    EXPECT_EQ(libusb_release_interface(h, 0), 0);
    EXPECT_EQ(libusb_release_interface(h, 0), LIBUSB_ERROR_NOT_FOUND);
    EXPECT_EQ(libusb_set_configuration(h, 1), 0);
    EXPECT_EQ(libusb_claim_interface(h, 0), 0);
}

// --- control transfers ---------------------------------------------------------------------

TEST_F(UsbfsTest, ControlTransfersReachTheModelWithSetupAndData) {
    struct control_case {
        const char *name;
        uint8_t request_type;
        uint16_t length;
        usb_reply reply;
        int expect;  ///< libusb_control_transfer's result
    };
    // The fifth column is what libusb returns: a byte count, or an error mapped from the model's
    // errno. In the case that claims 4000 bytes for an 8-byte request the result is cut to 8, so
    // the model cannot report more than was asked for.
    const control_case cases[] = {
        {"out with data", 0x40, 4, usb_reply::ok(4), 4},
        {"in, full reply", 0xc0, 63, usb_reply::ok(63), 63},
        {"in, short reply", 0xc0, 63, usb_reply::ok(10), 10},
        {"in, model claims too much", 0xc0, 8, usb_reply::ok(4000), 8},
        {"stalled", 0xc0, 63, usb_reply::fail(EPIPE), LIBUSB_ERROR_PIPE},
        {"protocol error", 0x40, 0, usb_reply::fail(EPROTO), LIBUSB_ERROR_IO},
    };
    test_model &m = model();
    add(m);
    libusb_device_handle *h = open();
    ASSERT_TRUE(h);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        m.on_control([&c](const usb_setup &, std::span<uint8_t> data) {
            // Writes only for IN requests. On an OUT request data carries the host's bytes, which
            // the model has already recorded and which must stay as sent.
            for (size_t i = 0; i < data.size() && (c.request_type & 0x80); ++i)
                data[i] = pattern(i);
            return c.reply;
        });
        std::vector<uint8_t> buf =
            (c.request_type & 0x80) ? std::vector<uint8_t>(c.length) : patterned(c.length);
        const size_t before = m.setups().size();
        int r = libusb_control_transfer(h, c.request_type, 0xa2, 0x1234, 0xbeef, buf.data(),
                                        c.length, 1000);
        EXPECT_EQ(r, c.expect);
        auto setups = m.setups();
        // Exactly one more entry than before: the request arrived, and neither libusb nor the
        // emulation repeated it, not even after a stall.
        ASSERT_EQ(setups.size(), before + 1);
        const usb_setup &s = setups.back();
        EXPECT_EQ(s.request_type, c.request_type);
        EXPECT_EQ(s.request, 0xa2);
        EXPECT_EQ(s.value, 0x1234);
        EXPECT_EQ(s.index, 0xbeef);
        EXPECT_EQ(s.length, c.length);
        if (!(c.request_type & 0x80)) {
            EXPECT_EQ(m.out_data(), patterned(c.length));
        } else if (r > 0) {
            // Cuts the buffer to what was received, for example from 63 to 10 bytes for the short
            // reply. Failed requests skip the comparison, since r is negative.
            buf.resize(static_cast<size_t>(r));
            EXPECT_EQ(buf, patterned(static_cast<size_t>(r)));
        }
    }
}

TEST_F(UsbfsTest, ControlThatNeverCompletesTimesOutAndUnblocksTheNext) {
    test_model &m = model();
    usbfs_device *dev = add(m);
    libusb_device_handle *h = open();
    ASSERT_TRUE(h);
    int calls = 0;
    // The first request is left waiting and later ones are answered, so the second transfer can
    // succeed only if the first was withdrawn and no longer blocks the control endpoint.
    m.on_control([&calls](const usb_setup &, std::span<uint8_t> data) {
        if (calls++ == 0) return usb_reply::wait();
        data[0] = 0x5a;
        return usb_reply::ok(1);
    });
    uint8_t b[4] = {};
    EXPECT_EQ(libusb_control_transfer(h, 0xc0, 0xb0, 0, 0, b, 4, 100), LIBUSB_ERROR_TIMEOUT);
    // On its time-out libusb takes the request back from the node, which the device counts as one
    // discard and which leaves nothing pending.
    EXPECT_EQ(dev->stats().discarded, 1u);
    EXPECT_EQ(dev->pending(), 0);
    EXPECT_EQ(libusb_control_transfer(h, 0xc0, 0xb0, 0, 0, b, 4, 1000), 1);
    EXPECT_EQ(b[0], 0x5a);
}

// --- bulk transfers ------------------------------------------------------------------------

TEST_F(UsbfsTest, BulkAndInterruptTransfersCompleteWithTheModelsBytes) {
    struct bulk_case {
        const char *name;
        uint8_t ep;
        size_t chunk;            ///< bytes the model has
        size_t buffer;           ///< bytes the host asks for
        bool overclaim = false;  ///< the model reports more bytes than the buffer holds
    };
    // The first case also needs all 153600 bytes offered to the model as one buffer, because
    // bulk_in() drops whatever part of a chunk does not fit and no second chunk is queued.
    const bulk_case cases[] = {
        {"bulk, full", kEpIn, 153600, 153600},
        {"bulk, short packet", kEpIn, 100, 4096},
        {"bulk, zero length", kEpIn, 0, 512},
        {"interrupt", kEpInt, 8, 64},
        {"model reports more than fits", kEpIn, 256, 256, true},
    };
    test_model &m = model();
    usbfs_device *dev = add(m);
    libusb_device_handle *h = open();
    ASSERT_TRUE(h);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A chunk is clamped to the buffer in bulk_in() and cannot overclaim, so this case scripts
        // the reply directly: it fills 256 bytes, reports 1256, and the host must still see 256.
        if (c.overclaim)
            m.on_bulk([](uint8_t, std::span<uint8_t> b) {
                for (size_t i = 0; i < b.size(); ++i)
                    b[i] = pattern(i);
                return usb_reply::ok(static_cast<int32_t>(b.size()) + 1000);
            });
        else
            m.push_chunk(patterned(c.chunk));
        std::vector<uint8_t> buf(c.buffer);
        int got = -1;
        const int r =
            c.ep == kEpInt
                ? libusb_interrupt_transfer(h, c.ep, buf.data(), int(c.buffer), &got, kLong_ms)
                : libusb_bulk_transfer(h, c.ep, buf.data(), int(c.buffer), &got, kLong_ms);
        EXPECT_EQ(r, 0);
        ASSERT_EQ(got, static_cast<int>(c.chunk));
        buf.resize(c.chunk);
        EXPECT_EQ(buf, patterned(c.chunk));
        EXPECT_EQ(m.last_ep(), c.ep);
        m.on_bulk(nullptr);
    }
    // The sum is 153964. The overclaiming case adds 256, not 1256, so the counter uses the clamped
    // length.
    EXPECT_EQ(dev->stats().bytes_in, 153600u + 100u + 0u + 8u + 256u);

    // The model does not handle OUT data itself, so this part checks the length reported to the
    // host and the device's counter, not the contents.
    std::vector<uint8_t> out = patterned(1000);
    int sent = -1;
    EXPECT_EQ(libusb_bulk_transfer(h, kEpOut, out.data(), 1000, &sent, kLong_ms), 0);
    EXPECT_EQ(sent, 1000);
    EXPECT_EQ(dev->stats().bytes_out, 1000u);
}

TEST_F(UsbfsTest, PartialBulkIsHeldUntilTheTimeOutDeliversIt) {
    test_model &m = model();
    usbfs_device *dev = add(m);
    libusb_device_handle *h = open();
    ASSERT_TRUE(h);
    // The reply places 300 bytes in the buffer but keeps the transfer open. The 300 must not get
    // lost when the host's 200 ms run out.
    m.on_bulk([](uint8_t, std::span<uint8_t> buf) {
        for (size_t i = 0; i < 300; ++i)
            buf[i] = pattern(i);
        return usb_reply::wait(300);
    });
    start_events();
    auto x = submit_in(h, 4096, 200);
    // The offer has to happen before pump() is called; otherwise the later count of 1 would not
    // show that pump() passed over a held transfer.
    ASSERT_TRUE(eventually([&] { return m.offers() == 1; }));
    dev->pump();
    ASSERT_TRUE(x->wait());
    // The status is a time-out, yet the actual length still reports the partial data.
    EXPECT_EQ(x->status, LIBUSB_TRANSFER_TIMED_OUT);
    ASSERT_EQ(x->actual, 300);
    x->buf.resize(300);
    EXPECT_EQ(x->buf, patterned(300));
    EXPECT_EQ(m.offers(), 1) << "a held transfer is not offered again, not even at pump()";
    EXPECT_EQ(dev->pending(), 0);
}

TEST_F(UsbfsTest, WaitingBulkCompletesAtPumpInSubmissionOrder) {
    test_model &m = model();
    usbfs_device *dev = add(m);
    libusb_device_handle *h = open();
    ASSERT_TRUE(h);
    start_events();
    std::mutex order_mu;
    std::vector<int> order;
    // Builds a completion hook that records an id. The id is copied, while the vector and its
    // mutex are captured by reference and have to outlive both transfers.
    auto note = [&](int id) {
        return [&, id](async_xfer &) {
            std::lock_guard<std::mutex> l(order_mu);
            order.push_back(id);
        };
    };
    auto a = submit_in(h, 512, 0, nullptr, note(1));
    auto b = submit_in(h, 512, 0, nullptr, note(2));
    ASSERT_TRUE(eventually([&] { return dev->pending() == 2; }));
    EXPECT_EQ(m.offers(), 1) << "only the head of the endpoint's queue is offered";

    std::vector<uint8_t> first(512, 0x11), second(512, 0x22);
    // Both chunks are queued before the single pump(), which therefore has to finish the first
    // transfer and go on to offer the second. The different fill bytes show that neither got the
    // other's data.
    m.push_chunk(first);
    m.push_chunk(second);
    dev->pump();
    ASSERT_TRUE(a->wait());
    ASSERT_TRUE(b->wait());
    EXPECT_EQ(a->status, LIBUSB_TRANSFER_COMPLETED);
    EXPECT_EQ(b->status, LIBUSB_TRANSFER_COMPLETED);
    EXPECT_EQ(a->buf, first);
    EXPECT_EQ(b->buf, second);
    // Both hooks have finished by now, since they run before done is set, so the vector is
    // complete.
    std::lock_guard<std::mutex> l(order_mu);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST_F(UsbfsTest, CancelledBulkIsReportedCancelled) {
    test_model &m = model();
    usbfs_device *dev = add(m);
    libusb_device_handle *h = open();
    ASSERT_TRUE(h);
    start_events();
    auto x = submit_in(h, 4096);
    // The cancel must meet a transfer that is really waiting in the emulation.
    ASSERT_TRUE(eventually([&] { return dev->pending() == 1; }));
    // A return of 0 means that the cancel was accepted. The transfer itself ends later, through
    // its callback on the event thread.
    EXPECT_EQ(libusb_cancel_transfer(x->t), 0);
    ASSERT_TRUE(x->wait());
    EXPECT_EQ(x->status, LIBUSB_TRANSFER_CANCELLED);
    EXPECT_EQ(dev->stats().discarded, 1u);
    EXPECT_EQ(dev->pending(), 0);
}

// A stalled endpoint fails everything until the host clears it, by either route.
TEST_F(UsbfsTest, StalledEndpointFailsUntilTheHostClearsTheHalt) {
    struct clear_case {
        const char *name;
        bool device_side;  ///< halt() by the device rather than fail(EPIPE) on a transfer
        bool by_request;   ///< CLEAR_FEATURE(ENDPOINT_HALT) rather than libusb_clear_halt
    };
    const clear_case cases[] = {
        {"stall reply, clear_halt", false, false},
        {"device halt, CLEAR_FEATURE", true, true},
    };
    uint8_t addr = 10;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const rig r = fresh(addr++);
        test_model &m = r.m;
        usbfs_device *dev = r.dev;
        libusb_device_handle *h = r.h;
        ASSERT_TRUE(h);
        std::vector<uint8_t> buf(512);
        int got = -1;
        if (c.device_side) {
            dev->halt(kEpIn);
        } else {
            // The failing reply must also halt the endpoint, so that both cases reach the same
            // state below. The script is removed afterwards so that the next failure can come only
            // from the halt and not from another stall reply.
            m.on_bulk([](uint8_t, std::span<uint8_t>) { return usb_reply::fail(EPIPE); });
            EXPECT_EQ(libusb_bulk_transfer(h, kEpIn, buf.data(), 512, &got, kLong_ms),
                      LIBUSB_ERROR_PIPE);
            m.on_bulk(nullptr);
        }
        EXPECT_TRUE(dev->halted(kEpIn));
        const int offers = m.offers();
        EXPECT_EQ(libusb_bulk_transfer(h, kEpIn, buf.data(), 512, &got, kLong_ms),
                  LIBUSB_ERROR_PIPE);
        EXPECT_EQ(m.offers(), offers) << "a halted endpoint does not ask the model";
        // Filled with 0xff so that an unwritten reply cannot pass for a valid one. Request type
        // 0x82 is a standard IN request to an endpoint, and bit 0 of the answer is its halt state.
        uint8_t status[2] = {0xff, 0xff};
        EXPECT_EQ(
            libusb_control_transfer(h, 0x82, LIBUSB_REQUEST_GET_STATUS, 0, kEpIn, status, 2, 1000),
            2);
        EXPECT_EQ(status[0], 1);

        // Request type 0x02 is a standard OUT request to an endpoint, and value 0 selects the
        // ENDPOINT_HALT feature. Either route has to tell the model exactly once.
        if (c.by_request)
            EXPECT_EQ(libusb_control_transfer(h, 0x02, LIBUSB_REQUEST_CLEAR_FEATURE, 0, kEpIn,
                                              nullptr, 0, 1000),
                      0);
        else
            EXPECT_EQ(libusb_clear_halt(h, kEpIn), 0);
        EXPECT_FALSE(dev->halted(kEpIn));
        EXPECT_EQ(m.cleared(), std::vector<uint8_t>{kEpIn});
        // Clearing the flag is not enough: data must flow again on the same handle.
        m.push_chunk(patterned(512));
        EXPECT_EQ(libusb_bulk_transfer(h, kEpIn, buf.data(), 512, &got, kLong_ms), 0);
        EXPECT_EQ(got, 512);
    }
}

// --- unplug and re-plug ---------------------------------------------------------------------

TEST_F(UsbfsTest, UnplugCompletesPendingTransfersWithNoDevice) {
    struct unplug_case {
        const char *name;
        bool from_callback;
    };
    const unplug_case cases[] = {{"from the test thread", false},
                                 {"from inside a model callback", true}};
    uint8_t addr = 20;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const rig r = fresh(addr++);
        test_model &m = r.m;
        usbfs_device *dev = r.dev;
        libusb_device_handle *h = r.h;
        ASSERT_TRUE(h);
        m.on_control([](const usb_setup &, std::span<uint8_t>) { return usb_reply::wait(); });
        start_events();
        // Keeps a control transfer pending next to the bulk ones, so the unplug has to finish
        // transfers on more than one endpoint.
        auto ctl = submit_control_in(h, 16, 0);
        ASSERT_TRUE(eventually([&] { return dev->pending() == 1; }));
        std::unique_ptr<async_xfer> a, b;
        if (c.from_callback) {
            // Offered at once, on umockdev's worker inside SUBMITURB, which then unplugs.
            m.unplug_on_next_offer();
            // submit_in() still expects the submission to return 0, although the device disappears
            // during it. The loss is reported through the callback, like that of a transfer that
            // was already waiting.
            a = submit_in(h, 4096);
            ASSERT_TRUE(eventually([&] { return !dev->plugged(); }));
        } else {
            a = submit_in(h, 4096);
            b = submit_in(h, 4096);
            // The control transfer and both bulk transfers. The second bulk one is queued behind
            // the first and must be completed as well, although the model has not been offered it.
            ASSERT_TRUE(eventually([&] { return dev->pending() == 3; }));
            dev->unplug();
            EXPECT_FALSE(dev->plugged());
        }
        for (async_xfer *x : {ctl.get(), a.get(), b.get()}) {
            // b stays null in the callback case, which submits one bulk transfer.
            if (!x) continue;
            ASSERT_TRUE(x->wait());
            EXPECT_EQ(x->status, LIBUSB_TRANSFER_NO_DEVICE);
        }
        int rc = 0;
        // Submitting to the vanished device must fail straight away, so this transfer has no
        // callback to wait for and is simply freed.
        auto late = submit_in(h, 512, 0, &rc);
        EXPECT_EQ(rc, LIBUSB_ERROR_NO_DEVICE);
        const std::string sys = tb_->root_dir() + dev->syspath();
        const std::string node = tb_->root_dir() + dev->devnode();
        // Both the sysfs entry and the device node have to disappear from the testbed's tree;
        // polling allows for the removal finishing after unplug() returns.
        EXPECT_TRUE(eventually(
            [&] { return !std::filesystem::exists(sys) && !std::filesystem::exists(node); }));
        // The next case starts its own event thread, which requires this one to be joined.
        stop_events();
    }
}

// fault_hold_at_unplug: the unplug leaves the pending transfers unanswered; each goes back
// only when the host discards it, the discard itself failing as on any vanished device.
TEST_F(UsbfsTest, UnplugHoldingPendingTransfersGivesEachBackWhenDiscarded) {
    test_model &m = model();
    usbfs_device *dev = add(m);
    libusb_device_handle *h = open();
    ASSERT_TRUE(h);
    // Has to be set before the unplug, which is the moment when the pending transfers would
    // otherwise be completed.
    dev->fault_hold_at_unplug(true);
    start_events();
    auto a = submit_in(h, 4096);
    auto b = submit_in(h, 4096);
    ASSERT_TRUE(eventually([&] { return dev->pending() == 2; }));
    dev->unplug();
    EXPECT_FALSE(dev->plugged());
    EXPECT_EQ(dev->pending(), 2);
    // The cancel reports an error and yet has an effect: it gives back this one transfer, so its
    // callback still arrives and the pending count drops from 2 to 1.
    EXPECT_EQ(libusb_cancel_transfer(a->t), LIBUSB_ERROR_NO_DEVICE);
    ASSERT_TRUE(a->wait());
    EXPECT_EQ(a->status, LIBUSB_TRANSFER_NO_DEVICE);
    EXPECT_EQ(dev->pending(), 1);
    {
        // The event thread may write done at any time, so it is read under the transfer's mutex.
        std::lock_guard<std::mutex> l(b->mu);
        EXPECT_FALSE(b->done) << "the other one is still held";
    }
    EXPECT_EQ(libusb_cancel_transfer(b->t), LIBUSB_ERROR_NO_DEVICE);
    ASSERT_TRUE(b->wait());
    EXPECT_EQ(b->status, LIBUSB_TRANSFER_NO_DEVICE);
    EXPECT_EQ(dev->pending(), 0);
    stop_events();
}

TEST_F(UsbfsTest, ReplugAtANewAddressIsFoundByANewContext) {
    test_model &old_model = model(), &new_model = model();
    usbfs_device *old_dev = add(old_model, 1, 3, 5);
    ASSERT_TRUE(open(1, 5));
    old_dev->unplug();

    // Same bus and port, the old device object still alive.
    usbfs_device *new_dev = add(new_model, 1, 3, 6);
    ASSERT_TRUE(new_dev);
    libusb_context *ctx2 = nullptr;
    ASSERT_EQ(libusb_init(&ctx2), 0);
    // Lists the emulated devices as the second context sees them. The result must hold the new
    // address alone, with the old port number.
    auto our_devices = [&] {
        std::vector<std::pair<int, int>> seen;  // (address, port)
        libusb_device **list = nullptr;
        ssize_t n = libusb_get_device_list(ctx2, &list);
        for (ssize_t i = 0; i < n; ++i) {
            libusb_device_descriptor dd{};
            libusb_get_device_descriptor(list[i], &dd);
            if (dd.idVendor == kVid)
                seen.emplace_back(libusb_get_device_address(list[i]),
                                  libusb_get_port_number(list[i]));
        }
        libusb_free_device_list(list, 1);
        return seen;
    };
    EXPECT_EQ(our_devices(), (std::vector<std::pair<int, int>>{{6, 3}}));

    // Destroying the old device must leave its successor's entry alone.
    devices_.erase(devices_.begin());
    EXPECT_EQ(our_devices(), (std::vector<std::pair<int, int>>{{6, 3}}));
    libusb_device_handle *h = open(1, 6, ctx2);
    ASSERT_TRUE(h);
    new_model.push_chunk(patterned(64));
    std::vector<uint8_t> buf(64);
    int got = -1;
    EXPECT_EQ(libusb_bulk_transfer(h, kEpIn, buf.data(), 64, &got, kLong_ms), 0);
    EXPECT_EQ(got, 64);
    // open() has just appended this handle. It is removed and closed here because TearDown() would
    // close it only after ctx2 is gone.
    handles_.pop_back();
    libusb_close(h);
    libusb_exit(ctx2);
}

TEST_F(UsbfsTest, DeviceDestroyedWhileOpenFailsCallsWithoutCrashing) {
    test_model &m = model();
    add(m);
    libusb_device_handle *h = open();
    ASSERT_TRUE(h);
    // Destroys the device object itself, not merely unplugging it, while the handle stays open.
    // Bulk, control and interface calls must each report a missing device, and TearDown() still
    // closes the handle afterwards.
    devices_.clear();
    EXPECT_TRUE(m.detached());
    std::vector<uint8_t> buf(64);
    int got = -1;
    EXPECT_EQ(libusb_bulk_transfer(h, kEpIn, buf.data(), 64, &got, 1000), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(libusb_control_transfer(h, 0xc0, 0xb0, 0, 0, buf.data(), 4, 1000),
              LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(libusb_release_interface(h, 0), LIBUSB_ERROR_NO_DEVICE);
}

// --- refused nodes -------------------------------------------------------------------------

// The access fault: a node that refuses to be opened is still listed with its descriptors,
// libusb's open of it fails with the access error, and its neighbour is untouched. Switched
// off, the node opens; switched on, a connection opened before keeps working.
TEST_F(UsbfsTest, RefusedNodeIsListedButOpensOnlyWhenAllowed) {
    test_model &refused_model = model();
    usbfs_config cfg;
    cfg.addr = 5;
    cfg.descriptors = test_descriptors();
    cfg.refuse_open = true;
    std::string err;
    // Built directly instead of through add(), which has no way to set refuse_open.
    devices_.push_back(tb_->add_device(cfg, refused_model, &err));
    ASSERT_TRUE(devices_.back()) << err;
    usbfs_device *refused = devices_.back().get();
    test_model &open_model = model();
    usbfs_device *neighbour = add(open_model, 1, 4, 6);

    // libusb_open's result for the device at `addr` of bus 1; the handle is closed again.
    auto open_rc = [&](uint8_t addr) {
        libusb_device **list = nullptr;
        const ssize_t n = libusb_get_device_list(ctx_, &list);
        // Stays NOT_FOUND if the device is missing from the list, which keeps that case apart from
        // a refused open.
        int rc = LIBUSB_ERROR_NOT_FOUND;
        for (ssize_t i = 0; i < n; ++i) {
            libusb_device_descriptor dd{};
            if (libusb_get_bus_number(list[i]) != 1 || libusb_get_device_address(list[i]) != addr)
                continue;
            // Checked before the open, so the descriptors are shown to be readable even while the
            // node refuses.
            EXPECT_EQ(libusb_get_device_descriptor(list[i], &dd), 0);
            EXPECT_EQ(dd.idVendor, kVid);
            libusb_device_handle *h = nullptr;
            rc = libusb_open(list[i], &h);
            if (h != nullptr) libusb_close(h);
        }
        libusb_free_device_list(list, 1);
        return rc;
    };
    EXPECT_EQ(open_rc(5), LIBUSB_ERROR_ACCESS);
    EXPECT_EQ(open_rc(6), 0);

    refused->fault_refuse_open(false);
    EXPECT_EQ(open_rc(5), 0);

    // Opened before the fault is switched on. The refusal must hit new opens only, so the control
    // transfer on this handle still has to get its answer.
    libusb_device_handle *h = open(1, 6);
    ASSERT_TRUE(h);
    neighbour->fault_refuse_open(true);
    EXPECT_EQ(open_rc(6), LIBUSB_ERROR_ACCESS);
    open_model.on_control([](const usb_setup &, std::span<uint8_t> d) {
        d[0] = 0x5a;
        return usb_reply::ok(1);
    });
    uint8_t byte = 0;
    EXPECT_EQ(libusb_control_transfer(h, 0xc0, 0xb0, 0, 0, &byte, 1, kLong_ms), 1);
    EXPECT_EQ(byte, 0x5a);
}

// --- creation ------------------------------------------------------------------------------

TEST_F(UsbfsTest, RejectsMalformedDescriptorsAndTakenAddresses) {
    struct bad_case {
        const char *name;
        std::function<void(usbfs_config &)> spoil;
    };
    // Each change is applied to a fresh configuration. Cutting to 18 bytes leaves a device
    // descriptor that announces a configuration with none behind it, and a total length of 200
    // exceeds the 39 bytes present. The two "taken" cases change one coordinate and rely on the
    // defaults of usbfs_config for the other to collide with the device added below.
    const bad_case cases[] = {
        {"truncated device descriptor", [](usbfs_config &c) { c.descriptors.resize(10); }},
        {"no configuration", [](usbfs_config &c) { c.descriptors.resize(18); }},
        {"total length past the end", [](usbfs_config &c) { c.descriptors[20] = 200; }},
        {"sub-descriptor length past the end", [](usbfs_config &c) { c.descriptors[52] = 60; }},
        {"zero-length sub-descriptor", [](usbfs_config &c) { c.descriptors[27] = 0; }},
        {"configuration count mismatch", [](usbfs_config &c) { c.descriptors[17] = 2; }},
        {"address 1 (the root hub's)", [](usbfs_config &c) { c.addr = 1; }},
        {"address taken", [](usbfs_config &c) { c.port = 4; }},
        {"port taken", [](usbfs_config &c) { c.addr = 6; }},
    };
    add(model(), 1, 3, 5);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        usbfs_config cfg;
        cfg.descriptors = test_descriptors();
        c.spoil(cfg);
        test_model &m = model();
        // Failure is reported in two ways that must agree: no device is returned and a reason is
        // written to err.
        std::string err;
        EXPECT_EQ(tb_->add_device(cfg, m, &err), nullptr);
        EXPECT_FALSE(err.empty());
    }
}

// --- poll ----------------------------------------------------------------------------------

TEST_F(UsbfsTest, IdleEventLoopDoesNotSpinOnTheNode) {
    test_model &m = model();
    usbfs_device *dev = add(m);
    libusb_device_handle *h = open();
    ASSERT_TRUE(h);
    m.push_chunk(patterned(64));
    std::vector<uint8_t> buf(64);
    int got = -1;
    ASSERT_EQ(libusb_bulk_transfer(h, kEpIn, buf.data(), 64, &got, kLong_ms), 0);
    // Taken after a completed transfer, so reaps made for that one do not count against the idle
    // period.
    const uint64_t before = dev->stats().reap_misses;
    // With nothing in flight each round should sleep for up to 100 ms. If the node kept signalling
    // readiness, libusb would try to reap again and again and the counter would climb far beyond
    // the one miss allowed.
    for (int i = 0; i < 3; ++i) {
        timeval tv{0, 100000};
        libusb_handle_events_timeout(ctx_, &tv);
    }
    EXPECT_LE(dev->stats().reap_misses - before, 1u);
}

}  // namespace
