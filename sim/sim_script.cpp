// SPDX-License-Identifier: Apache-2.0
// The event script of vexa-sim-run: parsing.
#include "sim/sim_script.h"

#include <charconv>
#include <cmath>
#include <sstream>

#include "sim/sim_rig.h"

namespace vexa_sim {

namespace {

// "2s", "1.5s", "500ms"; false for anything else (negative, no unit).
bool parse_time(const std::string &w, std::chrono::milliseconds *out) {
    double scale = 0;
    std::string num;
    // "ms" is tested first because it also ends in 's': "500ms" would otherwise leave "500m",
    // which is no number.
    if (w.size() > 2 && w.compare(w.size() - 2, 2, "ms") == 0) {
        scale = 1;
        num = w.substr(0, w.size() - 2);
    } else if (w.size() > 1 && w.back() == 's') {
        // Milliseconds per unit, so "1.5s" becomes 1.5 x 1000 = 1500 ms.
        scale = 1000;
        num = w.substr(0, w.size() - 1);
    } else {
        return false;
    }
    double v = 0;
    const auto r = std::from_chars(num.data(), num.data() + num.size(), v);
    // !(v >= 0) also rejects NaN, which from_chars can parse. The upper limit rejects infinity and
    // keeps the scaled value at or below 1e12, well inside the range of llround.
    if (r.ec != std::errc{} || r.ptr != num.data() + num.size() || !(v >= 0) || v > 1e9)
        return false;
    *out = std::chrono::milliseconds(std::llround(v * scale));
    return true;
}

// Takes digits only, so a sign, an empty word or a trailing character fails. After a failure *out
// may still have changed, as "12x" stores 12.
bool parse_uint(const std::string &w, uint64_t *out) {
    const auto r = std::from_chars(w.data(), w.data() + w.size(), *out);
    return r.ec == std::errc{} && r.ptr == w.data() + w.size();
}

bool parse_camera(const std::string &w, int cameras, int *out) {
    uint64_t v = 0;
    // The range is checked in 64 bits before narrowing; cast first, 4294967297 could turn into
    // camera 1.
    if (!parse_uint(w, &v) || v < 1 || v > static_cast<uint64_t>(cameras)) return false;
    *out = static_cast<int>(v);
    return true;
}

}  // namespace

// Use *out only when the result is true: after an error it still holds the events of the lines
// before the bad one.
bool parse_script(std::string_view text, int cameras, std::vector<script_event> *out,
                  std::string *error) {
    out->clear();
    std::istringstream in{std::string(text)};
    std::string line;
    int no = 0;
    while (std::getline(in, line)) {
        // Counts blank and comment lines too, so the reported number matches the script as
        // written.
        ++no;
        if (const size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
        std::istringstream ws(line);
        std::vector<std::string> w;
        for (std::string t; ws >> t;)
            w.push_back(t);
        if (w.empty()) continue;
        const auto bad = [&](const std::string &why) {
            if (error) *error = "line " + std::to_string(no) + ": " + why;
            return false;
        };
        const std::string cams = "a camera number 1.." + std::to_string(cameras);
        script_event e;
        e.line = no;
        // Index of the action word: 2 after 'at' or 'after', 3 after 'streaming', 4 after 'frames
        // N'. In "when 1 frames 30 fault 2 busy:3" it is 4, the camera is w[5] and the fault w[6].
        size_t i = 0;
        if (w[0] == "at" || w[0] == "after") {
            e.when = w[0] == "at" ? script_event::trigger::at : script_event::trigger::after;
            if (w.size() < 2 || !parse_time(w[1], &e.time))
                return bad("'" + w[0] + "' wants a time such as 2s or 500ms");
            i = 2;
        } else if (w[0] == "when") {
            if (w.size() < 3 || !parse_camera(w[1], cameras, &e.watch))
                return bad("'when' wants " + cams);
            if (w[2] == "streaming") {
                e.when = script_event::trigger::streaming;
                i = 3;
            } else if (w[2] == "frames" && w.size() >= 4 && parse_uint(w[3], &e.frames)) {
                e.when = script_event::trigger::frames;
                i = 4;
            } else {
                // Also reached by 'frames' with a missing or unreadable count.
                return bad("'when CAM' wants 'frames N' or 'streaming'");
            }
        } else {
            return bad("an event starts with 'at', 'after' or 'when', not '" + w[0] + "'");
        }
        // Guarantees that w[i] and w[i + 1] exist before they are read below.
        if (i + 2 > w.size()) return bad("no action (unplug, replug, fault, clear) and camera");
        const std::string &act = w[i];
        if (!parse_camera(w[i + 1], cameras, &e.camera)) {
            std::string why = "'" + act;
            why += "' wants ";
            why += cams;
            return bad(why);
        }
        // First word not yet used. Only 'fault' moves it on, and whatever remains at the end is an
        // error, so "unplug 1 2" is refused.
        size_t end = i + 2;
        if (act == "unplug") {
            e.what = script_event::action::unplug;
        } else if (act == "replug") {
            e.what = script_event::action::replug;
        } else if (act == "clear") {
            e.what = script_event::action::clear;
        } else if (act == "fault") {
            e.what = script_event::action::fault;
            if (end >= w.size()) return bad("'fault CAM' wants a fault NAME[:COUNT]");
            std::string why;
            // The reason goes through a local string so that bad() can put the line number in
            // front of it.
            if (!parse_fault(w[end], &e.fault, &e.fault_count, &why)) return bad(why);
            ++end;
        } else {
            return bad("unknown action '" + act + "'");
        }
        if (end != w.size()) return bad("unexpected '" + w[end] + "'");
        out->push_back(std::move(e));
    }
    return true;
}

// Leaves out the trigger and the fault count. The switch has no default, which lets compilers warn
// when a new action lacks a case.
std::string describe(const script_event &e) {
    const std::string cam = " camera " + std::to_string(e.camera);
    switch (e.what) {
        case script_event::action::unplug:
            return "unplug" + cam;
        case script_event::action::replug:
            return "replug" + cam;
        case script_event::action::clear:
            return "clear the faults of" + cam;
        case script_event::action::fault:
            return "fault " + e.fault + " on" + cam;
    }
    return {};
}

}  // namespace vexa_sim
