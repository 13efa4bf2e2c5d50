// SPDX-License-Identifier: Apache-2.0
// The virtual camera firmware's own thread: frame production and pacing, USB-interface
// resets, leaving the bus, and the pumps that offer new stream data to the host's transfers.
#include "sim/camera_firmware_impl.h"

namespace vexa_sim {

using namespace firmware_detail;

// --- camera thread ------------------------------------------------------------------------

void camera_firmware::impl::with_port(std::unique_lock<std::mutex> &lk, bool pump) {
    usb_port *p = port;
    if (p == nullptr) return;
    ++borrowers;
    lk.unlock();
    if (pump) {
        t_in_own_pump = true;
        p->pump();
        t_in_own_pump = false;
    } else {
        p->unplug();
    }
    lk.lock();
    if (--borrowers == 0) port_cv.notify_all();
}

void camera_firmware::impl::call_hook(bool back) {
    std::lock_guard lk(hook_mu);
    if (hook) hook(back);
}

void camera_firmware::impl::usb_interface_reset(usb_reset_mode mode) {
    if (mode == usb_reset_mode::stay) return;
    {
        std::lock_guard lk(mu);
        streaming = false;
        drop_stream_state();
    }
    call_hook(false);
    if (mode != usb_reset_mode::reenumerate) return;
    {
        std::unique_lock lk(mu);
        const auto back_at = clock::now() + std::chrono::milliseconds(100);
        if (cv.wait_until(lk, back_at, [this] { return stop; })) return;
    }
    call_hook(true);
}

void camera_firmware::impl::run() {
    std::unique_lock lk(mu);
    while (!stop) {
        if (unplug_due) {
            unplug_due = false;
            with_port(lk, false);
            continue;
        }
        if (!usb_resets.empty()) {
            const usb_reset_mode mode = usb_resets.front();
            usb_resets.pop_front();
            lk.unlock();
            usb_interface_reset(mode);
            lk.lock();
            continue;
        }
        const bool producing =
            streaming && !source_done && (ready.size() < lookahead() || ready_bytes < want_bytes);
        const auto now = clock::now();
        if (!producing) {
            cv.wait(lk);
            continue;
        }
        if (opts.fps > 0 && now < next_tick) {
            cv.wait_until(lk, next_tick);
            continue;
        }

        const uint64_t ep = epoch;
        const uint32_t index = gen_index++;
        sim_frame f = take_spare();
        const bool upload = upload_capture;
        const std::shared_ptr<const std::vector<uint8_t>> pkg = package;
        lk.unlock();
        bool ok = false;
        if (upload) {
            // Data upload: the package as one calibration-data frame, then the end of the
            // stream (nothing more until the next capture start). No package, no frame.
            ok = index == 0 && pkg && !pkg->empty();
            if (ok) {
                f.frfmt = kFormatCalibData;
                f.width = 0;
                f.height = 0;
                f.sensor_temp_dC = 0;
                f.ib_temp_dC = 0;
                f.extra = 0;
                f.data.assign(pkg->begin(), pkg->end());
            }
        } else {
            std::lock_guard src(source_mu);
            ok = source && source->next(index, f);
        }
        // Summed here, off the lock that the emulation's callbacks wait for.
        const uint32_t sum = ok ? stream_word_sum(f.data) : 0;
        lk.lock();
        if (ep != epoch) {  // a start or stop came in meanwhile
            recycle(std::move(f));
            continue;
        }
        if (!ok || f.data.empty() || f.data.size() > kStreamMaxFrlen) {
            source_done = true;
            recycle(std::move(f));
            continue;
        }
        ready_bytes += f.data.size();
        ready.push_back({std::move(f), index, sum});
        if (opts.fps > 0) {
            const auto period = std::chrono::nanoseconds(1'000'000'000ull / opts.fps);
            // After a stall (the host took nothing) pacing restarts from now: no burst.
            next_tick = next_tick + period <= now ? now + period : next_tick + period;
        }
        // A hung head would only be shown again; the host's cancel moves the queue on.
        if (!hung_head) with_port(lk, true);
    }
}

}  // namespace vexa_sim
