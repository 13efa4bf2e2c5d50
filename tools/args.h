// SPDX-License-Identifier: Apache-2.0
// Strict command-line parsing for the vexa tool: positional words and "--name value"
// options, with numbers checked in full and against their bounds.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexa_tool {

class cmdline {
public:
    // Splits words into positionals and options. Every option takes exactly one value and
    // may appear once; names outside allowed (given without "--") are rejected.
    static std::optional<cmdline> parse(const std::vector<std::string> &words,
                                        std::initializer_list<std::string_view> allowed,
                                        std::string &err);

    const std::vector<std::string> &positional() const { return positional_; }

    // Each getter leaves value unchanged when the option is absent and returns false with
    // a message in err when it is present but not acceptable.
    bool get_int(std::string_view name, int32_t lo, int32_t hi, int32_t &value,
                 std::string &err) const;
    bool get_float(std::string_view name, float &value, std::string &err) const;
    bool get_text(std::string_view name, std::string &value) const;

private:
    std::vector<std::string> positional_;
    std::map<std::string, std::string, std::less<>> options_;
};

}  // namespace vexa_tool
