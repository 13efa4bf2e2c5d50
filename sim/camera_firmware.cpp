// SPDX-License-Identifier: Apache-2.0
// The virtual camera firmware's public face: construction, the usb_device_model callbacks,
// and the state and faults the tests read and set.
#include "sim/camera_firmware.h"

#include <cerrno>
#include <utility>

#include "core/le_bytes.h"
#include "sim/calib_package.h"
#include "sim/camera_firmware_impl.h"

namespace vexa_sim {

using namespace firmware_detail;

namespace {

// The text is cut to the value size of one parameter item and stored without a terminator.
// param_get_items copies stored values with no bound of its own, so whatever goes into params must
// fit kItemValueBytes.
std::vector<uint8_t> text_bytes(const std::string &s) {
    const size_t n = std::min(s.size(), kItemValueBytes);
    return {s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n)};
}

// Packs four words back to back in little-endian order: {1, 0x0120, 0, 0} becomes 01 00 20 01 00
// 00 00 00.
std::vector<uint8_t> words_bytes(const uint16_t (&w)[4]) {
    std::vector<uint8_t> v(8);
    for (size_t i = 0; i < 4; ++i)
        vexa::le::put_u16(v, 2 * i, w[i]);
    return v;
}

}  // namespace

// --- construction --------------------------------------------------------------------

camera_firmware::impl::impl(identity id_in) : ident(std::move(id_in)) {
    // Nothing is locked during construction because the thread does not exist yet. Keep the thread
    // start last, since run() shares all the state set up before it.
    load_default_params();
    opts.fps = ident.frame_rate_fps;
    power_on[kSensorTarget] = sensor_power_on_registers();
    restore_power_on(kSensorTarget);
    source = std::make_unique<test_pattern_source>();
    thread = std::thread([this] { run(); });
}

// The flag is set under mu so that a thread between testing it and waiting on cv cannot miss the
// wake-up. The lock is released before join(), because the thread may need mu to finish.
camera_firmware::impl::~impl() {
    {
        std::lock_guard lk(mu);
        stop = true;
    }
    cv.notify_all();
    thread.join();
}

// Builds the whole table anew, for construction and for a board reset, so ids added by the host or
// by set_param() disappear. The stream's pacing in opts is left alone; each caller sets it to
// match parameter 12.
void camera_firmware::impl::load_default_params() {
    params.clear();
    params[0] = {0};
    params[2] = text_bytes(ident.param2_text);
    params[3] = text_bytes(ident.product);
    params[5].assign(ident.param5_raw.begin(),
                     ident.param5_raw.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                    ident.param5_raw.size(), kItemValueBytes)));
    params[6] = words_bytes(ident.version);
    params[7] = words_bytes(ident.chip_info);
    params[kParamCalibInfo] = calib_info;  // describes the flash, which a reset keeps
    std::vector<uint8_t> fps(4);
    vexa::le::put_u32(fps, 0, ident.frame_rate_fps);
    params[kParamFrameRate] = fps;
    std::vector<uint8_t> intg(2);
    vexa::le::put_u16(intg, 0, 1000);
    params[13] = intg;
}

// Replaces the whole register space instead of merging into it: a register that was written but
// has no power-on value reads as 0 afterwards.
void camera_firmware::impl::restore_power_on(uint8_t target) {
    regs[target] = power_on[target];
}

// Looks up with find() so that reading an unknown target or register yields 0 without creating an
// entry. The caller holds mu.
uint32_t camera_firmware::impl::reg_value(uint32_t target, uint32_t reg) const {
    const auto t = regs.find(target);
    if (t == regs.end()) return 0;
    const auto r = t->second.find(reg);
    return r == t->second.end() ? 0 : r->second;
}

// A bounded log: once kMaxRecords entries are held, the oldest makes room for the new one.
void camera_firmware::impl::push_record(control_record rec) {
    if (records.size() == kMaxRecords) records.pop_front();
    records.push_back(std::move(rec));
}

// --- camera_firmware ------------------------------------------------------------------

camera_firmware::camera_firmware() : camera_firmware(identity{}) {}

camera_firmware::camera_firmware(const identity &id) : impl_(std::make_unique<impl>(id)) {}

// Defined here, where impl is a complete type, because unique_ptr needs that to delete it.
camera_firmware::~camera_firmware() = default;

void camera_firmware::attach(usb_port *port) {
    std::unique_lock lk(impl_->mu);
    if (port != nullptr) {
        impl_->port = port;
        return;
    }
    impl_->port = nullptr;
    // The wait gives up mu while it sleeps, so threads that count as borrowers can take the lock
    // and finish. The port pointer is already null by then, and on return no borrower is left.
    impl_->port_cv.wait(lk, [this] { return impl_->borrowers == 0; });
    // Off the bus the stream ends; a later plug-in starts idle.
    impl_->streaming = false;
    impl_->drop_stream_state();
}

usb_reply camera_firmware::control(const usb_setup &setup, std::span<uint8_t> data) {
    std::lock_guard lk(impl_->mu);
    // The data stage is the smaller of the supplied buffer and the length in the setup packet;
    // handlers see just this part.
    const std::span<uint8_t> stage = data.first(std::min<size_t>(data.size(), setup.length));
    // Bit 7 of the request type is the USB direction bit: set means device to host.
    const bool in = (setup.request_type & 0x80) != 0;
    control_record rec{
        setup.request_type, setup.request, setup.value, setup.index, setup.length, {}, true};
    // Host data is logged before the handler runs. For IN requests the data exists only
    // afterwards, so it is added further down.
    if (!in) rec.data.assign(stage.begin(), stage.end());

    usb_reply r;
    // Tested before anything else: a hung request is logged but not carried out, and the
    // remembered status of the previous command stays as it was.
    if (take(impl_->hang_control)) {
        rec.answered = false;
        r = usb_reply::wait();
    } else if (setup.request_type != kTypeOut && setup.request_type != kTypeIn) {
        // An endpoint 0 stall, which the host sees as EPIPE. Unknown commands of the right type
        // take another way: they complete, and the failure shows in the status reply.
        r = usb_reply::fail(EPIPE);  // not this camera's kind of request at all
    } else if (in && setup.request == kReqStatus) {
        // Must be tested before command_in, which calls remember() and would overwrite the very
        // outcome the host is asking about.
        r = impl_->status_reply(stage);
    } else if (in) {
        r = impl_->command_in(setup, stage);
    } else {
        r = impl_->command_out(setup, stage);
    }
    // Uses the reply's byte count, so a reply shortened by a fault is logged at its shortened
    // length. A stalled or pending IN request keeps empty data.
    if (in && r.what == usb_reply::kind::done)
        rec.data.assign(stage.begin(), stage.begin() + r.bytes);
    impl_->push_record(std::move(rec));
    return r;
}

usb_reply camera_firmware::bulk_in(uint8_t ep, std::span<uint8_t> buf) {
    std::lock_guard lk(impl_->mu);
    return impl_->bulk_in_locked(ep, buf);
}

void camera_firmware::halt_cleared(uint8_t /*ep*/) {
    // The stream simply goes on with the next transfer the host submits.
}

// Cutting to kItemValueBytes keeps the value small enough for a reply item. A board reset discards
// the value again.
void camera_firmware::set_param(uint8_t id, std::vector<uint8_t> value) {
    if (value.size() > kItemValueBytes) value.resize(kItemValueBytes);
    std::lock_guard lk(impl_->mu);
    impl_->params[id] = std::move(value);
}

// An unknown id and a stored empty value both come back as an empty vector.
std::vector<uint8_t> camera_firmware::param(uint8_t id) const {
    std::lock_guard lk(impl_->mu);
    const auto p = impl_->params.find(id);
    return p == impl_->params.end() ? std::vector<uint8_t>{} : p->second;
}

// A sensor register out of range is dropped silently, which keeps the bound that
// sensor_registers() relies on when it indexes its array. Other targets have no limit here.
void camera_firmware::set_reg(uint8_t target, uint32_t reg, uint32_t value) {
    if (target == kSensorTarget && reg >= kSensorRegs) return;
    std::lock_guard lk(impl_->mu);
    impl_->regs[target][reg] = value;
}

uint32_t camera_firmware::reg(uint8_t target, uint32_t reg) const {
    std::lock_guard lk(impl_->mu);
    return impl_->reg_value(target, reg);
}

sensor_regs camera_firmware::sensor_registers() const {
    // Zero-filled first, so registers without an entry read as 0, just as reg() reports them.
    sensor_regs out{};
    std::lock_guard lk(impl_->mu);
    const auto t = impl_->regs.find(kSensorTarget);
    if (t == impl_->regs.end()) return out;
    for (const auto &[r, v] : t->second)
        out[r] = v;  // the sensor space never holds a register beyond kSensorRegs
    return out;
}

void camera_firmware::set_power_on_regs(uint8_t target, std::map<uint32_t, uint32_t> values) {
    if (target == kSensorTarget)
        std::erase_if(values, [](auto &kv) { return kv.first >= kSensorRegs; });
    std::lock_guard lk(impl_->mu);
    // As if the camera had been powered on with them: they take effect now as well.
    for (const auto &[r, v] : values)
        impl_->regs[target][r] = v;
    // The stored set is replaced, not merged. With values {5: 7}, register 6 of the sensor keeps
    // its present content now, but reads 0 after the next sensor reset.
    impl_->power_on[target] = std::move(values);
}

std::vector<camera_firmware::param_write> camera_firmware::param_writes() const {
    std::lock_guard lk(impl_->mu);
    return {impl_->param_writes.begin(), impl_->param_writes.end()};
}

void camera_firmware::clear_param_writes() {
    std::lock_guard lk(impl_->mu);
    impl_->param_writes.clear();
}

// The description and the shared copy are built before the lock is taken, which keeps the locked
// part short. The package is shared and const, so a holder of the old one keeps it intact after
// the swap.
void camera_firmware::set_calibration_package(std::vector<uint8_t> package) {
    std::vector<uint8_t> info = calib_info_value(package);
    auto pkg = std::make_shared<const std::vector<uint8_t>>(std::move(package));
    std::lock_guard lk(impl_->mu);
    impl_->package = std::move(pkg);
    // Stored twice: params answers the host now and may be overridden by set_param(), while
    // calib_info is what load_default_params() puts back after a board reset.
    impl_->params[kParamCalibInfo] = info;
    impl_->calib_info = std::move(info);
}

uint32_t camera_firmware::package_uploads() const {
    std::lock_guard lk(impl_->mu);
    return impl_->uploads;
}

std::vector<control_record> camera_firmware::requests() const {
    std::lock_guard lk(impl_->mu);
    return {impl_->records.begin(), impl_->records.end()};
}

void camera_firmware::clear_requests() {
    std::lock_guard lk(impl_->mu);
    impl_->records.clear();
}

// Returns a reference without taking mu; it stays valid only as long as this camera_firmware
// exists.
flash_model &camera_firmware::flash() {
    return impl_->flash;
}

uint32_t camera_firmware::resets(uint8_t target) const {
    std::lock_guard lk(impl_->mu);
    const auto r = impl_->reset_counts.find(target);
    return r == impl_->reset_counts.end() ? 0 : r->second;
}

void camera_firmware::set_usb_reset_mode(usb_reset_mode m) {
    std::lock_guard lk(impl_->mu);
    impl_->reset_mode = m;
}

void camera_firmware::set_bus_hook(std::function<void(bool back)> hook) {
    // Waits for a hook that is running right now, so that its owner may go away after this.
    std::lock_guard lk(impl_->hook_mu);
    impl_->hook = std::move(hook);
}

void camera_firmware::set_frame_source(std::unique_ptr<frame_source> src) {
    // Declared before both locks so that it is destroyed after them: the old source's destructor
    // runs with neither source_mu nor mu held. The two mutexes are taken one after the other, not
    // nested.
    std::unique_ptr<frame_source> old;
    {
        std::lock_guard s(impl_->source_mu);
        old = std::exchange(impl_->source, std::move(src));
    }
    std::lock_guard lk(impl_->mu);
    impl_->source_done = false;
    impl_->cv.notify_all();
}

// Replaces all options at once but leaves parameter 12 alone, so the rate the camera reports and
// the rate it streams at can differ.
void camera_firmware::set_stream_options(const stream_options &o) {
    std::lock_guard lk(impl_->mu);
    impl_->opts = o;
    impl_->cv.notify_all();
}

stream_options camera_firmware::stream_opts() const {
    std::lock_guard lk(impl_->mu);
    return impl_->opts;
}

bool camera_firmware::streaming() const {
    std::lock_guard lk(impl_->mu);
    return impl_->streaming;
}

uint32_t camera_firmware::capture_starts() const {
    std::lock_guard lk(impl_->mu);
    return impl_->starts;
}

uint32_t camera_firmware::start_arg() const {
    std::lock_guard lk(impl_->mu);
    return impl_->start_argument;
}

uint64_t camera_firmware::frames_sent() const {
    std::lock_guard lk(impl_->mu);
    return impl_->frames_sent;
}

uint64_t camera_firmware::packets_sent() const {
    std::lock_guard lk(impl_->mu);
    return impl_->packets_sent;
}

uint64_t camera_firmware::stream_bytes_sent() const {
    std::lock_guard lk(impl_->mu);
    return impl_->bytes_sent;
}

// Arming again replaces the remaining count and does not add to it; the other counter faults work
// the same way.
void camera_firmware::fault_hang_control(int count) {
    std::lock_guard lk(impl_->mu);
    impl_->hang_control = count;
}

void camera_firmware::fault_busy(int count) {
    std::lock_guard lk(impl_->mu);
    impl_->busy = count;
}

void camera_firmware::fault_fail_command(uint8_t request, uint8_t value, std::string text,
                                         int count) {
    std::lock_guard lk(impl_->mu);
    // Appended, so several command faults can be armed together. injected_failure() tries them in
    // the order they were added.
    impl_->fail_faults.push_back({request, value, std::move(text), count});
}

void camera_firmware::fault_wrong_echo(uint8_t request, uint8_t value, int count) {
    std::lock_guard lk(impl_->mu);
    impl_->echo_fault = command_fault{request, value, {}, count};
}

void camera_firmware::fault_short_reply(uint16_t bytes, int count) {
    std::lock_guard lk(impl_->mu);
    impl_->short_reply = {bytes, count};
}

void camera_firmware::fault_short_status(uint16_t bytes, int count) {
    std::lock_guard lk(impl_->mu);
    impl_->short_status = {bytes, count};
}

void camera_firmware::fault_bulk_stall(int count) {
    std::lock_guard lk(impl_->mu);
    impl_->bulk_stall = count;
}

void camera_firmware::fault_bulk_hang(int count, uint32_t partial_bytes) {
    std::lock_guard lk(impl_->mu);
    impl_->bulk_hang = count;
    impl_->hang_partial = partial_bytes;
}

void camera_firmware::fault_short_bulk(uint32_t bytes, int count) {
    std::lock_guard lk(impl_->mu);
    impl_->short_bulk = {bytes, count};
}

void camera_firmware::fault_corrupt_header(int count) {
    std::lock_guard lk(impl_->mu);
    impl_->corrupt_header = count;
}

void camera_firmware::fault_corrupt_data(int count) {
    std::lock_guard lk(impl_->mu);
    impl_->corrupt_data = count;
}

void camera_firmware::fault_skip_sidx(int count) {
    std::lock_guard lk(impl_->mu);
    impl_->skip_sidx = count;
}

void camera_firmware::fault_unplug_after(uint64_t stream_bytes) {
    std::lock_guard lk(impl_->mu);
    impl_->unplug_armed = true;
    // The mark is an absolute position in the running byte total: with 1000 bytes already sent, an
    // argument of 500 unplugs at 1500.
    impl_->unplug_at = impl_->bytes_sent + stream_bytes;
}

void camera_firmware::fault_clear() {
    // A unique_lock, because with_port() at the end takes the lock object itself.
    std::unique_lock lk(impl_->mu);
    impl_->hang_control = 0;
    impl_->busy = 0;
    impl_->fail_faults.clear();
    impl_->echo_fault.reset();
    impl_->short_reply = {};
    impl_->short_status = {};
    impl_->bulk_stall = 0;
    impl_->bulk_hang = 0;
    impl_->hang_partial = 0;
    impl_->hung_head = false;
    impl_->short_bulk = {};
    impl_->corrupt_header = 0;
    impl_->corrupt_data = 0;
    impl_->skip_sidx = 0;
    impl_->unplug_armed = false;
    // Transfers left hanging without data get the stream again.
    impl_->with_port(lk, true);
}

}  // namespace vexa_sim
