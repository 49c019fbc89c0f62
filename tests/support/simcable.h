// The one way a test makes a simulated cable: from fault switches, failing
// the test with the cable's own message when a switch is bad.
#pragma once

#include <QTest>
#include <memory>
#include <string>

#include "backend.h"

namespace testsupport {

// The cable made from `switches`; null, with the switch's message in
// *failure, when a switch is bad.
inline std::shared_ptr<plat::Backend> MakeCable(const std::string &switches,
                                                std::string *failure) {
    std::string error;
    auto cable = plat::MakeSimulatedCable(switches, &error);
    if (!cable) *failure = "simulated cable '" + switches + "': " + error;
    return cable;
}

}  // namespace testsupport

// Declares `var`, the cable made from `switches`; a bad switch fails the test
// (or leaves the lambda) with the switch's message.
#define MAKE_SIMULATED_CABLE(var, switches)                                          \
    std::string var##Failure;                                                        \
    std::shared_ptr<plat::Backend> var = testsupport::MakeCable(switches, &var##Failure); \
    QVERIFY2(var != nullptr, var##Failure.c_str())

// Makes the cable and lets it serve every later CreateFileA.
#define INSTALL_SIMULATED_CABLE(switches)                      \
    do {                                                       \
        MAKE_SIMULATED_CABLE(installedCable_, switches);       \
        plat::InstallBackend(std::move(installedCable_));      \
    } while (false)
