// SPDX-License-Identifier: Apache-2.0
// The driver's filter settings as a recording keeps them: read from the EPC driver's state,
// compared, and switched through the public filter calls.
#include <ctime>

#include <algorithm>
#include <cstring>

#include <vexa/vexa_driver.h>
#include "core/le_bytes.h"
#include "drivers/epc_state.h"
#include "record/rec_session.h"

namespace vexa::rec {

namespace {

// Turns the EPC driver's live state into a list of ids, on/off flags and argument bytes, and
// switches a camera from one such list to another with as few calls as needed. filter_snapshot
// builds the list through _setting. apply_filters pairs entries by id and asks _same whether a
// switch is due. filter_event_apply moves a list forward by one recorded event. Nothing is kept
// between calls: the lists belong to the callers.
filter_setting _setting(int32_t id, uint8_t on, const void *arg, uint8_t arg_len) {
    filter_setting f;
    f.id = id;
    f.enabled = on != 0 ? 1 : 0;
    f.arg_len = arg_len;
    // The lens and HDR settings come with a null argument and length 0, so they must not reach the
    // copy.
    if (arg_len > 0) std::memcpy(f.arg.data(), arg, arg_len);
    return f;
}

bool _same(const filter_setting &a, const filter_setting &b) {
    if (a.enabled == 0 && b.enabled == 0) return true;  // an argument kept while off counts not
    // Lengths are compared before the bytes, so memcmp reads only what both settings hold.
    return a.enabled == b.enabled && a.arg_len == b.arg_len &&
           std::memcmp(a.arg.data(), b.arg.data(), a.arg_len) == 0;
}

}  // namespace

uint64_t mono_ns() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

std::vector<filter_setting> filter_snapshot(vexa_device *dev) {
    std::vector<filter_setting> out;
    vexa_driver *drv = vexa_dev_get_drv(dev);
    // The state is read as epc_state only when the driver runs the EPC operations; another driver
    // gives an empty list.
    if (drv == nullptr || drv->ops != &g_vexa_driver_op_epc) return out;
    const epc_drv::epc_state *st = epc_drv::state_of(drv);
    if (st == nullptr) return out;
    // A local int32_t gives _setting a full 4-byte object to copy from.
    const int32_t min_amp = st->min_amp;
    out.push_back(_setting(VEXA_FILTER_LENS_UNDISTORT, st->lens_on, nullptr, 0));
    out.push_back(_setting(VEXA_FILTER_CALIB, st->calib_on, &st->calib_sel, 1));
    out.push_back(_setting(VEXA_FILTER_MIN_AMP, st->min_amp_on, &min_amp, 4));
    out.push_back(_setting(VEXA_FILTER_AUTO_INTG, st->auto_intg_on, &st->sat_ratio, 2));
    out.push_back(_setting(VEXA_FILTER_DCS_CHECK, st->sync_on, &st->sync_val, 2));
    out.push_back(_setting(VEXA_FILTER_TEMP_MONITOR, st->temp_mon_on, &st->temp_mon_val, 2));
    out.push_back(_setting(VEXA_FILTER_HDR, st->hdr_on, nullptr, 0));
    return out;
}

void apply_filters(vexa_device *dev, const std::vector<filter_setting> &from,
                   const std::vector<filter_setting> &to) {
    for (const filter_setting &t : to) {
        const auto f = std::find_if(from.begin(), from.end(),
                                    [&t](const filter_setting &s) { return s.id == t.id; });
        if (f != from.end() && _same(*f, t)) continue;
        if (t.enabled != 0) {
            std::array<uint8_t, kMaxFilterArg> arg = t.arg;  // the driver may write to it
            vexa_filter_enable(dev, t.id, t.arg_len > 0 ? arg.data() : nullptr, t.arg_len);
        } else {
            vexa_filter_disable(dev, t.id);
        }
    }
}

void filter_event_apply(std::vector<filter_setting> &settings, std::span<const uint8_t> body) {
    // The id is at 0, the on flag at 4, the argument length at 5 and the argument from 8. With a
    // length of 2, a body of 10 bytes is applied and one of 9 is ignored.
    if (body.size() < 8) return;
    filter_setting f;
    f.id = static_cast<int32_t>(le::get_u32(body, 0));
    f.enabled = body[4] != 0 ? 1 : 0;
    // Limits the copy below to what the argument array holds.
    f.arg_len = std::min<uint8_t>(body[5], kMaxFilterArg);
    if (body.size() < 8u + f.arg_len) return;
    std::memcpy(f.arg.data(), body.data() + 8, f.arg_len);
    const auto at = std::find_if(settings.begin(), settings.end(),
                                 [&f](const filter_setting &s) { return s.id == f.id; });
    if (at == settings.end()) {
        settings.push_back(f);
        return;
    }
    // A switch off keeps the argument the setting had; a switch on brings its own.
    if (f.enabled == 0) {
        at->enabled = 0;
    } else {
        *at = f;
    }
}

}  // namespace vexa::rec
