// SPDX-License-Identifier: Apache-2.0
// The virtual camera firmware's image stream on bulk endpoint 0x81: frames cut into stream
// packets, packets into transfers, and the stream faults.
#include <cerrno>
#include <cstring>

#include "sim/camera_firmware_impl.h"

namespace vexa_sim {

using namespace firmware_detail;

// --- stream ---------------------------------------------------------------------------

void camera_firmware::impl::recycle(sim_frame &&f) {
    if (spare.size() < kMaxSpareFrames) spare.push_back(std::move(f));
}

sim_frame camera_firmware::impl::take_spare() {
    if (spare.empty()) return {};
    sim_frame f = std::move(spare.back());
    spare.pop_back();
    return f;
}

void camera_firmware::impl::drop_stream_state() {
    ++epoch;
    gen_index = 0;
    source_done = false;
    next_sidx = 0;
    for (queued_frame &q : ready)
        recycle(std::move(q.f));
    ready.clear();
    ready_bytes = 0;
    want_bytes = 0;
    if (split) recycle(std::move(split->f));
    split.reset();
    split_off = 0;
    for (sim_frame &f : pkt.owned)
        recycle(std::move(f));
    pkt = packet{};
    hung_head = false;
}

size_t camera_firmware::impl::lookahead() const {
    // Paced: the sensor runs at most two frames (or one multi-frame packet) ahead of the
    // host. Unpaced: enough frames in hand that the camera thread keeps up with the host.
    const size_t k = frames_per_packet();
    return opts.fps > 0 ? std::max<size_t>(2, k) : std::max<size_t>(4, 2 * k);
}

bool camera_firmware::impl::build_packet() {
    pkt = packet{};
    stream_hdr h;
    const sim_frame *f0 = nullptr;
    uint32_t index = 0;
    const uint32_t limit = max_payload();
    bool frames_sum = false;  // h.data_sum already holds the payload's word sum

    if (split && split_off < split->f.data.size()) {
        // Continuation of a frame larger than one packet.
        const auto size = static_cast<uint32_t>(split->f.data.size());
        const uint32_t take_n = std::min(limit, size - split_off);
        const bool last = split_off + take_n == size;
        pkt.segs.push_back({split->f.data.data() + split_off, take_n, last});
        pkt.ends_split = last;
        split_off += take_n;
        f0 = &split->f;
        index = split->index;
    } else {
        if (ready.empty()) return false;
        const size_t size0 = ready.front().f.data.size();
        const size_t k = frames_per_packet();
        size_t n = 1;
        if (k > 1 && size0 <= limit) {
            // Whole frames of one length share the packet, as many as fit.
            const size_t want = std::min<size_t>(k, limit / size0);
            size_t run = 0;
            while (run < ready.size() && run < want && ready[run].f.data.size() == size0)
                ++run;
            // Wait for the rest of the group unless it cannot come (end of the stream, or
            // the next frame has another length).
            if (run < want && run == ready.size() && !source_done) return false;
            n = run;
        }
        if (size0 <= limit) {
            index = ready.front().index;
            // Whole frames: their sums add up to the payload's while every frame but the
            // last ends on a word boundary.
            frames_sum = size0 % 4 == 0 || n == 1;
            for (size_t i = 0; i < n; ++i) {
                ready_bytes -= ready.front().f.data.size();
                h.data_sum += ready.front().sum;
                pkt.owned.push_back(std::move(ready.front().f));
                ready.pop_front();
            }
            for (const sim_frame &f : pkt.owned)
                pkt.segs.push_back({f.data.data(), static_cast<uint32_t>(f.data.size()), true});
            f0 = &pkt.owned.front();
        } else {
            ready_bytes -= ready.front().f.data.size();
            split = std::move(ready.front());
            ready.pop_front();
            split_off = limit;
            pkt.segs.push_back({split->f.data.data(), limit, false});
            f0 = &split->f;
            index = split->index;
        }
        h.flags_a = kStreamFlagFrameStart;
        cv.notify_all();  // room in the lookahead: the camera thread may produce again
    }

    uint64_t len = 0;
    for (const segment &s : pkt.segs)
        len += s.n;
    if (take(skip_sidx)) ++next_sidx;
    h.sidx = next_sidx++;
    h.len = static_cast<uint32_t>(len);
    h.frlen = static_cast<uint32_t>(f0->data.size());
    h.fridx = static_cast<uint16_t>(index);
    h.frfmt = f0->frfmt;
    h.width = f0->width;
    h.height = f0->height;
    h.sensor_temp = f0->sensor_temp_dC;
    h.ib_temp = f0->ib_temp_dC;
    h.extra = f0->extra;
    if (!opts.data_checksum) {
        h.data_sum = 0;
    } else if (!frames_sum) {
        h.data_sum = 0;
        bool aligned = true;
        for (size_t i = 0; i + 1 < pkt.segs.size(); ++i)
            aligned = aligned && pkt.segs[i].n % 4 == 0;
        if (aligned) {
            for (const segment &s : pkt.segs)
                h.data_sum += stream_word_sum({s.p, s.n});
        } else {
            // Frames whose length is no multiple of 4 share the payload's words.
            std::vector<uint8_t> joined;
            for (const segment &s : pkt.segs)
                joined.insert(joined.end(), s.p, s.p + s.n);
            h.data_sum = stream_word_sum(joined);
        }
    }
    if (opts.data_checksum) h.flags_b = kStreamFlagDataSum;
    if (take(corrupt_data)) h.data_sum ^= 0x5A5A5A5Au;
    pkt.hdr = encode_stream_hdr(h, take(corrupt_header) ? 0x0101 : 0);
    pkt.total = kStreamHdrBytes + len;
    pkt.active = true;
    return true;
}

void camera_firmware::impl::finish_packet() {
    ++packets_sent;
    for (sim_frame &f : pkt.owned)
        recycle(std::move(f));
    if (pkt.ends_split && split) {
        recycle(std::move(split->f));
        split.reset();
        split_off = 0;
    }
    pkt = packet{};
}

size_t camera_firmware::impl::fill(std::span<uint8_t> dst, bool stop_at_packet_end) {
    size_t room = dst.size();
    if (unplug_armed) room = static_cast<size_t>(std::min<uint64_t>(room, unplug_at - bytes_sent));
    size_t done = 0;
    while (done < room) {
        if (!pkt.active && !build_packet()) break;
        // Copy from the packet: header bytes first, then the payload segments in turn.
        while (done < room && pkt.pos < pkt.total) {
            size_t k = 0;
            if (pkt.pos < kStreamHdrBytes) {
                k = std::min<size_t>(kStreamHdrBytes - pkt.pos, room - done);
                std::memcpy(dst.data() + done, pkt.hdr.data() + pkt.pos, k);
            } else {
                const segment &s = pkt.segs[pkt.seg_i];
                k = std::min<size_t>(s.n - pkt.seg_off, room - done);
                std::memcpy(dst.data() + done, s.p + pkt.seg_off, k);
                pkt.seg_off += static_cast<uint32_t>(k);
                if (pkt.seg_off == s.n) {
                    if (s.ends_frame) {
                        ++frames_sent;
                        if (upload_capture) ++uploads;  // such a capture sends nothing else
                    }
                    ++pkt.seg_i;
                    pkt.seg_off = 0;
                }
            }
            pkt.pos += k;
            done += k;
            bytes_sent += k;
        }
        if (pkt.pos == pkt.total) {
            finish_packet();
            if (stop_at_packet_end) break;
        }
    }
    if (unplug_armed && bytes_sent >= unplug_at) {
        // The transfer still goes out whole (usbfs drops the answer of a callback that
        // unplugs), then the camera thread pulls the plug; nothing is streamed meanwhile.
        unplug_armed = false;
        unplug_due = true;
        streaming = false;
        drop_stream_state();
        cv.notify_all();
    }
    return done;
}

// True when `n` stream bytes can go out now (counting payload only, so the headers make it
// an underestimate), or when no more will come. Otherwise asks the camera thread for them.
bool camera_firmware::impl::can_fill(size_t n) {
    uint64_t have = ready_bytes;
    if (pkt.active) have += pkt.total - pkt.pos;
    if (split) have += split->f.data.size() - split_off;
    if (have >= n || source_done) {
        want_bytes = 0;
        return true;
    }
    if (want_bytes < n) {
        want_bytes = n;
        cv.notify_all();
    }
    return false;
}

usb_reply camera_firmware::impl::bulk_in_locked(uint8_t ep, std::span<uint8_t> buf) {
    if (ep != kBulkEp) return usb_reply::fail(EPIPE);
    // Faults apply to the stream only, so that one armed before the capture start hits the
    // capture rather than the transfers the host queues ahead of the start command.
    if (!streaming) return usb_reply::wait();
    if (hung_head) {
        if (t_in_own_pump) return usb_reply::wait();  // shown again: still hanging
        hung_head = false;
    }
    if (take(bulk_stall)) return usb_reply::fail(EPIPE);
    if (bulk_hang != 0) {
        if (hang_partial == 0) {
            take(bulk_hang);
            hung_head = true;
            return usb_reply::wait();
        }
        const size_t want = std::min<size_t>(hang_partial, buf.size());
        if (!can_fill(want)) return usb_reply::wait();
        const size_t n = fill(buf.first(want), false);
        if (n == 0) return usb_reply::wait();  // nothing to hand over yet; offered again
        take(bulk_hang);
        return usb_reply::wait(static_cast<int32_t>(n));
    }
    size_t limit = buf.size();
    const bool cut = short_bulk.count != 0;
    if (cut) {
        limit = std::min<size_t>(limit, short_bulk.bytes);
        if (limit == 0) {  // a zero-length packet
            take(short_bulk.count);
            return usb_reply::ok(0);
        }
    }
    // Without short packets at packet ends a transfer completes only when full (or the
    // stream ends): it waits until the camera holds enough stream to fill it at once.
    if (!opts.short_at_packet_end && !can_fill(limit)) return usb_reply::wait();
    const size_t n = fill(buf.first(limit), opts.short_at_packet_end);
    if (n == 0) return usb_reply::wait();
    if (cut) take(short_bulk.count);
    return usb_reply::ok(static_cast<int32_t>(n));
}

}  // namespace vexa_sim
