// What the emulated cable's suites share: its fault switches from text, and
// reproducible bytes to send over it.
#pragma once

#include <QString>
#include <QtGlobal>
#include <cstddef>
#include <string>
#include <vector>

#include "emulatedcable.h"

namespace emulatedtest {

// The switches of `text` ("open=rts,noise=100"); a typo in a test stops it.
inline emulated::Config Switches(const QString &text) {
    emulated::Config config;
    std::string error;
    if (!emulated::ParseSwitches(text.toStdString(), config, &error))
        qFatal("bad switches in test: %s", error.c_str());
    return config;
}

// `n` bytes of a linear congruential sequence.
inline std::vector<unsigned char> Pattern(std::size_t n, unsigned seed = 1) {
    std::vector<unsigned char> b(n);
    for (auto &c : b) {
        seed = seed * 22695477 + 1;
        c = static_cast<unsigned char>(seed >> 16);
    }
    return b;
}

}  // namespace emulatedtest
