// The cable under test: its identity as the device port showed it when item
// 0 had opened it, taken once per run.
#pragma once

#include <functional>
#include <optional>

#include "backend.h"
#include "runobserver.h"

namespace run {

// The cable identity the run records for the device that `info` describes.
core::CableIdentity CableOf(const plat::PortInfo &info);

// Takes the cable's identity when item 0 has ended with the device port open,
// and hands it to `known` (once per run).
class CableRecorder : public TRunObserver {
  public:
    // `portOpen` says whether the run holds the device port open now; `find`
    // resolves the device port's binding to the device present now.
    CableRecorder(std::function<bool()> portOpen,
                  std::function<std::optional<plat::PortInfo>()> find,
                  std::function<void(const core::CableIdentity &)> known)
        : PortOpen(std::move(portOpen)), Find(std::move(find)), Known(std::move(known)) {}
    void RunStarted() override { Cable.reset(); }
    void ItemState(int k, std::int32_t state) override;
    const std::optional<core::CableIdentity> &Identity() const { return Cable; }

  private:
    std::function<bool()> PortOpen;
    std::function<std::optional<plat::PortInfo>()> Find;
    std::function<void(const core::CableIdentity &)> Known;
    std::optional<core::CableIdentity> Cable;
};

}  // namespace run
