// SPDX-License-Identifier: Apache-2.0
// A small JSON writer for the tool's --json outputs: objects and arrays built in order,
// strings escaped, numbers as given.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace vexa_tool {

// Builds JSON text by appending to one string, with calls chained in document order. Each value or
// opening bracket first goes through member(), which writes the separating comma and the key; an
// empty key, as array elements need, writes neither key nor colon. Nesting is not tracked, so
// callers must pair each begin with its end before taking text().
class json_writer {
public:
    json_writer &begin_object(std::string_view key = {}) { return open(key, '{'); }
    json_writer &end_object() { return close('}'); }
    json_writer &begin_array(std::string_view key = {}) { return open(key, '['); }
    json_writer &end_array() { return close(']'); }

    json_writer &value(std::string_view key, std::string_view text) {
        member(key);
        quote(text);
        return *this;
    }
    // Without this overload a string literal would convert to bool rather than to string_view and
    // come out as true. The pointer must not be null.
    json_writer &value(std::string_view key, const char *text) {
        return value(key, std::string_view(text));
    }
    json_writer &value(std::string_view key, int64_t n) {
        member(key);
        out_ += std::to_string(n);
        return *this;
    }
    json_writer &value(std::string_view key, double x) {
        member(key);
        char text[32];
        std::snprintf(text, sizeof text, "%.9g", x);
        out_ += text;
        return *this;
    }
    json_writer &value(std::string_view key, bool b) {
        member(key);
        out_ += b ? "true" : "false";
        return *this;
    }
    json_writer &null(std::string_view key) {
        member(key);
        out_ += "null";
        return *this;
    }

    const std::string &text() const { return out_; }

private:
    json_writer &open(std::string_view key, char c) {
        member(key);
        out_ += c;
        first_ = true;
        return *this;
    }
    json_writer &close(char c) {
        out_ += c;
        // One flag is enough without a stack: the closed container is itself a member of its
        // parent, so a following sibling needs a comma, as in [[],1].
        first_ = false;
        return *this;
    }
    // The separator and, inside an object, the key.
    void member(std::string_view key) {
        if (!first_) out_ += ',';
        first_ = false;
        if (!key.empty()) {
            quote(key);
            out_ += ':';
        }
    }
    void quote(std::string_view s) {
        out_ += '"';
        for (const char c : s) {
            // Plain char may be signed; unconverted, UTF-8 bytes from 0x80 up would be negative
            // and get escaped as control characters.
            const auto u = static_cast<unsigned char>(c);
            if (c == '"' || c == '\\') {
                out_ += '\\';
                out_ += c;
            } else if (u < 0x20) {
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\u%04x", u);
                out_ += esc;
            } else {
                out_ += c;
            }
        }
        out_ += '"';
    }

    std::string out_;
    bool first_ = true;
};

}  // namespace vexa_tool
