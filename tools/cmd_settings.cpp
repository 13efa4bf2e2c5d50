// SPDX-License-Identifier: Apache-2.0
// The vexa tool's commands that read and change a camera's state: get and set (device
// parameters by id or name, typed), reg read and reg write (register batches) and reset.
#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli.h"
#include "json.h"
#include "source.h"

namespace vexa_tool {

namespace {

// How a parameter's value bytes read.
enum class value_type { u8, u16, u32, words, text, bytes };

// One row of the parameter table, also used for an id that has no row. The type decides how a
// value is printed and how set encodes it.
struct param_kind {
    // Empty, not null, for an id without a row; label and run_get test the first character.
    const char *name;
    uint32_t id;
    value_type type;
    // Checked by run_set before a session is opened.
    bool writable;
    const char *about;
};

// The size must match the rows. With too few rows the last entries would be zero-filled and have a
// null name, which find_param would compare as a string. The help lists the parameters in this
// order.
constexpr std::array<param_kind, 10> kParams = {{
    {"mode", VEXA_PARAM_DEV_MODE, value_type::u8, true, "device mode: 0 normal, 9 data upload"},
    {"param2", VEXA_PARAM_2, value_type::text, false, "text read at open"},
    {"product", VEXA_PARAM_PRODUCT, value_type::text, false, "product text a-CODE-version"},
    {"param5", VEXA_PARAM_5, value_type::bytes, false, "raw bytes read at open"},
    {"version", VEXA_PARAM_VERSION, value_type::words, false,
     "four 16-bit words; word 1 the firmware version"},
    {"chip-info", VEXA_PARAM_CHIP_INFO, value_type::words, false,
     "16-bit words: part/IC version, chip id, wafer id"},
    {"calib-info", VEXA_PARAM_CALIB_INFO, value_type::bytes, false,
     "the calibration data in flash"},
    {"frame-rate", VEXA_PARAM_FRAME_RATE, value_type::u32, true, "frames per second"},
    {"integration-time", VEXA_PARAM_INTG_TIME, value_type::u16, true, "microseconds"},
    {"param17", VEXA_PARAM_17, value_type::bytes, true, "byte 0 a flag, bytes 1..2 a u16 value"},
}};

// These words appear in the help and as "type" in the JSON output, so changing one changes what
// scripts read. An enumerator added without its own case would be shown as bytes.
const char *type_name(value_type t) {
    switch (t) {
        case value_type::u8:
            return "u8";
        case value_type::u16:
            return "u16";
        case value_type::u32:
            return "u32";
        case value_type::words:
            return "words";
        case value_type::text:
            return "text";
        default:
            return "bytes";
    }
}

// A parameter by name or number; ids without a name read as bytes and are writable.
param_kind find_param(const std::string &text) {
    // Names are tried before numbers, so a row named like a number would hide that id.
    for (const auto &p : kParams)
        if (text == p.name) return p;
    int64_t id = 0;
    // The code below relies on fail not returning; otherwise a mistyped name would go on as id 0.
    if (!parse_integer(text, 0, 255, id)) {
        std::string names;
        for (const auto &p : kParams)
            names += std::string(names.empty() ? "" : ", ") + p.name;
        fail(kExitUsage, "no parameter '" + text + "': give an id 0 .. 255 or one of " + names);
    }
    // A number that has a row gets that row's type and access, so set refuses a read-only
    // parameter by id just as by name.
    for (const auto &p : kParams)
        if (p.id == id) return p;
    return {"", static_cast<uint32_t>(id), value_type::bytes, true, ""};
}

std::string label(const param_kind &p) {
    return p.name[0] != '\0' ? std::string(p.name) + " (" + std::to_string(p.id) + ")"
                             : std::to_string(p.id);
}

// digits is a minimum that does not count the 0x: hex(0x1f, 4) gives 0x001f, and hex(0x12345, 4)
// gives 0x12345 in full. A 64-bit value needs at most 19 characters with its terminator, which the
// buffer holds.
std::string hex(uint64_t v, int digits) {
    char t[24];
    std::snprintf(t, sizeof t, "0x%0*" PRIx64, digits, v);
    return t;
}

// Reads up to the given number of bytes as a little-endian number: {0x34, 0x12} gives 0x12, then
// 0x1234. A value shorter than that counts as having zero high bytes, and an empty one gives 0.
// More than 8 bytes would shift the upper ones out.
uint64_t le(const std::vector<uint8_t> &v, size_t bytes) {
    uint64_t out = 0;
    // The test comes before the decrement, so the unsigned index runs from the last byte down to 0
    // and an empty value skips the loop.
    for (size_t i = std::min(bytes, v.size()); i-- > 0;)
        out = (out << 8) | v[i];
    return out;
}

// The value as the tool prints it, and as a JSON member.
std::string value_text(const param_kind &p, const std::vector<uint8_t> &v) {
    switch (p.type) {
        case value_type::u8:
            return std::to_string(le(v, 1));
        case value_type::u16:
            return std::to_string(le(v, 2));
        case value_type::u32:
            return std::to_string(le(v, 4));
        case value_type::text:
            // Stops at the first zero byte, so padding is not printed; without a zero the whole
            // value is text.
            return std::string(v.begin(), std::find(v.begin(), v.end(), uint8_t{0}));
        case value_type::words: {
            std::string out;
            // Steps through whole pairs only: {0x01, 0x02, 0x03} prints 0x0201, and the odd last
            // byte is left out.
            for (size_t i = 0; i + 1 < v.size(); i += 2)
                out += (out.empty() ? "" : " ") + hex(le({v[i], v[i + 1]}, 2), 4);
            return out;
        }
        default: {
            std::string out;
            for (const uint8_t b : v)
                out += (out.empty() ? "" : " ") + hex(b, 2);
            return out;
        }
    }
}

// --- get / set -----------------------------------------------------------------------------

struct get_options {
    source_options src;
    std::vector<std::string> params;
    bool json = false;
};

int run_get(const global_options &g, const get_options &o) {
    // All parameters are resolved before the session opens, so a wrong name ends the command
    // without contacting the camera.
    std::vector<param_kind> kinds;
    for (const auto &t : o.params) {
        const param_kind p = find_param(t);
        // Once each, so that the JSON object has no key twice.
        if (std::none_of(kinds.begin(), kinds.end(),
                         [&p](const param_kind &k) { return k.id == p.id; }))
            kinds.push_back(p);
    }
    camera_session s = open_session(g, o.src);
    json_writer j;
    j.begin_object();
    for (const auto &p : kinds) {
        // There is no catch here as there is in run_set, so an exception from a read leaves the
        // function. Plain output has by then printed the earlier parameters, while JSON output has
        // printed nothing.
        const std::vector<uint8_t> v = s.cam->param(p.id);
        const std::string text = value_text(p, v);
        if (o.json) {
            // The key is the table name even if the parameter was asked for by number; only ids
            // without a row use the number as key.
            j.begin_object(p.name[0] != '\0' ? p.name : std::to_string(p.id))
                .value("id", int64_t{p.id})
                .value("type", type_name(p.type));
            if (p.type == value_type::u8 || p.type == value_type::u16 ||
                p.type == value_type::u32) {
                // The text of these types is the decimal form of at most 32 bits, so the
                // conversion back cannot fail or overflow. It makes the value a JSON number, where
                // the other types give a string.
                j.value("value", static_cast<int64_t>(std::stoll(text)));
            } else {
                j.value("value", text);
            }
            j.end_object();
        } else {
            std::printf("%-22s %s\n", label(p).c_str(), text.c_str());
        }
    }
    j.end_object();
    if (o.json) std::printf("%s\n", j.text().c_str());
    return kExitOk;
}

struct set_options {
    source_options src;
    std::string param;
    std::vector<std::string> values;
};

// Turns the command line's values into the bytes to send, the reverse of what value_text does for
// numbers. The numeric types take one value and give exactly their width, low byte first: 300 for
// a u16 is 0x012C and becomes {0x2C, 0x01}. The other types take one byte per value.
std::vector<uint8_t> encode(const param_kind &p, const std::vector<std::string> &values) {
    // hi must fit into the given number of bytes, since the loop below drops higher bits without a
    // check.
    const auto number = [&](int64_t hi, size_t bytes) {
        if (values.size() != 1) fail(kExitUsage, label(p) + " takes one number");
        int64_t v = 0;
        if (!parse_integer(values[0], 0, hi, v))
            fail(kExitUsage, label(p) + " wants a whole number from 0 to " + std::to_string(hi) +
                                 " (decimal, or hexadecimal with 0x), not '" + values[0] + "'");
        std::vector<uint8_t> out(bytes);
        for (size_t i = 0; i < bytes; ++i)
            out[i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i));
        return out;
    };
    switch (p.type) {
        case value_type::u8:
            return number(0xFF, 1);
        case value_type::u16:
            return number(0xFFFF, 2);
        case value_type::u32:
            return number(0xFFFFFFFF, 4);
        // Words and text would also be taken byte by byte, but their table rows are all read only,
        // so run_set does not get here with them.
        default:
            break;
    }
    std::vector<uint8_t> out;
    for (const auto &t : values) {
        int64_t b = 0;
        if (!parse_integer(t, 0, 255, b))
            fail(kExitUsage, label(p) + " takes bytes 0 .. 255 (or 0x00 .. 0xff), not '" + t + "'");
        out.push_back(static_cast<uint8_t>(b));
    }
    // The 18 in the message is written out, so it has to be changed together with the constant.
    if (out.size() > VEXA_PARAM_VAL_BYTES)
        fail(kExitUsage, "a parameter value holds at most 18 bytes");
    return out;
}

int run_set(const global_options &g, const set_options &o) {
    const param_kind p = find_param(o.param);
    if (!p.writable) fail(kExitUsage, label(p) + " is read only");
    // Encoding comes before the session, so a bad value is reported as a usage error and nothing
    // is sent.
    const std::vector<uint8_t> bytes = encode(p, o.values);
    camera_session s = open_session(g, o.src);
    try {
        s.cam->set_param(p.id, bytes);
    } catch (const vexa::error &e) {
        fail(kExitTransfer, "the camera refused " + label(p) + " = " + value_text(p, bytes) + " (" +
                                e.what() + ")");
    }
    // Prints the value read back from the camera, not the one requested. The read stands outside
    // the try, so its failure is not reported as a refused set.
    std::printf("%-22s %s\n", label(p).c_str(), value_text(p, s.cam->param(p.id)).c_str());
    return kExitOk;
}

// --- registers and reset -------------------------------------------------------------------

struct reg_options {
    // Serves both reg commands: count and json are set only by read, values only by write.
    source_options src;
    uint8_t target = 1;
    uint32_t base = 0;
    // Stands when COUNT is left out; the help text of that option names the same default.
    uint16_t count = 1;
    std::vector<std::string> values;
    bool json = false;
};

int run_reg_read(const global_options &g, const reg_options &o) {
    camera_session s = open_session(g, o.src);
    std::vector<uint32_t> values;
    try {
        values = s.cam->read_registers(o.target, o.base, o.count);
    } catch (const vexa::error &e) {
        fail(kExitTransfer, std::string("reading the registers failed: ") + e.what());
    }
    json_writer j;
    j.begin_array();
    // Goes by the number of values returned, not by the count requested.
    for (size_t i = 0; i < values.size(); ++i) {
        // Addresses rise by one per register, not by four. The sum is 64 bits wide, so the
        // register after base 0xFFFFFFFF shows as 0x100000000 instead of wrapping to 0.
        const uint64_t addr = uint64_t{o.base} + i;
        if (o.json) {
            j.begin_object()
                .value("address", static_cast<int64_t>(addr))
                .value("value", int64_t{values[i]})
                .end_object();
        } else {
            std::printf("%s: %s\n", hex(addr, 4).c_str(), hex(values[i], 8).c_str());
        }
    }
    j.end_array();
    if (o.json) std::printf("%s\n", j.text().c_str());
    return kExitOk;
}

int run_reg_write(const global_options &g, const reg_options &o) {
    // All values are parsed before the session opens, so one bad value means that no register is
    // written.
    std::vector<uint32_t> values;
    for (const auto &t : o.values) {
        int64_t v = 0;
        if (!parse_integer(t, 0, 0xFFFFFFFF, v))
            fail(kExitUsage, "a register value is 0 .. 0xffffffff, not '" + t + "'");
        values.push_back(static_cast<uint32_t>(v));
    }
    camera_session s = open_session(g, o.src);
    try {
        s.cam->write_registers(o.target, o.base, values);
    } catch (const vexa::error &e) {
        fail(kExitTransfer, std::string("writing the registers failed: ") + e.what());
    }
    std::printf("wrote %zu register%s from %s\n", values.size(), values.size() == 1 ? "" : "s",
                hex(o.base, 4).c_str());
    return kExitOk;
}

struct reset_options {
    source_options src;
    std::string target;
};

int run_reset(const global_options &g, const reset_options &o) {
    // Each path that gets past the chain replaces the -1 with a code from 0 to 255, so the cast to
    // uint8_t below loses nothing. A number is passed on as given, so 1 does the same as sensor.
    int64_t t = -1;
    if (o.target == "board") {
        t = 0;
    } else if (o.target == "sensor") {
        t = 1;
    } else if (o.target == "usb") {
        t = 3;
    } else if (!parse_integer(o.target, 0, 255, t)) {
        fail(kExitUsage, "reset wants board, sensor, usb or a number, not '" + o.target + "'");
    }
    camera_session s = open_session(g, o.src);
    try {
        s.cam->reset(static_cast<uint8_t>(t));
    } catch (const vexa::error &e) {
        fail(kExitTransfer, std::string("the reset failed: ") + e.what());
    }
    // Repeats the target as typed, so a reset by number shows the number and not a name.
    std::printf("reset %s: done\n", o.target.c_str());
    return kExitOk;
}

// Keeps the argument the same for reg read and reg write. The parser holds on to the reference, so
// target must be a member of options that outlive the parse.
void add_target(CLI::App *cmd, uint8_t &target) {
    add_number(cmd, "TARGET", target, "register space: 1 the sensor chip", 0, 255)->required();
}

}  // namespace

void add_setting_commands(CLI::App &app, const global_options &g, command_fn &run) {
    // Built once from the table for the footers of get and set, so a new row shows up in both
    // without further changes.
    std::string names;
    for (const auto &p : kParams)
        names += std::string("\n  ") + p.name + " (" + std::to_string(p.id) + ", " +
                 type_name(p.type) + (p.writable ? "" : ", read only") + "): " + p.about;

    auto get = std::make_shared<get_options>();
    auto *gc = app.add_subcommand("get", "read device parameters by id or name");
    gc->add_option("PARAM", get->params, "ids (0 .. 255) or names")->required();
    gc->add_flag("--json", get->json, "print a JSON object");
    gc->footer("Parameters:" + names + "\nOther ids read as bytes.");
    add_source_options(gc, get->src);
    // The callback captures g and run by reference, so both must outlive the parse, and g also the
    // later call of run. The options are captured by value as a shared_ptr, which keeps them alive
    // that long.
    gc->callback([&g, &run, get] { run = [&g, get] { return run_get(g, *get); }; });

    auto set = std::make_shared<set_options>();
    auto *sc = app.add_subcommand(
        "set", "set a device parameter: a number for u8, u16 and u32 parameters, bytes otherwise");
    sc->add_option("PARAM", set->param, "id (0 .. 255) or name")->required();
    // PARAM takes one word and VALUE the rest; encode decides how many values the type allows,
    // since the parser does not know the type.
    sc->add_option("VALUE", set->values, "the value")->required();
    sc->footer("Parameters:" + names + "\nOther ids take bytes.");
    add_source_options(sc, set->src);
    sc->callback([&g, &run, set] { run = [&g, set] { return run_set(g, *set); }; });

    auto *reg = app.add_subcommand("reg", "read or write camera registers");
    // Makes a bare "reg" a parse error; otherwise it would be accepted and leave run unset.
    reg->require_subcommand(1);
    auto rd = std::make_shared<reg_options>();
    auto *r = reg->add_subcommand("read", "read COUNT 32-bit registers from BASE on");
    add_target(r, rd->target);
    add_number(r, "BASE", rd->base, "first register", 0, 0xFFFFFFFF)->required();
    // The upper limit is the largest value the uint16_t count can hold.
    add_number(r, "COUNT", rd->count, "registers (default 1)", 1, 0xFFFF);
    r->add_flag("--json", rd->json, "print a JSON array");
    add_source_options(r, rd->src);
    r->callback([&g, &run, rd] { run = [&g, rd] { return run_reg_read(g, *rd); }; });

    // A struct separate from the read command's, so that the two sets of bound arguments share no
    // storage.
    auto wr = std::make_shared<reg_options>();
    auto *w = reg->add_subcommand("write", "write VALUE... to consecutive registers from BASE on");
    add_target(w, wr->target);
    add_number(w, "BASE", wr->base, "first register", 0, 0xFFFFFFFF)->required();
    w->add_option("VALUE", wr->values, "32-bit values")->required();
    add_source_options(w, wr->src);
    w->callback([&g, &run, wr] { run = [&g, wr] { return run_reg_write(g, *wr); }; });

    auto rs = std::make_shared<reset_options>();
    auto *x = app.add_subcommand("reset", "reset a part of the camera");
    // Bound as a string because names are allowed; run_reset does the check, so a wrong target is
    // reported when run is called and not by the parser.
    x->add_option("TARGET", rs->target, "board (0), sensor (1), usb (3) or a number")->required();
    add_source_options(x, rs->src);
    x->callback([&g, &run, rs] { run = [&g, rs] { return run_reset(g, *rs); }; });
}

}  // namespace vexa_tool
