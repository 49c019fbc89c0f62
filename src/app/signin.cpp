#include "signin.h"

#include "operatorsfile.h"
#include "testrun.h"

bool CheckOperatorOption(const Options &o, const Station &station, core::RunRecord *setup,
                         std::string *error) {
    const StationSettings &file = station.file;
    if (file.signIn == StationSettings::Ask::Off) return true;
    if (!o.operatorName) {
        if (file.signIn == StationSettings::Ask::Optional) return true;
        *error =
            "the station asks for an operator to sign in ([station] sign_in=required): "
            "--operator ID names who tests";
        return false;
    }
    QString why;
    const std::optional<core::Operator> op =
        SignInOperator(station.path, file, *o.operatorName, &why);
    if (!op) {
        *error = "--operator: " + why.toStdString();
        return false;
    }
    setup->operatorId = op->id;
    setup->operatorName = op->name;
    return true;
}

bool ReadScannedLabel(const std::optional<core::Profile> &profile, const std::string &text,
                      std::string *serial, std::string *error) {
    if (!profile) {
        *error = "a label is read with a test profile's label= pattern, and the run has no profile";
        return false;
    }
    if (profile->labelPattern.empty()) {
        *error = "profile " + profile->name + " has no label= pattern to read a label with";
        return false;
    }
    return core::ReadLabel(profile->labelPattern, text, serial, error);
}

void SetRunLabel(engine::TTestRun &run, const core::Profile &profile, const std::string &label) {
    run.Label = label;
    run.LabelPattern = profile.labelPattern;
    run.SerialFrom = profile.serialFrom;
}

bool CheckLabelOption(const Options &o, const Station &station,
                      const std::optional<core::Profile> &profile, engine::TTestRun *run,
                      std::string *error) {
    const StationSettings::Ask scan = station.file.scan;
    if (!o.label) {
        if (scan != StationSettings::Ask::Required) return true;
        *error =
            "the station asks for each cable's label ([station] scan=required): --label TEXT "
            "gives the scan";
        return false;
    }
    if (scan == StationSettings::Ask::Off) {
        *error = "--label: the station does not scan labels ([station] scan=off)";
        return false;
    }
    std::string serial;
    if (!ReadScannedLabel(profile, *o.label, &serial, error)) {
        *error = "--label: " + *error;
        return false;
    }
    SetRunLabel(*run, *profile, *o.label);
    return true;
}
