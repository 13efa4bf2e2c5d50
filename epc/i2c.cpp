// SPDX-License-Identifier: Apache-2.0
// The core's only way to the sensor: i2c-style register access carried as register batches
// on g_zq_dev (register space 1), and the small register helpers the configuration uses.
#include <array>
#include <cstdint>
#include <cstdio>

#include <vexa/vexa.h>
#include <vexa/vexa_epc.h>
#include "epc/epc_core.h"

namespace {

// Register space of the sensor chip in the device API.
constexpr uint8_t kSensorTarget = 1;
// Most registers one call moves. The sensor has 256 one-byte registers, so a larger count
// can only run past its register space; it is announced and refused.
constexpr uint32_t kMaxCount = 257;
// Device list answered by operation 'd': the sensor's address, then the end mark.
constexpr uint8_t kListEnd = 255;

void _say(const char *text) {
    std::fputs(text, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace

extern "C" {

int32_t i2c(uint32_t address, char operation, uint32_t first_register, uint32_t count,
            uint8_t **buffer) {
    if (address >= 128) {
        _say("Device address is out of range.");
        return -1;
    }
    if (first_register >= 256) {
        _say("Register address is out of range.");
        return -1;
    }
    if (count > kMaxCount) {
        std::printf("rw much data: %d", static_cast<int>(count));
        std::fflush(stdout);
    }
    uint8_t *bytes = buffer != nullptr ? *buffer : nullptr;
    std::array<uint32_t, kMaxCount> words{};

    switch (operation) {
        case 'd':
            if (bytes == nullptr) return -1;
            bytes[0] = EPC_DEV_ADDR;
            bytes[1] = kListEnd;
            return 0;
        case 'l':
            std::printf("uncompleted function : %s!\n", "<i2c device reload>");
            std::fflush(stdout);
            return 0;
        case 'r':
            if (count > kMaxCount || (count > 0 && bytes == nullptr)) return -1;
            if (vexa_reg_batch_read(g_zq_dev, kSensorTarget, first_register, words.data(),
                                    static_cast<uint16_t>(count)) != 1) {
                _say("reg read faild!");
                return -1;
            }
            for (uint32_t i = 0; i < count; ++i)
                bytes[i] = static_cast<uint8_t>(words[i]);
            return 0;
        case 's':
            if (vexa_dev_reset(g_zq_dev, kSensorTarget) != 1) {
                _say("reset qel device failed!");
                return -1;
            }
            return 0;
        case 'w':
            if (count > kMaxCount || (count > 0 && bytes == nullptr)) return -1;
            for (uint32_t i = 0; i < count; ++i)
                words[i] = bytes[i];
            if (vexa_reg_batch_write(g_zq_dev, kSensorTarget, first_register, words.data(),
                                     static_cast<uint16_t>(count)) != 1) {
                _say("reg write fail!");
                return -1;
            }
            return 0;
        default:
            _say(
                "Invalid operation: Only 'd' (devices), 'r' (read), 'w' (write) and 's' (software "
                "reset) are allowed.");
            return -1;
    }
}

}  // extern "C"

namespace vexa::epc {

void reg_write(int32_t addr, uint32_t first, const uint8_t *bytes, uint32_t count) noexcept {
    // i2c takes a mutable buffer for both directions; a write only reads it.
    std::array<uint8_t, kMaxCount> copy{};
    for (uint32_t i = 0; i < count && i < kMaxCount; ++i)
        copy[i] = bytes[i];
    uint8_t *p = copy.data();
    i2c(static_cast<uint32_t>(addr), 'w', first, count, &p);
}

void reg_read(int32_t addr, uint32_t first, uint8_t *bytes, uint32_t count) noexcept {
    i2c(static_cast<uint32_t>(addr), 'r', first, count, &bytes);
}

void reg_write1(int32_t addr, uint32_t reg, uint8_t value) noexcept {
    reg_write(addr, reg, &value, 1);
}

uint8_t reg_read1(int32_t addr, uint32_t reg) noexcept {
    uint8_t v = 0;
    reg_read(addr, reg, &v, 1);
    return v;
}

void reg_update(int32_t addr, uint32_t reg, uint8_t keep, uint8_t set) noexcept {
    const uint8_t v = reg_read1(addr, reg);
    reg_write1(addr, reg, static_cast<uint8_t>((v & keep) | set));
}

}  // namespace vexa::epc
