#include "profile.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace core {

namespace {

bool HexWord(const std::string &s) {
    if (s.size() != 4) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    return true;
}

std::string Lower(std::string s) {
    for (char &c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

// FIPS 180-4; the core has no library of its own for it.
struct Sha256 {
    std::array<std::uint32_t, 8> h{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    static std::uint32_t Rot(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
    void Block(const unsigned char *p) {
        static constexpr std::uint32_t k[64] = {
            0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
            0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
            0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
            0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
            0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
            0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
            0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
            0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
            0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
            0xc67178f2};
        std::uint32_t w[64];
        for (int i = 0; i < 16; ++i)
            w[i] = std::uint32_t(p[4 * i]) << 24 | std::uint32_t(p[4 * i + 1]) << 16 |
                   std::uint32_t(p[4 * i + 2]) << 8 | std::uint32_t(p[4 * i + 3]);
        for (int i = 16; i < 64; ++i) {
            const std::uint32_t s0 = Rot(w[i - 15], 7) ^ Rot(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const std::uint32_t s1 = Rot(w[i - 2], 17) ^ Rot(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6],
                      hh = h[7];
        for (int i = 0; i < 64; ++i) {
            const std::uint32_t t1 =
                hh + (Rot(e, 6) ^ Rot(e, 11) ^ Rot(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
            const std::uint32_t t2 = (Rot(a, 2) ^ Rot(a, 13) ^ Rot(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            hh = g, g = f, f = e, e = d + t1, d = c, c = b, b = a, a = t1 + t2;
        }
        h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += hh;
    }
};

}  // namespace

bool ParseUsbMatch(const std::string &text, UsbMatch *match, std::string *why) {
    const std::string form = "takes usb:VID:PID or usb:VID:PID:PRODUCT (four hex digits each)";
    if (text.rfind("usb:", 0) != 0) {
        *why = form + ", got '" + text + "'";
        return false;
    }
    const std::string rest = text.substr(4);
    const std::size_t colon = rest.find(':');
    const std::size_t second = colon == std::string::npos ? colon : rest.find(':', colon + 1);
    UsbMatch m;
    m.vid = rest.substr(0, colon);
    m.pid = colon == std::string::npos ? "" : rest.substr(colon + 1, second - colon - 1);
    if (second != std::string::npos) {
        m.product = rest.substr(second + 1);
        if (m.product.empty()) {
            *why = form + ": the product text after the last ':' is empty";
            return false;
        }
    }
    if (!HexWord(m.vid) || !HexWord(m.pid)) {
        *why = form + ", got '" + text + "'";
        return false;
    }
    m.vid = Lower(m.vid);
    m.pid = Lower(m.pid);
    *match = m;
    return true;
}

std::string UsbMatchText(const UsbMatch &match) {
    return match.vid + ":" + match.pid + (match.product.empty() ? "" : ":" + match.product);
}

std::string WrongProductText(const std::string &profileName, const UsbMatch &match,
                             const std::string &vid, const std::string &pid,
                             const std::string &product) {
    const std::string expects = " expects " + UsbMatchText(match);
    if (vid.empty()) return "Wrong product: this cable has no USB id, profile " + profileName + expects;
    const std::string id = Lower(vid) + ":" + Lower(pid);
    if (id != match.vid + ":" + match.pid)
        return "Wrong product: this cable is " + id + ", profile " + profileName + expects;
    if (!match.product.empty() && product != match.product)
        return "Wrong product: this cable is " + id + ":" + product + ", profile " + profileName +
               expects;
    return {};
}

std::string Sha256Hex(const std::string &bytes) {
    Sha256 s;
    const std::uint64_t bits = std::uint64_t(bytes.size()) * 8;
    std::size_t i = 0;
    for (; i + 64 <= bytes.size(); i += 64) s.Block(reinterpret_cast<const unsigned char *>(bytes.data() + i));
    unsigned char tail[128] = {};
    const std::size_t rest = bytes.size() - i;
    std::memcpy(tail, bytes.data() + i, rest);
    tail[rest] = 0x80;
    const std::size_t len = rest + 9 <= 64 ? 64 : 128;
    for (int b = 0; b < 8; ++b) tail[len - 1 - b] = static_cast<unsigned char>(bits >> (8 * b));
    s.Block(tail);
    if (len == 128) s.Block(tail + 64);
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (std::uint32_t word : s.h)
        for (int shift = 28; shift >= 0; shift -= 4) hex += digits[(word >> shift) & 0xF];
    return hex;
}

}  // namespace core
