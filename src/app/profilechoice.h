// The test profile of a run: chosen on the command line (--profile), or by
// the station file for the run's slot ([slotN] profile=) or for the station
// ([station] profile=), read from the folder [station] profiles= names.
#pragma once

#include <optional>
#include <string>

#include "options.h"
#include "profile.h"
#include "recorder.h"
#include "stationcli.h"

// The profile the run uses (none when nothing names one). False with one
// line in *error: a profile named without a folder, one that is not there
// or does not load.
bool ChooseProfile(const Options &o, const Station &station, std::optional<core::Profile> *profile,
                   std::string *error);

// A cable whose USB id the profile's match= refuses: the message, else
// empty. `device` is the COM name of the device port.
std::string WrongProduct(const core::Profile &profile, plat::Backend &backend,
                         const std::string &device);

// The event of a refusal by WrongProduct(): old the profile's USB id, new
// the cable's (empty: it has none), the message as its detail.
core::AuditEvent WrongProductEvent(const core::Profile &profile, plat::Backend &backend,
                                   const std::string &device, const std::string &message);

// A cable that has failed its profile's retests= full runs since its last
// release: "Retest limit reached: ..." (or why the count could not be made),
// else empty. The cable is the one at `device`, by its USB serial number.
std::string RetestLimit(const core::Profile &profile, plat::Backend &backend,
                        const std::string &device, const results::RecorderConfig &config);
