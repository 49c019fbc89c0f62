// Small helpers shared by the simulated-cable tests.
#pragma once

#include <QByteArray>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "backend.h"

namespace simtest {

// Reproducible test bytes: a linear congruential sequence.
inline std::vector<plat::BYTE> Pattern(std::size_t count, std::uint32_t seed = 1) {
    std::vector<plat::BYTE> bytes(count);
    for (auto &b : bytes) {
        // Unsigned arithmetic wraps modulo 2^32, so a given seed yields the same bytes on each
        // run.
        seed = seed * 1103515245u + 12345u;
        // Takes bits 16 to 23, since the low bits repeat quickly; seed 1 steps to 0x41C67EA6,
        // giving 0xC6.
        b = static_cast<plat::BYTE>(seed >> 16);
    }
    return bytes;
}

inline QByteArray ByteArray(const plat::BYTE *data, std::size_t count) {
    return QByteArray(reinterpret_cast<const char *>(data), static_cast<qsizetype>(count));
}
inline QByteArray ByteArray(const std::vector<plat::BYTE> &data) {
    return ByteArray(data.data(), data.size());
}

inline plat::Deadline In(std::chrono::milliseconds ms) {
    return plat::Clock::now() + ms;
}

// Milliseconds since `start`.
inline long long MsSince(plat::Clock::time_point start) {
    // The cast truncates: 190.9 ms counts as 190.
    return std::chrono::duration_cast<std::chrono::milliseconds>(plat::Clock::now() - start)
        .count();
}

}  // namespace simtest
