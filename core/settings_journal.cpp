// SPDX-License-Identifier: Apache-2.0
// The per-camera journal of settings made through the library.
#include "core/settings_journal.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <vexa/vexa.h>
#include <vexa/vexa_ll.h>
#include "core/filter_args.h"

namespace vexa {

namespace {

// A stated argument size beyond this is kept cut to it: no filter reads more.
constexpr int32_t kMaxArgBytes = 64;

// Parameters and filters number their ids separately, so parameter 3 and filter 3 are both kept,
// while switching filter 3 off replaces its earlier switch-on.
bool _same_slot(const journal_entry &a, const journal_entry &b) noexcept {
    const bool a_param = a.what == journal_entry::kind::param;
    const bool b_param = b.what == journal_entry::kind::param;
    return a_param == b_param && a.id == b.id;
}

}  // namespace

void settings_journal::put(journal_entry e) {
    std::lock_guard lk(mu_);
    std::erase_if(entries_, [&](const journal_entry &old) { return _same_slot(old, e); });
    entries_.push_back(std::move(e));
}

// The lock is taken per item in put, so a concurrent entries() may see part of a batch; an id
// repeated within the batch keeps its last item.
void settings_journal::record_params(const uint8_t *items, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        const uint8_t *item = items + static_cast<size_t>(i) * VEXA_PARAM_ITEM_BYTES;
        journal_entry e;
        e.what = journal_entry::kind::param;
        e.id = item[0];
        e.bytes.assign(item, item + VEXA_PARAM_ITEM_BYTES);
        put(std::move(e));
    }
}

void settings_journal::record_filter_on(int32_t filter_id, const void *param, int32_t param_size) {
    journal_entry e;
    e.what = journal_entry::kind::filter_on;
    e.id = filter_id;
    e.has_arg = param != nullptr;
    // Kept as stated even when the bytes are cut: a stated 100 leaves arg_size 100 with 64 bytes,
    // and a stated 0 takes the length from filter_arg_bytes.
    e.arg_size = param_size;
    if (param != nullptr) {
        const int32_t n =
            std::min(param_size > 0 ? param_size : filter_arg_bytes(filter_id), kMaxArgBytes);
        const auto *p = static_cast<const uint8_t *>(param);
        e.bytes.assign(p, p + n);
    }
    put(std::move(e));
}

// The switch-off is stored rather than just erasing the switch-on, so a replay repeats it too.
void settings_journal::record_filter_off(int32_t filter_id) {
    journal_entry e;
    e.what = journal_entry::kind::filter_off;
    e.id = filter_id;
    put(std::move(e));
}

// Returns a copy, so the caller can walk it without holding mu_.
std::vector<journal_entry> settings_journal::entries() const {
    std::lock_guard lk(mu_);
    return entries_;
}

}  // namespace vexa
