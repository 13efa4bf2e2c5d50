// SPDX-License-Identifier: Apache-2.0
// The device API: listing, opening and closing cameras, resets, and register and parameter
// batches. Reaches the camera only through the vexa_ll_* wrappers and the chip driver only
// through its operation table.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <vector>

#include <vexa/vexa.h>
#include <vexa/vexa_driver.h>
#include <vexa/vexa_ll.h>
#include <vexa/vexa_stream.h>
#include "capture/stream_tap.h"
#include "core/dev_ctx.h"
#include "core/le_bytes.h"
#include "core/log.h"
#include "core/open_denial.h"
#include "core/settings_journal.h"
#include "device/lifecycle.h"
#include "device/reconnect.h"
#include "drivers/driver_table.h"
#include "transport/cmd_limits.h"

namespace {

// The description block fd..reserved is copied unchanged between the public record and the
// transport record, so both must lay it out the same way.
constexpr size_t kDescBlockBytes = 44;
static_assert(offsetof(vexa_device, reserved) + sizeof(vexa_device::reserved) -
                      offsetof(vexa_device, fd) ==
                  kDescBlockBytes,
              "vexa_device description block");
static_assert(offsetof(vexa_ll_dev, reserved) + sizeof(vexa_ll_dev::reserved) -
                      offsetof(vexa_ll_dev, fd) ==
                  kDescBlockBytes,
              "vexa_ll_dev description block");

constexpr uint32_t kStreamFrames = 10;  // ready-list capacity of a camera's deframer
constexpr int kCloseWaitPolls = 30;     // close waits 30 x 100 ms for busy calls
constexpr unsigned kCloseWaitPoll_us = 100000;
constexpr uint8_t kMaxResetTarget = 8;
constexpr size_t kItem = VEXA_PARAM_ITEM_BYTES;

void _copy_desc(vexa_ll_dev &to, const vexa_device &from) {
    std::memcpy(&to.fd, &from.fd, kDescBlockBytes);
    to.located = from.located;
}

void _copy_desc(vexa_device &to, const vexa_ll_dev &from) {
    std::memcpy(&to.fd, &from.fd, kDescBlockBytes);
    to.located = from.located;
}

// Copies a parameter value as text into a NUL-terminated field.
void _copy_text(char *field, size_t field_bytes, const uint8_t *item) {
    size_t n = item[1] < VEXA_PARAM_VAL_BYTES ? item[1] : VEXA_PARAM_VAL_BYTES;
    if (n > field_bytes - 1) n = field_bytes - 1;
    std::memset(field, 0, field_bytes);
    std::memcpy(field, item + 2, n);
}

size_t _value_len(const uint8_t *item, size_t limit) {
    size_t n = item[1] < VEXA_PARAM_VAL_BYTES ? item[1] : VEXA_PARAM_VAL_BYTES;
    return n < limit ? n : limit;
}

}  // namespace

namespace vexa {

bool read_identity(vexa_ll_dev *ll, vexa_device &out) {
    static constexpr uint8_t kIds[4] = {VEXA_PARAM_2, VEXA_PARAM_PRODUCT, VEXA_PARAM_5,
                                        VEXA_PARAM_VERSION};
    uint8_t items[4 * kItem] = {};
    for (size_t i = 0; i < 4; ++i)
        items[i * kItem] = kIds[i];
    ZQ_DBG("[%s] get %d param\n", "_vexa_param_batch_get", 4);
    if (vexa_ll_param_get(ll, items, 4) != 1) return false;

    const uint8_t *p2 = items;
    const uint8_t *p3 = items + kItem;
    const uint8_t *p5 = items + 2 * kItem;
    const uint8_t *p6 = items + 3 * kItem;
    _copy_text(out.product, sizeof out.product, p3);
    _copy_text(out.param2_text, sizeof out.param2_text, p2);
    std::memset(out.param5_raw, 0, sizeof out.param5_raw);
    std::memcpy(out.param5_raw, p5 + 2, _value_len(p5, sizeof out.param5_raw));
    std::memset(out.version, 0, sizeof out.version);
    const size_t version_bytes = _value_len(p6, sizeof out.version);
    const std::span<const uint8_t> v(p6 + 2, VEXA_PARAM_VAL_BYTES);
    for (size_t w = 0; 2 * w + 1 < version_bytes; ++w)
        out.version[w] = vexa::le::get_u16(v, 2 * w);
    return true;
}

std::recursive_mutex &driver_setup_mutex() noexcept {
    static std::recursive_mutex mu;
    return mu;
}

}  // namespace vexa

namespace {

// A record to work on and an array that holds `count` entries (null only for none): the
// transport reads or fills every entry.
bool _batch_args_ok(const vexa_device *dev, const void *array, int32_t count, const char *who) {
    if (dev != nullptr && count >= 0 && (array != nullptr || count == 0)) return true;
    ZQ_ERR("[%s]  Device handler Is NULL!\r\n", who);
    return false;
}

// The open camera a call registered on, or null with the not-open line. The mark comes
// before the test, so a close that runs meanwhile either waits for the call or the call
// finds the camera closed; dev->ctx is never read again after the mark.
vexa_dev_ctx *_open_ctx(const vexa::busy_mark &mark, const char *who) {
    if (mark.ctx() != nullptr) return mark.ctx();
    ZQ_ERR("[%s]  Device handler Is NULL!\r\n", who);
    return nullptr;
}

// Zero-filled room for the count items of a parameter batch on the camera ctx (null: not
// open). The record
// and the count are checked first, so that a closed record or a count no batch carries costs
// no memory; false (with an ERR line for those two) when the batch cannot go ahead.
bool _param_items(const vexa_dev_ctx *ctx, int32_t count, const char *who,
                  std::vector<uint8_t> &items) {
    if (ctx == nullptr) {
        ZQ_ERR("[%s]  Device handler Is NULL!\r\n", who);
        return false;
    }
    if (count > vexa::kMaxParamItems) {
        ZQ_ERR("[%s] too many items for one batch: %d\n", who, count);
        return false;
    }
    try {
        items.assign(static_cast<size_t>(count) * kItem, 0);
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

// A call that reaches the camera passed the link gate; false (logged under who) while the
// camera's reconnect closes or reopens the connection.
bool _link_ok(const vexa::link_use &link, const char *who) {
    if (link) return true;
    ZQ_WRN("[%s] camera is being reconnected\n", who);
    return false;
}

vexa_device *_open_failed(vexa_device *dev) {
    dev->ctx->is_open.store(0, std::memory_order_release);
    delete dev->ctx;
    dev->ctx = nullptr;
    if (dev->free_on_close != 0) std::free(dev);
    return nullptr;
}

}  // namespace

namespace vexa {

bool require_open(const vexa_device *dev, const char *who) noexcept {
    if (is_open(dev)) return true;
    ZQ_ERR("[%s]  Device handler Is NULL!\r\n", who);
    return false;
}

busy_mark::busy_mark(vexa_device *dev) noexcept : dev_(dev), ctx_(enter_ctx(dev)) {
    std::atomic_ref<uint8_t>(dev_->busy).store(1, std::memory_order_release);
}

busy_mark::~busy_mark() {
    if (ctx_ == nullptr || ctx_->calls.fetch_sub(1, std::memory_order_acq_rel) == 1)
        std::atomic_ref<uint8_t>(dev_->busy).store(0, std::memory_order_release);
}

}  // namespace vexa

extern "C" {

int32_t vexa_dev_list(vexa_device *list, int32_t list_num) {
    if (list == nullptr || list_num <= 0) {
        ZQ_ERR("[%s]   wrong params: dev_list=%p, dev_list_num=%d \n", "vexa_dev_list",
               static_cast<void *>(list), list_num);
        return 0;
    }
    std::memset(list, 0, sizeof(vexa_device) * static_cast<size_t>(list_num));
    auto *found = new (std::nothrow) vexa_ll_dev[static_cast<size_t>(list_num)]();
    if (found == nullptr) return 0;
    const int32_t n = vexa_ll_dev_list(found, list_num);
    for (int32_t i = 0; i < n && i < list_num; ++i)
        _copy_desc(list[i], found[i]);
    delete[] found;
    return n;
}

vexa_device *vexa_dev_open(vexa_device *dev) {
    vexa::open_denial_clear();
    if (dev == nullptr) {
        vexa_device &def = vexa::default_device();
        if (def.ctx != nullptr) {
            ZQ_ERR("[%s] default device may not close properly!", "vexa_dev_open");
            return nullptr;
        }
        def = vexa_device{};
        dev = &def;
    }
    if (vexa::is_open(dev)) {
        ZQ_WRN("[%s] device not close correctly. close it..\n", "vexa_dev_open");
        // The caller's record must survive the close that makes room for the new open.
        const uint8_t free_on_close = dev->free_on_close;
        dev->free_on_close = 0;
        vexa_dev_close(dev);
        dev->free_on_close = free_on_close;
    }
    if (dev->ctx == nullptr) {
        auto *ctx = new (std::nothrow) vexa_dev_ctx{};
        if (ctx == nullptr) {
            ZQ_ERR("[%s] open device failed!\n", "vexa_dev_open");
            if (dev->free_on_close != 0) std::free(dev);
            return nullptr;
        }
        _copy_desc(ctx->ll, *dev);
        dev->ctx = ctx;
    }
    vexa_dev_ctx *ctx = dev->ctx;
    ZQ_DBG("[%s] open vexa device @ %p\n", "vexa_dev_open", static_cast<void *>(dev));

    if (vexa_ll_dev_open(&ctx->ll) == nullptr) {
        ZQ_ERR("[%s] open device failed!\n", "vexa_dev_open");
        return _open_failed(dev);
    }
    _copy_desc(*dev, ctx->ll);
    dev->path_prefix = vexa_path_get();
    ctx->is_open.store(1, std::memory_order_release);

    if (!vexa::read_identity(&ctx->ll, *dev)) {
        ZQ_WRN("[%s]  cannot get info of device\n", "vexa_dev_open");
        vexa_ll_dev_close(&ctx->ll);
        return _open_failed(dev);
    }
    // The driver's set-up makes its own parameter writes through the public calls.
    const vexa::internal_scope internal;
    std::unique_lock setup(vexa::driver_setup_mutex());
    ctx->drv = vexa_drv_find(dev);
    if (ctx->drv == nullptr) {
        ZQ_ERR("[%s] cannot find driver for device: product=%s\n", "vexa_dev_open", dev->product);
        vexa_ll_dev_close(&ctx->ll);
        return _open_failed(dev);
    }
    if (const vexa_driver *owner = vexa::driver_state_owner(ctx->drv); owner != nullptr) {
        ZQ_ERR("[%s] %s already serves an open camera (product=%s); close it first\n",
               "vexa_dev_open", owner->name, dev->product);
        vexa_ll_dev_close(&ctx->ll);
        return _open_failed(dev);
    }

    // Capture deadlines are taken on the monotonic clock (a wall-clock step must not end or
    // stretch a wait).
    pthread_condattr_t cond_attr;
    pthread_condattr_init(&cond_attr);
    pthread_condattr_setclock(&cond_attr, CLOCK_MONOTONIC);
    const int cond_rc = pthread_cond_init(&ctx->cond, &cond_attr);
    pthread_condattr_destroy(&cond_attr);
    if (cond_rc != 0) {
        ZQ_ERR("[%s] pthread_cond_init failed\n", "vexa_dev_open");
        std::exit(-1);
    }
    if (pthread_mutex_init(&ctx->mutex, nullptr) != 0) {
        ZQ_ERR("[%s] pthread_mutex_init failed\n", "vexa_dev_open");
        pthread_cond_destroy(&ctx->cond);
        std::exit(-1);
    }
    const zq_stream_cfg cfg{kStreamFrames};
    ctx->stream = zq_stream_create(&cfg);
    if (ctx->stream == nullptr) {
        ZQ_ERR("[%s] zq_stream_create failed\n", "vexa_dev_open");
        std::exit(-1);
    }
    vexa::capture::stream_use_tap(ctx->stream, &ctx->tap);
    std::atomic_ref<uint8_t>(dev->busy).store(0, std::memory_order_release);
    ctx->is_capturing.store(0, std::memory_order_release);
    ctx->stop_req.store(1, std::memory_order_release);

    vexa_driver *drv = ctx->drv;
    if (drv->ops != nullptr && drv->ops->init != nullptr) drv->ops->init(drv, dev);
    if (drv->ops != nullptr && drv->ops->calib_load != nullptr &&
        drv->ops->calib_load(drv, nullptr, 0, 2) < 0)
        ZQ_ERR("[%s] Load calibration data failed\n", "vexa_dev_open");
    setup.unlock();
    ctx->journal = new (std::nothrow) vexa::settings_journal;
    vexa::registry_put(ctx, *dev);
    return dev;
}

vexa_device *vexa_dev_open_by_fd(int32_t fd) {
    (void)fd;
    ZQ_ERR("[%s] vexa_dev_open_by_fd currently only support in android!\n", "vexa_dev_open_by_fd");
    return nullptr;
}

void vexa_dev_close(vexa_device *dev) {
    ZQ_DBG("[%s] close vexa device @ %p\n", "vexa_dev_close", static_cast<void *>(dev));
    if (dev == nullptr || dev->ctx == nullptr) return;
    vexa_dev_ctx *ctx = dev->ctx;
    // A reconnect waiting for the camera ends at once; one reopening it ends after that step.
    vexa::reconnect_end(ctx);

    if (ctx->is_capturing.load(std::memory_order_acquire) != 0 && vexa_cap_stop(dev) == 0)
        ZQ_ERR("[%s] stop capture failed!\n", "vexa_dev_close");
    // Cleared before calls is read (both sequentially consistent, see vexa::enter_ctx): a call
    // registering now is either waited for below or finds the camera closed. The connection
    // closes only after that wait, so a command of a registered call never meets a closed
    // handle.
    ctx->is_open.store(0, std::memory_order_seq_cst);

    std::atomic_ref<uint8_t> busy(dev->busy);
    int polls = 0;
    while (busy.load(std::memory_order_acquire) != 0 ||
           ctx->calls.load(std::memory_order_seq_cst) != 0) {
        if (polls == kCloseWaitPolls) {
            ZQ_WRN("[%s]  api wait timeout\n", "vexa_dev_close");
            break;
        }
        usleep(kCloseWaitPoll_us);
        ++polls;
    }

    // A recording still running ends here, with capture stopped and the connection still up.
    if (vexa::session_tap *tap = ctx->tap.detach(); tap != nullptr) {
        tap->on_close();
        delete tap;
    }
    vexa_ll_dev_close(&ctx->ll);
    vexa::reconnect_free(ctx);
    vexa::registry_drop(ctx);

    pthread_cond_destroy(&ctx->cond);
    pthread_mutex_destroy(&ctx->mutex);
    vexa_driver *drv = ctx->drv;
    // The entry's state belongs to the camera set up through it last: a camera whose
    // driver set-up failed must not release what a later camera's set-up built.
    {
        const std::lock_guard setup(vexa::driver_setup_mutex());
        if (drv != nullptr && drv->dev == dev && drv->ops != nullptr && drv->ops->uninit != nullptr)
            drv->ops->uninit(drv);
    }
    zq_stream_destroy(ctx->stream);
    delete ctx->journal;
    vexa::withdraw_ctx(dev);
    delete ctx;
    if (dev->free_on_close != 0) std::free(dev);
}

uint8_t vexa_dev_reset(vexa_device *dev, uint8_t target) {
    ZQ_DBG("[%s] rest device (target=%d)\n", "vexa_dev_reset", target);
    if (dev == nullptr) {
        ZQ_ERR("[%s]  Device handler Is NULL!\r\n", "vexa_dev_reset");
        return 0;
    }
    vexa::busy_mark mark(dev);
    vexa_dev_ctx *ctx = _open_ctx(mark, "vexa_dev_reset");
    if (ctx == nullptr) return 0;
    if (target > kMaxResetTarget) {
        ZQ_ERR("[%s] wrong reset target: %d\n", "vexa_dev_reset", target);
        return 0;
    }
    const vexa::link_use link(ctx);
    if (!_link_ok(link, "vexa_dev_reset")) return 0;
    const uint8_t r = vexa_ll_dev_reset(&ctx->ll, target);
    ctx->tap.call([&](vexa::session_tap &tap) { tap.on_reset(target, r); });
    return r;
}

uint8_t vexa_reg_batch_write(vexa_device *dev, uint8_t target, uint32_t reg_base,
                             const uint32_t *values, uint16_t reg_cnt) {
    ZQ_TRC("[%s] target=%d,reg_base=%d,reg_cnt=%d,val_buf=%p\n", "vexa_reg_batch_write", target,
           reg_base, reg_cnt, static_cast<const void *>(values));
    if (!_batch_args_ok(dev, values, reg_cnt, "vexa_reg_batch_write")) return 0;
    vexa::busy_mark mark(dev);
    vexa_dev_ctx *ctx = _open_ctx(mark, "vexa_reg_batch_write");
    if (ctx == nullptr) return 0;
    const vexa::link_use link(ctx);
    if (!_link_ok(link, "vexa_reg_batch_write")) return 0;
    const uint8_t r = vexa_ll_reg_write(&ctx->ll, target, reg_base, values, reg_cnt);
    ctx->tap.call(
        [&](vexa::session_tap &tap) { tap.on_reg_write(target, reg_base, values, reg_cnt, r); });
    return r;
}

uint8_t vexa_reg_batch_read(vexa_device *dev, uint8_t target, uint32_t reg_base, uint32_t *values,
                            uint16_t reg_cnt) {
    ZQ_TRC("[%s] target=%d,reg_base=%d,reg_cnt=%d,val_buf=%p\n", "vexa_reg_batch_read", target,
           reg_base, reg_cnt, static_cast<void *>(values));
    if (!_batch_args_ok(dev, values, reg_cnt, "vexa_reg_batch_read")) return 0;
    vexa::busy_mark mark(dev);
    vexa_dev_ctx *ctx = _open_ctx(mark, "vexa_reg_batch_read");
    if (ctx == nullptr) return 0;
    const vexa::link_use link(ctx);
    if (!_link_ok(link, "vexa_reg_batch_read")) return 0;
    return vexa_ll_reg_read(&ctx->ll, target, reg_base, values, reg_cnt);
}

uint8_t vexa_param_batch_set(vexa_device *dev, const vexa_param_entry *entries, int32_t count) {
    if (!_batch_args_ok(dev, entries, count, "_vexa_param_batch_set")) return 0;
    vexa::busy_mark mark(dev);
    vexa_dev_ctx *ctx = mark.ctx();
    std::vector<uint8_t> items;
    if (!_param_items(ctx, count, "_vexa_param_batch_set", items)) return 0;
    for (int32_t i = 0; i < count; ++i) {
        const vexa_param_entry &e = entries[i];
        uint8_t *item = items.data() + static_cast<size_t>(i) * kItem;
        item[0] = static_cast<uint8_t>(e.param_id);
        item[1] = e.param_len;
        std::memcpy(item + 2, e.param_val, VEXA_PARAM_VAL_BYTES);
        if (e.param_id == VEXA_PARAM_FRAME_RATE)
            ZQ_DBG("[%s] Set FPS:%d\n", "_vexa_param_batch_set",
                   static_cast<int32_t>(vexa::le::get_u32(e.param_val, 0)));
    }
    ZQ_DBG("[%s] set %d param\n", "_vexa_param_batch_set", count);
    const vexa::link_use link(ctx);
    if (!_link_ok(link, "_vexa_param_batch_set")) return 0;
    const uint8_t r = vexa_ll_param_set(&ctx->ll, items.data(), count);
    // The application's own settings, as the camera confirmed them, for a reconnect.
    if (r == 1 && ctx->journal != nullptr && vexa::t_internal_depth == 0)
        ctx->journal->record_params(items.data(), count);
    ctx->tap.call([&](vexa::session_tap &tap) { tap.on_param_set(items.data(), count, r); });
    return r;
}

uint8_t vexa_param_batch_get(vexa_device *dev, vexa_param_entry *entries, int32_t count) {
    if (!_batch_args_ok(dev, entries, count, "_vexa_param_batch_get")) return 0;
    vexa::busy_mark mark(dev);
    vexa_dev_ctx *ctx = mark.ctx();
    std::vector<uint8_t> items;
    if (!_param_items(ctx, count, "_vexa_param_batch_get", items)) return 0;
    for (int32_t i = 0; i < count; ++i) {
        uint8_t *item = items.data() + static_cast<size_t>(i) * kItem;
        item[0] = static_cast<uint8_t>(entries[i].param_id);
        item[1] = entries[i].param_len;
    }
    ZQ_DBG("[%s] get %d param\n", "_vexa_param_batch_get", count);
    const vexa::link_use link(ctx);
    if (!_link_ok(link, "_vexa_param_batch_get")) return 0;
    if (vexa_ll_param_get(&ctx->ll, items.data(), count) != 1) return 0;
    for (int32_t i = 0; i < count; ++i) {
        const uint8_t *item = items.data() + static_cast<size_t>(i) * kItem;
        entries[i].param_len = item[1];
        std::memcpy(entries[i].param_val, item + 2, VEXA_PARAM_VAL_BYTES);
    }
    return 1;
}

}  // extern "C"
