// SPDX-License-Identifier: Apache-2.0
// The usbfs emulation's descriptors and sysfs: parsing a device's descriptor blob, the
// standard string descriptors, and the umockdev records of root hubs and devices.
#include <linux/usb/ch9.h>

#include "core/le_bytes.h"
#include "sim/usbfs_priv.h"

namespace vexa_sim::usbfs_detail {

namespace {

// An attribute value for umockdev's text format: control characters and backslashes dropped.
std::string attr_text(const std::string &s) {
    std::string r;
    // The cast keeps UTF-8 bytes of 0x80 and up, which compare as negative where char is signed
    // and would be dropped. A raw newline must go because it would end the record's line early,
    // and a backslash because it would start an escape.
    for (char ch : s)
        if (static_cast<unsigned char>(ch) >= 0x20 && ch != '\\') r += ch;
    return r;
}

// Appends two lowercase digits per byte, high nibble first and without separators: 0x1d becomes
// "1d".
void append_hex(std::string *s, std::span<const uint8_t> p) {
    static const char digits[] = "0123456789abcdef";
    for (uint8_t b : p) {
        *s += digits[b >> 4];
        *s += digits[b & 15];
    }
}

const char *speed_text(usb_speed s) {
    switch (s) {
        case usb_speed::low:
            return "1.5";
        case usb_speed::full:
            return "12";
        case usb_speed::high:
            return "480";
    }
    // Reached only by a value outside the cases above, which is reported as high speed.
    return "480";
}

// A plain USB 2.0 root hub, parent of the devices on its bus.
constexpr uint8_t kRootHubDesc[] = {
    0x12, 0x01, 0x00, 0x02, 0x09, 0x00, 0x01, 0x40, 0x6b, 0x1d, 0x02, 0x00, 0x01, 0x06, 0x03,
    0x02, 0x01, 0x01, 0x09, 0x02, 0x19, 0x00, 0x01, 0x01, 0x00, 0xe0, 0x00, 0x09, 0x04, 0x00,
    0x00, 0x01, 0x09, 0x00, 0x00, 0x00, 0x07, 0x05, 0x81, 0x03, 0x04, 0x00, 0x0c,
};

}  // namespace

// Walks the device descriptor and then each configuration block, which together must fill d
// exactly. Pass *out empty: results are appended and their count is checked against
// bNumConfigurations. On failure *why is set and *out may already hold the configurations parsed
// so far.
bool parse_descriptors(std::span<const uint8_t> d, std::vector<config_info> *out,
                       std::string *why) {
    if (d.size() < USB_DT_DEVICE_SIZE || d[0] != USB_DT_DEVICE_SIZE || d[1] != USB_DT_DEVICE) {
        *why = "the descriptors do not start with an 18-byte device descriptor";
        return false;
    }
    size_t off = USB_DT_DEVICE_SIZE;
    while (off < d.size()) {
        // The size test comes first, so the fixed header fields read below stay inside d.
        if (d.size() - off < USB_DT_CONFIG_SIZE || d[off] < USB_DT_CONFIG_SIZE ||
            d[off + 1] != USB_DT_CONFIG) {
            *why = strf("malformed configuration descriptor at byte %zu", off);
            return false;
        }
        size_t total = vexa::le::get_u16(d, off + 2);
        // The lower bound keeps off moving forward and the upper one keeps the inner loop inside
        // d. With 43 bytes in all, a configuration at 18 may claim 9 to 25.
        if (total < USB_DT_CONFIG_SIZE || total > d.size() - off) {
            *why = strf("configuration descriptor at byte %zu claims %zu bytes, %zu present", off,
                        total, d.size() - off);
            return false;
        }
        config_info c;
        c.value = d[off + 5];
        c.offset = off;
        c.length = total;
        c.n_interfaces = d[off + 4];
        // Starts after the configuration descriptor by its own bLength, which may exceed the
        // standard nine bytes.
        for (size_t i = off + d[off]; i < off + total;) {
            size_t len = d[i];
            // A length of 0 would loop forever and 1 leaves no type byte; a descriptor must also
            // end within its own configuration.
            if (len < 2 || len > off + total - i) {
                *why = strf("descriptor at byte %zu has a bad length %zu", i, len);
                return false;
            }
            // Stores (interface number, alternate setting), the pair SET_INTERFACE is matched
            // against. Other descriptor types, and ones too short for their type, are stepped
            // over.
            if (d[i + 1] == USB_DT_INTERFACE && len >= USB_DT_INTERFACE_SIZE) {
                c.alts.emplace_back(d[i + 2], d[i + 3]);
            } else if (d[i + 1] == USB_DT_ENDPOINT && len >= USB_DT_ENDPOINT_SIZE) {
                // Address, transfer type (the low two attribute bits) and max packet size.
                // Endpoints of every alternate setting share this list, so an address can occur
                // twice.
                c.endpoints.push_back(
                    {d[i + 2], static_cast<uint8_t>(d[i + 3] & 3), vexa::le::get_u16(d, i + 4)});
            }
            i += len;
        }
        out->push_back(std::move(c));
        off += total;
    }
    if (out->empty()) {
        *why = "no configuration descriptor follows the device descriptor";
        return false;
    }
    if (d[17] != out->size()) {
        *why = strf("bNumConfigurations is %u but %zu configuration descriptors follow", d[17],
                    out->size());
        return false;
    }
    return true;
}

// Turns each byte of s into one UTF-16LE unit with a zero high byte, so the text is taken as
// Latin-1. Returns the number of bytes written to out.
size_t string_descriptor(const std::string &s, std::span<uint8_t> out) {
    uint8_t tmp[255];
    size_t n = 2;
    for (char ch : s) {
        // bLength is a single byte, so text stops at 126 characters: 2 + 126 * 2 = 254.
        if (n + 2 > sizeof tmp) break;
        tmp[n++] = static_cast<uint8_t>(ch);
        tmp[n++] = 0;
    }
    // Set before the cut to out.size(), so a host reading "abc" into 4 bytes still sees the full
    // length, 8.
    tmp[0] = static_cast<uint8_t>(n);
    tmp[1] = USB_DT_STRING;
    n = std::min(n, out.size());
    std::memcpy(out.data(), tmp, n);
    return n;
}

std::string hub_dir(unsigned bus) {
    return strf("/devices/pci0000:00/0000:00:14.0/usb%u", bus);
}

std::string root_hub_record(unsigned bus) {
    // The doubled backslash puts a literal \n escape into the attribute value, while a plain
    // newline ends the record line. Minors run 128 to a bus, so the hub of bus 2 gets 128; buses
    // count from 1.
    std::string s = strf(
        "P: %s\nN: bus/usb/%03u/001\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\n"
        "E: DEVNAME=/dev/bus/usb/%03u/001\nE: BUSNUM=%03u\nE: DEVNUM=001\n"
        "E: PRODUCT=1d6b/2/606\nA: busnum=%u\\n\nA: devnum=1\\n\nA: speed=480\\n\n"
        "A: idVendor=1d6b\\n\nA: idProduct=0002\\n\nA: bConfigurationValue=1\\n\n"
        "A: bNumInterfaces= 1\\n\nA: maxchild=8\\n\nA: dev=189:%u\\n\nH: descriptors=",
        hub_dir(bus).c_str(), bus, bus, bus, bus, (bus - 1) * 128);
    append_hex(&s, kRootHubDesc);
    s += "\n";
    return s;
}

// Needs a blob that parse_descriptors accepted: the fixed offsets read from dd and configs.front()
// rely on it.
std::string device_record(const usbfs_config &cfg, const std::string &name,
                          const std::string &devnode, uint8_t active_config,
                          std::span<const config_info> configs) {
    const std::span<const uint8_t> dd(cfg.descriptors);
    const unsigned vid = vexa::le::get_u16(dd, 8), pid = vexa::le::get_u16(dd, 10),
                   bcd = vexa::le::get_u16(dd, 12);
    // Same numbering as the root hub, which holds address 1: bus 2, address 5 gives 128 + 5 - 1 =
    // 132.
    const unsigned minor = (cfg.bus - 1u) * 128u + cfg.addr - 1u;
    // PRODUCT takes unpadded hex and the id attributes four digits: 0x0403 appears as 403 and
    // 0403.
    std::string rec = strf(
        "P: %s/%s\nN: bus/usb/%03u/%03u\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n"
        "E: DRIVER=usb\nE: DEVNAME=%s\nE: BUSNUM=%03u\nE: DEVNUM=%03u\nE: PRODUCT=%x/%x/%x\n"
        "E: TYPE=%u/%u/%u\nE: MAJOR=189\nE: MINOR=%u\n"
        "A: busnum=%u\\n\nA: devnum=%u\\n\nA: devpath=%u\\n\nA: speed=%s\\n\n"
        "A: idVendor=%04x\\n\nA: idProduct=%04x\\n\nA: bcdDevice=%04x\\n\n"
        "A: bConfigurationValue=%u\\n\nA: bNumConfigurations=%zu\\n\n"
        "A: bNumInterfaces=%2u\\n\nA: bMaxPacketSize0=%u\\n\nA: version= 2.00\\n\n"
        "A: dev=189:%u\\n\n",
        hub_dir(cfg.bus).c_str(), name.c_str(), cfg.bus, cfg.addr, devnode.c_str(), cfg.bus,
        cfg.addr, vid, pid, bcd, dd[4], dd[5], dd[6], minor, cfg.bus, cfg.addr, cfg.port,
        speed_text(cfg.speed), vid, pid, bcd, active_config, configs.size(),
        configs.front().n_interfaces, dd[7], minor);
    // An empty string leaves its attribute out, matching standard_control, which refuses the
    // request for that string descriptor.
    if (!cfg.manufacturer.empty())
        rec += "A: manufacturer=" + attr_text(cfg.manufacturer) + "\\n\n";
    if (!cfg.product.empty()) rec += "A: product=" + attr_text(cfg.product) + "\\n\n";
    if (!cfg.serial.empty()) rec += "A: serial=" + attr_text(cfg.serial) + "\\n\n";
    rec += "H: descriptors=";
    append_hex(&rec, cfg.descriptors);
    rec += "\n";
    return rec;
}

}  // namespace vexa_sim::usbfs_detail
