// Who tests: the operator's sign-in of a station that asks for one
// ([station] sign_in=required|optional, the ids of [station] operators=),
// from a window's sign-in prompt or the command line's --operator, and the
// label scanned off each cable before its run ([station] scan=, the
// profile's label= and serial_from=).
#pragma once

#include <QString>
#include <optional>
#include <string>

#include "operators.h"
#include "options.h"
#include "profile.h"
#include "runrecord.h"
#include "stationcli.h"

namespace engine {
class TTestRun;
}

// The window's "Sign out" and the sign-in prompt's captions and texts.
inline constexpr const char *kSignOutCaption = "Sign out";
inline constexpr const char *kSignInCaption = "Sign in";
inline constexpr const char *kSignInPromptText = "Scan your badge or type your operator id:";
inline constexpr const char *kSignInNeededText = "Sign in to start a run";
inline constexpr const char *kScanLabelText = "Scan the cable's label";

// A run without a window: --operator ID against the station's list where
// it asks for a sign-in (the operator's id and name into `setup`), and
// refused where it requires one and none is given. False with the reason
// in *error.
bool CheckOperatorOption(const Options &options, const Station &station, core::RunRecord *setup,
                         std::string *error);

// Whether the runs of `station` ask for a label, and the label `text`
// scanned for a run with `profile`: its serial number in *serial, or false
// with why it cannot be read in *error (no profile with label=, or a text
// the pattern does not read: scan again).
bool ReadScannedLabel(const std::optional<core::Profile> &profile, const std::string &text,
                      std::string *serial, std::string *error);

// A run without a window: --label TEXT into `run` (checked against the
// cable as the run starts), refused where the station does not scan or the
// text cannot be read, and required where the station requires a scan.
bool CheckLabelOption(const Options &options, const Station &station,
                      const std::optional<core::Profile> &profile, engine::TTestRun *run,
                      std::string *error);

// Sets `run` to check `label` with `profile`'s pattern and serial source.
void SetRunLabel(engine::TTestRun &run, const core::Profile &profile, const std::string &label);
