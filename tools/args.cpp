// SPDX-License-Identifier: Apache-2.0
// Strict command-line parsing for the vexa tool.
#include "args.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace vexa_tool {

// Splits the command's words into positionals and named options, then turns option text into
// numbers on request. parse comes first and gives either a complete cmdline or nullopt with the
// cause in err. It checks names, missing values and repeats but not what a value holds, so a
// malformed number shows up only when get_int or get_float reads it. The getters look names up in
// options_ without changing it, so they can be called in any order.
std::optional<cmdline> cmdline::parse(const std::vector<std::string> &words,
                                      std::initializer_list<std::string_view> allowed,
                                      std::string &err) {
    cmdline cl;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string &w = words[i];
        // At least three characters are needed, so a bare "--" and single-dash words such as "-5"
        // are positionals.
        if (w.size() < 3 || w.compare(0, 2, "--") != 0) {
            cl.positional_.push_back(w);
            continue;
        }
        const std::string name = w.substr(2);
        bool known = false;
        for (std::string_view a : allowed)
            known = known || a == name;
        if (!known) {
            err = "unknown option " + w;
            return std::nullopt;
        }
        if (i + 1 >= words.size()) {
            err = "option " + w + " needs a value";
            return std::nullopt;
        }
        // The next word is the value even if it starts with "--", and ++i keeps the loop from
        // reading it again. emplace does not replace an existing key, which is how a repeat is
        // noticed.
        if (!cl.options_.emplace(name, words[++i]).second) {
            err = "option " + w + " given twice";
            return std::nullopt;
        }
    }
    return cl;
}

bool cmdline::get_int(std::string_view name, int32_t lo, int32_t hi, int32_t &value,
                      std::string &err) const {
    const auto it = options_.find(name);
    if (it == options_.end()) return true;
    const std::string &text = it->second;
    char *end = nullptr;
    errno = 0;
    // Hexadecimal with 0x (firmware versions are often written so), decimal otherwise; a
    // leading 0 alone is not octal.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const long long v = std::strtoll(text.c_str() + (hex ? 2 : 0), &end, hex ? 16 : 10);
    // Empty text needs its own test, because strtoll would leave end on the terminator as after a
    // full parse. The bounds are checked on the wide value, before the cast to int32_t.
    if (text.empty() || *end != '\0' || errno == ERANGE || v < lo || v > hi) {
        err = "--" + std::string(name) +
              " wants a whole number (decimal, or hexadecimal with 0x) from " + std::to_string(lo) +
              " to " + std::to_string(hi) + ", not '" + text + "'";
        return false;
    }
    value = static_cast<int32_t>(v);
    return true;
}

bool cmdline::get_float(std::string_view name, float &value, std::string &err) const {
    const auto it = options_.find(name);
    if (it == options_.end()) return true;
    const std::string &text = it->second;
    char *end = nullptr;
    errno = 0;
    const float v = std::strtof(text.c_str(), &end);
    // strtof accepts "inf" and "nan"; isfinite refuses them.
    if (text.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(v)) {
        err = "--" + std::string(name) + " wants a number of metres, not '" + text + "'";
        return false;
    }
    value = v;
    return true;
}

bool cmdline::get_text(std::string_view name, std::string &value) const {
    const auto it = options_.find(name);
    if (it == options_.end()) return false;
    value = it->second;
    return true;
}

}  // namespace vexa_tool
