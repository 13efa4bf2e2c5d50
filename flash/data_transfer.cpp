// SPDX-License-Identifier: Apache-2.0
// Writing a firmware or data image from a file into the camera's flash and reading stored
// data back into a file, on the transport record and through the public device handle.
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <span>

#include <vexa/vexa.h>
#include <vexa/vexa_ll.h>
#include "core/dev_ctx.h"
#include "core/file_ptr.h"
#include "core/log.h"
#include "flash/action_list.h"
#include "flash/flash_wait.h"

namespace fl = vexa::flash;

namespace {

constexpr uint16_t kReadPiece = 450;       // bytes fetched per payload request
constexpr uint32_t kFwSettle_ms = 20000;   // after a firmware image and the board reset
constexpr uint32_t kDataSettle_ms = 7000;  // after a data image of type 2 or 3
// The camera ends the erase by answering status 1; one that keeps answering 4 is given up on
// after this much time, well above any real flash erase.
constexpr int64_t kEraseLimit_ms = 60000;
constexpr const char *kDefaultReadFile = "calib.bin";

// Set by the application between transfers, read by the transferring thread.
std::atomic<vexa_flash_progress_cb> g_progress_cb{nullptr};
std::atomic<void *> g_progress_arg{nullptr};

void _progress(uint32_t done, uint32_t total) {
    if (vexa_flash_progress_cb cb = g_progress_cb.load(std::memory_order_acquire); cb != nullptr)
        cb(done, total, g_progress_arg.load(std::memory_order_acquire));
}

// The data information exchange for `type`. On failure the record holds what did arrive
// and zeros elsewhere.
bool _get_info(vexa_ll_dev *dev, uint8_t type, fl::al_data_info &info) {
    std::array<uint8_t, fl::kDataInfoBytes> rec{};
    fl::encode(fl::al_data_info{type, 0, 0, 0}, rec);
    const bool ok = al_get_data_info(dev, fl::kActDataInfo, rec, fl::kDataInfoBytes) == 1;
    info = fl::decode_data_info(rec);
    return ok;
}

void _log_info(const char *who, const fl::al_data_info &info) {
    ZQ_INF("[%s] Version:%hu,type:%hu, addr:0x%x,data size:%d\n", who, info.version,
           static_cast<unsigned short>(info.type), info.addr, static_cast<int>(info.size));
}

// Reads one acknowledgement; false when the exchange failed.
bool _read_ack(vexa_ll_dev *dev, fl::al_ack &ack) {
    std::array<uint8_t, fl::kAckBytes> rec{};
    if (al_data_read_action_info(dev, fl::kActAck, rec) < 1) return false;
    ack = fl::decode_ack(rec);
    return true;
}

// Loads the whole image file. Returns 1 with the image, 0 when the caller must end with
// "data upgrade failed!", -1 when the failure is already reported in full.
int _load_image(const char *who, const char *file_name, std::unique_ptr<uint8_t[]> &image,
                uint32_t &size) {
    vexa::file_ptr f = vexa::open_regular_file(file_name);
    if (f == nullptr) {
        ZQ_INF("[%s] File open failed\n", who);
        return -1;
    }
    long end = -1;
    if (std::fseek(f.get(), 0, SEEK_END) == 0) end = std::ftell(f.get());
    std::rewind(f.get());
    ZQ_INF("[%s] File size:%d\n", who, static_cast<int>(end));
    if (end <= 0) return 0;
    // The announcement carries the size in 32 bits and the log prints it signed.
    if (end > INT32_MAX) {
        ZQ_ERR("[%s] File too large for an image: %ld bytes\n", who, end);
        return 0;
    }
    size = static_cast<uint32_t>(end);
    image.reset(new (std::nothrow) uint8_t[size]);
    if (image == nullptr) return 0;
    const size_t got = std::fread(image.get(), 1, size, f.get());
    ZQ_INF("[%s] File read ok,%d\n", who, static_cast<int>(got));
    if (got < size) {
        ZQ_INF("[%s] Firmware image file loading failed.\n", who);
        image.reset();
        return -1;
    }
    ZQ_INF("[%s] Firmware image file loaded.\n", who);
    return 1;
}

// Steps from the announcement to the last acknowledged chunk. False on any failed step,
// after its own message.
bool _handshake(const char *who, vexa_ll_dev *dev, uint8_t type, uint16_t version,
                std::span<const uint8_t> image) {
    const auto size = static_cast<uint32_t>(image.size());

    ZQ_INF("[%s] send action info\n", who);
    std::array<uint8_t, fl::kAnnounceBytes> announce{};
    fl::encode(fl::al_announce{type, version, size}, announce);
    if (al_data_send_action_info(dev, fl::kActAnnounce, announce) != 1) return false;

    fl::al_ack ack;
    if (!_read_ack(dev, ack)) return false;
    ZQ_INF("[%s] read ack: next=%d, status=%d\n", who, static_cast<int>(ack.next),
           static_cast<int>(ack.status));
    if (ack.next != 0 || ack.status != fl::kAckAnnounced) {
        ZQ_ERR("[%s] Wrong version(Target:%d,Now:%d)\n", who, static_cast<int>(ack.next),
               static_cast<int>(version));
        return false;
    }
    ZQ_INF("[%s] INFO ack ok\n", who);

    ZQ_INF("[%s] Wait flash erase.....\n", who);
    std::array<uint8_t, fl::kEraseBytes> erase{};
    fl::encode(fl::al_erase{type, size, fl::kChunkBytes}, erase);
    if (al_data_send_action_info(dev, fl::kActErase, erase) != 1) return false;

    const int64_t erase_start_ms = fl::clock_ms();
    do {
        if (!_read_ack(dev, ack)) {
            ZQ_ERR("[%s] DATA ACK failed\n", who);
            return false;
        }
        if (ack.status == fl::kAckErasing && fl::clock_ms() - erase_start_ms > kEraseLimit_ms) {
            ZQ_ERR("[%s] flash erase not finished after %d ms\n", who,
                   static_cast<int>(kEraseLimit_ms));
            return false;
        }
    } while (ack.status == fl::kAckErasing);

    ZQ_INF("[%s] Download.....\n", who);
    if (ack.next != 0 || ack.status != fl::kAckErased) return false;

    const uint32_t chunks = (size + fl::kChunkBytes - 1) / fl::kChunkBytes;
    uint32_t index = 0;
    for (;;) {
        const uint32_t off = index * fl::kChunkBytes;
        const uint32_t n = size - off < fl::kChunkBytes ? size - off : fl::kChunkBytes;
        const std::span<const uint8_t> data = image.subspan(off, n);
        std::array<uint8_t, fl::kChunkHdrBytes> hdr{};
        fl::encode(fl::al_chunk_hdr{al_data_calc_crc(data.data(), static_cast<uint16_t>(n)), n},
                   hdr);
        if (al_data_send_action_info(dev, fl::kActChunk, hdr, data) != 1) {
            ZQ_INF("[%s] Data transfer failed D.\n", who);
            return false;
        }
        if (!_read_ack(dev, ack)) {
            ZQ_INF("[%s] Data transfer failed C.\n", who);
            return false;
        }
        if (ack.next == index) {
            ZQ_INF("[%s] Data transfer failed A.indx%d, %d\n", who, static_cast<int>(index),
                   static_cast<int>(index));
            return false;
        }
        if (ack.next != index + 1) {
            ZQ_INF("[%s] Data transfer failed B.\n", who);
            return false;
        }
        _progress(off + n, size);
        if (ack.next == chunks) {
            ZQ_INF("[%s] Data transfer finished.\n", who);
            return true;
        }
        index = ack.next;
    }
}

void _warn_do_not_reset(const char *who) {
    ZQ_WRN("[%s] ----------------------------------------------------------\n", who);
    ZQ_WRN("[%s] !!! DO NOT RESET or POWER OFF the board until return !!!!\n", who);
    ZQ_WRN("[%s] ----------------------------------------------------------\n", who);
}

// An open camera behind the public handle; otherwise the flash calls' refusal.
bool _flash_dev_ok(const vexa_device *dev, const char *who) {
    if (vexa::is_open(dev)) return true;
    ZQ_DBG("[%s] Wrong params\n", who);
    return false;
}

}  // namespace

extern "C" {

int32_t vexa_bin_data_write(vexa_ll_dev *dev, uint8_t type, uint16_t version, uint32_t extra,
                            const char *file_name) {
    static constexpr const char *who = "vexa_bin_data_write";
    (void)extra;  // carried by the interface, not used by the flow
    ZQ_INF("[%s] name:%s, type:%hu, version:%hu\n", who,
           file_name != nullptr ? file_name : "(null)", static_cast<unsigned short>(type), version);

    std::unique_ptr<uint8_t[]> image;
    uint32_t size = 0;
    const int loaded = _load_image(who, file_name, image, size);
    if (loaded < 0) return -1;
    if (loaded == 0) {
        ZQ_ERR("[%s] data upgrade failed!\n", who);
        return -1;
    }

    // Asks about type 0 whatever the image's type: the camera's answer for it is the version
    // every new image must exceed. A failed exchange leaves zeros, and the flow goes on (the
    // camera itself refuses an announcement that is not newer).
    ZQ_DBG("[%s] Get info\n", who);
    fl::al_data_info info;
    (void)_get_info(dev, 0, info);
    _log_info(who, info);
    if (info.version >= version) {
        ZQ_ERR("[%s] Wrong version(Target:%d,Now:%d)\n", who, static_cast<int>(info.version),
               static_cast<int>(version));
        return -1;
    }

    if (!_handshake(who, dev, type, version, std::span<const uint8_t>(image.get(), size))) {
        image.reset();
        ZQ_ERR("[%s] data upgrade failed!\n", who);
        return -1;
    }
    image.reset();

    switch (type) {
        case 0:
        case 1:
            (void)vexa_ll_dev_reset(dev, 0);
            ZQ_WRN("[%s]  * Wait board to reset...\n", who);
            _warn_do_not_reset(who);
            fl::wait_ms(kFwSettle_ms);
            return 1;
        case 2:
        case 3:
            _warn_do_not_reset(who);
            fl::wait_ms(kDataSettle_ms);
            return 1;
        default:
            return 1;
    }
}

int32_t vexa_bin_data_read(vexa_ll_dev *dev, uint8_t type, const char *file_name) {
    static constexpr const char *who = "vexa_bin_data_read";
    ZQ_DBG("[%s] Get info\n", who);
    fl::al_data_info info;
    const bool have_info = _get_info(dev, type, info);
    _log_info(who, info);
    // Zeros from a failed exchange would read as "0 bytes stored" and end in an empty file
    // reported as success.
    if (!have_info) {
        ZQ_ERR("[%s] Get info failed\n", who);
        return -1;
    }
    if (info.size == fl::kNoData) {
        ZQ_ERR("[%s] No valid data to read, please check\n", who);
        return -1;
    }

    vexa::file_ptr f(std::fopen(file_name != nullptr ? file_name : kDefaultReadFile, "wb+"));
    if (f == nullptr) {
        ZQ_ERR("[%s] File open failed\n", who);
        return -1;
    }
    std::array<uint8_t, kReadPiece> piece{};
    const std::span<uint8_t> buf(piece);

    // The stored size is the camera's word only: pieces are fetched and written one by one,
    // so a camera that stops delivering leaves a file of exactly what did arrive.
    uint32_t left = info.size;
    while (left > 0) {
        const uint16_t n = left > kReadPiece ? kReadPiece : static_cast<uint16_t>(left);
        if (al_get_data_payload(dev, buf, n) != 1) return -1;
        if (std::fwrite(buf.data(), 1, n, f.get()) != n) {
            ZQ_ERR("[%s] File write failed\n", who);
            return -1;
        }
        left -= n;
        _progress(info.size - left, info.size);
    }
    if (std::fclose(f.release()) != 0) {
        ZQ_ERR("[%s] File write failed\n", who);
        return -1;
    }
    return 1;
}

int32_t vexa_ll_firmware_upgrade(vexa_ll_dev *dev, uint8_t type, uint16_t version,
                                 const char *file_name) {
    return vexa_bin_data_write(dev, type, version, 0, file_name);
}

int32_t vexa_data_download(vexa_device *dev, const char *file_name, uint8_t type, uint16_t version,
                           uint32_t extra) {
    if (!_flash_dev_ok(dev, "vexa_data_download")) return -1;
    vexa::busy_mark mark(dev);
    const vexa::link_use link(mark.ctx());
    if (!link) return -1;  // the camera's reconnect is closing or reopening the connection
    return vexa_bin_data_write(&dev->ctx->ll, type, version, extra, file_name);
}

int32_t vexa_firmware_upgrade(vexa_device *dev, uint8_t type, uint16_t version,
                              const char *file_name) {
    if (!_flash_dev_ok(dev, "vexa_firmware_upgrade")) return -1;
    vexa::busy_mark mark(dev);
    const vexa::link_use link(mark.ctx());
    if (!link) return -1;  // the camera's reconnect is closing or reopening the connection
    return vexa_bin_data_write(&dev->ctx->ll, type, version, 0, file_name);
}

int32_t vexa_data_upload(vexa_device *dev, uint8_t type, const char *file_name) {
    if (!_flash_dev_ok(dev, "vexa_data_upload")) return -1;
    vexa::busy_mark mark(dev);
    const vexa::link_use link(mark.ctx());
    if (!link) return -1;  // the camera's reconnect is closing or reopening the connection
    return vexa_bin_data_read(&dev->ctx->ll, type, file_name);
}

void vexa_flash_set_progress_cb(vexa_flash_progress_cb callback, void *arg) {
    g_progress_arg.store(arg, std::memory_order_release);
    g_progress_cb.store(callback, std::memory_order_release);
}

}  // extern "C"
