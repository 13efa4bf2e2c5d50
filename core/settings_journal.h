// SPDX-License-Identifier: Apache-2.0
// What the application set on one camera through the library: parameter writes and filter
// switches, in the order of their last change, for a reconnect to apply again.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

namespace vexa {

// One setting. A parameter keeps its 20-byte wire item; a filter its id and argument bytes.
struct journal_entry {
    enum class kind : uint8_t { param, filter_on, filter_off };
    kind what = kind::param;
    int32_t id = 0;              // parameter id (low 8 bits) or filter id
    std::vector<uint8_t> bytes;  // param: the wire item; filter_on: the argument (may be empty)
    bool has_arg = false;        // filter_on: the application passed an argument pointer
    int32_t arg_size = 0;        // filter_on: the size the application stated (may be <= 0)
};

// Bounded by the ids: a newer setting of the same parameter or filter replaces the older
// one and moves to the end, so that replaying the entries in order gives the camera the
// application's last word on each, in the order it spoke them. Thread safe: application
// threads record, the reconnect thread takes a copy.
class settings_journal {
public:
    // count wire items of VEXA_PARAM_ITEM_BYTES each, as the camera confirmed them.
    void record_params(const uint8_t *items, int32_t count);
    // A filter switched on with param (null: none) of param_size bytes as stated; the bytes
    // kept are the stated size, or the filter's argument size when none is stated.
    void record_filter_on(int32_t filter_id, const void *param, int32_t param_size);
    void record_filter_off(int32_t filter_id);
    std::vector<journal_entry> entries() const;

private:
    void put(journal_entry e);

    mutable std::mutex mu_;
    std::vector<journal_entry> entries_;  // guarded by mu_
};

}  // namespace vexa
