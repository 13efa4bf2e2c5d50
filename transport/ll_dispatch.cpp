// SPDX-License-Identifier: Apache-2.0
// The vexa_ll_* wrappers: each checks the record and jumps through the operation table that
// serves it. A null record, a record without a table (other than for opening) or an empty
// slot yields 0, null or no effect, without logging.
#include <type_traits>

#include <vexa/vexa_ll.h>
#include "core/log.h"

namespace {

// The table serving a record for everything but opening; null when there is none.
const vexa_ll_op *_ops_of(const vexa_ll_dev *dev) noexcept {
    return dev != nullptr ? dev->ops : nullptr;
}

// Opening falls back to USB, so that an application-built or zero-filled record can be opened.
const vexa_ll_op *_open_ops_of(const vexa_ll_dev *dev) noexcept {
    return dev->ops != nullptr ? dev->ops : &ll_op_usb;
}

// Calls a per-device slot of the record's own table; a null record, a record without a
// table or an empty slot yields a value-initialised result (0, or no effect for void slots).
template <auto Slot, typename... Args>
auto _dispatch(vexa_ll_dev *dev, Args... args) noexcept {
    using Result = decltype((ll_op_usb.*Slot)(dev, args...));
    const vexa_ll_op *ops = _ops_of(dev);
    if (ops == nullptr || ops->*Slot == nullptr) {
        if constexpr (std::is_void_v<Result>)
            return;
        else
            return Result{};
    } else {
        return (ops->*Slot)(dev, args...);
    }
}

}  // namespace

extern "C" {

uint8_t vexa_ll_init(void) {
    const uint8_t ok = ll_op_usb.init != nullptr ? ll_op_usb.init() : 0;
    if (ok == 0) {
        ZQ_ERR("[%s] ll_init failed: ll[%d]\n", "vexa_ll_init", 0);
        return 0;
    }
    return ok;
}

void vexa_ll_uninit(void) {
    if (ll_op_usb.uninit != nullptr) ll_op_usb.uninit();
}

void vexa_ll_set_debug(uint32_t level) {
    if (ll_op_usb.set_debug != nullptr) ll_op_usb.set_debug(level);
}

vexa_ll_dev *vexa_ll_dev_open(vexa_ll_dev *dev) {
    if (dev == nullptr) return nullptr;
    const vexa_ll_op *ops = _open_ops_of(dev);
    return ops->dev_open != nullptr ? ops->dev_open(dev) : nullptr;
}

vexa_ll_dev *vexa_ll_dev_open_by_fd(vexa_ll_dev *dev) {
    if (dev == nullptr) return nullptr;
    const vexa_ll_op *ops = _open_ops_of(dev);
    return ops->dev_open_by_fd != nullptr ? ops->dev_open_by_fd(dev) : nullptr;
}

void vexa_ll_dev_close(vexa_ll_dev *dev) {
    return _dispatch<&vexa_ll_op::dev_close>(dev);
}

int32_t vexa_ll_dev_list(vexa_ll_dev *list, int32_t capacity) {
    if (list == nullptr || capacity <= 0 || ll_op_usb.dev_list == nullptr) return 0;
    return ll_op_usb.dev_list(list, capacity);
}

uint8_t vexa_ll_exe_cmd(vexa_ll_dev *dev, uint8_t dir, uint8_t request, uint16_t value,
                        uint8_t *data, uint16_t len, uint32_t timeout_ms) {
    return _dispatch<&vexa_ll_op::exe_cmd>(dev, dir, request, value, data, len, timeout_ms);
}

uint8_t vexa_ll_check_last_cmd(vexa_ll_dev *dev, uint8_t request, uint8_t value) {
    return _dispatch<&vexa_ll_op::check_last_cmd>(dev, request, value);
}

void vexa_ll_cap_abort(vexa_ll_dev *dev) {
    return _dispatch<&vexa_ll_op::cap_abort>(dev);
}

uint8_t vexa_ll_cap_start(vexa_ll_dev *dev, uint32_t start_arg, vexa_ll_cap_cb cb, void *cb_arg) {
    return _dispatch<&vexa_ll_op::cap_start>(dev, start_arg, cb, cb_arg);
}

uint8_t vexa_ll_cap_stop(vexa_ll_dev *dev) {
    return _dispatch<&vexa_ll_op::cap_stop>(dev);
}

uint8_t vexa_ll_dev_reset(vexa_ll_dev *dev, uint8_t target) {
    return _dispatch<&vexa_ll_op::dev_reset>(dev, target);
}

uint8_t vexa_ll_reg_write(vexa_ll_dev *dev, uint8_t target, uint32_t reg_base,
                          const uint32_t *values, uint16_t count) {
    return _dispatch<&vexa_ll_op::reg_write>(dev, target, reg_base, values, count);
}

uint8_t vexa_ll_reg_read(vexa_ll_dev *dev, uint8_t target, uint32_t reg_base, uint32_t *values,
                         uint16_t count) {
    return _dispatch<&vexa_ll_op::reg_read>(dev, target, reg_base, values, count);
}

uint8_t vexa_ll_param_set(vexa_ll_dev *dev, const uint8_t *items, int32_t count) {
    return _dispatch<&vexa_ll_op::param_set>(dev, items, count);
}

uint8_t vexa_ll_param_get(vexa_ll_dev *dev, uint8_t *items, int32_t count) {
    return _dispatch<&vexa_ll_op::param_get>(dev, items, count);
}

}  // extern "C"
