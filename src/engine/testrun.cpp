#include "testrun.h"

#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>

#include "backend.h"
#include "blockgen.h"
#include "cableidentity.h"
#include "profile.h"
#include "profilefile.h"

namespace engine {

namespace {

// The loopback blocks' generator: state 1 at program start with one draw
// discarded; it is never seeded again, so the draws run on across transfers,
// items and runs.
core::BlockGenerator &Random() {
    static core::BlockGenerator generator = [] {
        core::BlockGenerator g(1);
        g.Draw();
        return g;
    }();
    return generator;
}

// Win32's ERROR_NOT_ENOUGH_MEMORY: what a thread start the system refuses
// leaves as the last error.
constexpr plat::DWORD kErrorNotEnoughMemory = 8;

// "19200 bps 8N1", "115200 bps 8M1.5".
std::string LineText(const plat::DCB &dcb) {
    return std::to_string(dcb.BaudRate) + " bps " +
           core::FrameText(dcb.ByteSize, dcb.Parity, dcb.StopBits);
}

// The event a waiting port watches for when a row senses `input`, and the
// escape codes that raise and lower a row's `output`.
plat::DWORD EventOf(core::Line input) {
    switch (input) {
        case core::Line::Cts:
            return plat::EV_CTS;
        case core::Line::Dsr:
            return plat::EV_DSR;
        case core::Line::Ri:
            return plat::EV_RING;
        default:
            return plat::EV_RLSD;
    }
}
// The level bit of `input` in a port's modem status.
plat::DWORD LevelOf(core::Line input) {
    switch (input) {
        case core::Line::Cts:
            return plat::MS_CTS_ON;
        case core::Line::Dsr:
            return plat::MS_DSR_ON;
        case core::Line::Ri:
            return plat::MS_RING_ON;
        default:
            return plat::MS_RLSD_ON;
    }
}
plat::DWORD SetCodeOf(core::Line output) {
    return output == core::Line::Rts ? plat::SETRTS : plat::SETDTR;
}
plat::DWORD ClearCodeOf(core::Line output) {
    return output == core::Line::Rts ? plat::CLRRTS : plat::CLRDTR;
}

using SteadyClock = std::chrono::steady_clock;

// Milliseconds since `start`, to the microsecond.
double MsSince(SteadyClock::time_point start) {
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(SteadyClock::now() - start).count();
    return double(us) / 1000.0;
}

// A value kept to `decimals` places, so that records and reports do not
// carry the noise of a double's last bits.
double Rounded(double value, int decimals) {
    const double scale = std::pow(10.0, decimals);
    return std::round(value * scale) / scale;
}

const char *EndName(bool connect) {
    return connect ? "connect" : "device";
}

// "8E1", "5N1_5": a frame format as a segment of a measurement's name.
std::string FrameToken(int size, int parity, int stop) {
    std::string text = core::FrameText(size, parity, stop);
    std::replace(text.begin(), text.end(), '.', '_');
    return text;
}

// The bits one byte takes on the line with `dcb`: start, data, parity, stop.
double BitsPerFrame(const plat::DCB &dcb) {
    const double stop = dcb.StopBits == plat::ONESTOPBIT     ? 1.0
                        : dcb.StopBits == plat::ONE5STOPBITS ? 1.5
                                                             : 2.0;
    return 1.0 + dcb.ByteSize + (dcb.Parity != plat::NOPARITY ? 1.0 : 0.0) + stop;
}

// The number of EEPROM bytes that differ from the image, and the first few.
struct EepromDiff {
    int offset, expected, read;
};
constexpr std::size_t kEepromDiffsMeasured = 4;

}  // namespace

void ApplyProfilePlan(const core::Profile &profile, TRunOptions *options, core::RunRecord *setup) {
    for (int k = 0; k < core::kItemCount; ++k)
        options->items[k] = !core::kPlanItems[k].optional || profile.items.count(k) != 0;
    for (int r = 0; r < core::kSignalRowCount; ++r)
        options->signalRows[r] = profile.signalRows.count(core::kSignalRows[r].name) != 0;
    options->writeEeprom = profile.writeEeprom;
    options->limits = profile.limits;
    setup->profile = ProfileRecordOf(profile);
}

TRunOptions::TRunOptions() {
    items.fill(true);
    for (int r = 0; r < core::kSignalRowCount; ++r)
        signalRows[r] = core::kSignalRows[r].checkedAtStart;
}

TTestRun::TTestRun(TEepromContent &content) : Content(content) {
    for (int k = 0; k < core::kItemCount; ++k) Captions[k] = core::kItemCaptions[k];
}

TTestRun::~TTestRun() {
    TMyThread::WaitForAll();
    if (SignalOverlapped.hEvent) plat::CloseHandle(SignalOverlapped.hEvent);
}

void TTestRun::RemoveObserver(TRunObserver *observer) {
    Observers.erase(std::remove(Observers.begin(), Observers.end(), observer), Observers.end());
}

// ---------------------------------------------------------------- display

void TTestRun::SetItemState(int k, std::int32_t state) {
    ItemStatus[k] = state;
    Builder.ItemState(k, state);
    Notify([&](TRunObserver *o) { o->ItemState(k, state); });
}

void TTestRun::SetItemCaption(int k, const QString &text) {
    Captions[k] = text;
    Builder.ItemCaption(k, text.toStdString());
    Notify([&](TRunObserver *o) { o->ItemCaption(k, text); });
}

void TTestRun::SetItemFont(int k, bool red, bool bold) {
    Red[k] = red;
    Bold[k] = bold;
    Notify([&](TRunObserver *o) { o->ItemFont(k, red, bold); });
}

void TTestRun::SetCurrent(int value) {
    Notify([&](TRunObserver *o) { o->CurrentProgress(value); });
}

void TTestRun::SetTotal(int value) {
    Notify([&](TRunObserver *o) { o->TotalProgress(value); });
}

void TTestRun::SetStatus(const QString &text) {
    Notify([&](TRunObserver *o) { o->StatusText(text); });
}

void TTestRun::SetItemToolTip(int k, const QString &text) {
    ToolTips[k] = text;
    Notify([&](TRunObserver *o) { o->ItemToolTip(k, text); });
}

void TTestRun::SetButtons(bool start, bool stop) {
    Notify([&](TRunObserver *o) { o->Buttons(start, stop); });
}

void TTestRun::RepaintNow() {
    Notify([](TRunObserver *o) { o->Repaint(); });
}

void TTestRun::ShowResult(std::int32_t code) {
    const QString verdict = code == 1 ? "OK" : code == 2 ? "NG" : "";
    Notify([&](TRunObserver *o) { o->Verdict(verdict); });
}

void TTestRun::MarkItemTesting(int k) {
    if (MarginalTip[k]) SetItemToolTip(k, QString());
    MarginalTip[k] = false;
    SetItemFont(k, true, Bold[k]);
    SetItemFont(k, true, true);
    SetItemState(k, tsTesting);
    RepaintNow();
}

void TTestRun::MarkItemPassed(int k) {
    SetItemState(k, tsPassed);
    SetItemCaption(k, core::kItemCaptions[k]);
    SetItemFont(k, false, Bold[k]);
    SetItemFont(k, false, false);
}

bool TTestRun::PassItem(int k) {
    std::string marginal;
    const std::vector<core::Measurement> &taken = Builder.Record().items[k].measurements;
    for (std::size_t i = 0; i < taken.size(); ++i) {
        const core::Measurement &m = taken[i];
        if (m.outcome == core::MeasurementOutcome::Failed) {
            // The item fails at the step that took the measurement, as it
            // would have failed there on its own.
            if (i < MeasuredAt.size() && MeasuredAt[i] != Captions[k])
                SetItemCaption(k, MeasuredAt[i]);
            NoteFailure(core::MeasurementNote(m));
            return false;
        }
        if (m.outcome == core::MeasurementOutcome::Marginal)
            marginal += (marginal.empty() ? "Marginal: " : "\n") + core::MeasurementNote(m);
    }
    MarkItemPassed(k);
    if (!marginal.empty()) {
        SetItemToolTip(k, QString::fromStdString(marginal));
        MarginalTip[k] = true;
    }
    return true;
}

void TTestRun::Measure(const std::string &name, double value, const char *unit) {
    if (CurrentItem < 0) return;
    core::Measurement m;
    m.name = name;
    m.value = value;
    m.unit = unit;
    m.limits = core::LimitsFor(Options.limits, name);
    m.outcome = core::JudgeMeasurement(value, m.limits);
    if (Builder.Record().items[CurrentItem].measurements.empty()) MeasuredAt.clear();
    MeasuredAt.push_back(Captions[CurrentItem]);
    Builder.AddMeasurement(CurrentItem, std::move(m));
}

void TTestRun::Pump() {
    if (PumpMessages)
        PumpMessages();
    else
        QCoreApplication::processEvents();
}

void TTestRun::Say(const QString &caption, const QString &text, bool error) {
    if (ShowMessage) ShowMessage(caption, text, error);
}

// ---------------------------------------------------------------- the run

void TTestRun::BeginRecord() {
    const std::shared_ptr<plat::Backend> backend = plat::CurrentBackend();
    auto port = [&](const std::string &name) {
        core::PortRecord record{name, {}};
        if (backend) record.mapsTo = backend->describePort(record.name);
        return record;
    };
    core::RunOptions options;
    for (int k : core::kOptionalItems)
        if (Options.items[k]) options.items.push_back(k);
    for (int r = 0; r < core::kSignalRowCount; ++r)
        if (Options.signalRows[r]) options.signalRows.push_back(core::kSignalRows[r].name);
    options.writeEeprom = Options.writeEeprom;
    options.sound = Options.sound;
    std::array<std::string, core::kItemCount> captions;
    for (int k = 0; k < core::kItemCount; ++k) captions[k] = Captions[k].toStdString();
    core::RunRecord setup = RunSetup;
    const std::string image = Content.ContentText();
    setup.imageSha256 = core::CountPairs(image) > 0 ? core::Sha256Hex(image) : std::string();
    Builder.Begin(setup, port(DevicePortName), port(ConnectPortName), std::move(options),
                  captions);
}

// "COM3 (/dev/ttyUSB0)": a port of the run and what it maps to.
std::string TTestRun::PortText(TPortEnd end) const {
    return run::PortText(end == peConnect ? Builder.Record().connectPort
                                          : Builder.Record().devicePort);
}

void TTestRun::NoteFailure(const std::string &reason) {
    Builder.NoteFailure(reason);
}

// "COM3 (/dev/ttyUSB0): open failed: Permission denied", with the system's
// text of the call that just failed, where the platform gave one.
void TTestRun::NotePlatformFailure(TPortEnd end, const std::string &operation) {
    const std::string text = plat::GetLastErrorText();
    // A port another program holds is the commonest open failure on a shared
    // PC; "busy" tells the operator at once that the cable is not at fault.
    const plat::DWORD code = plat::GetLastError();
    const bool busy = operation == "open" &&
                      (code == plat::ERROR_SHARING_VIOLATION || code == plat::ERROR_LOCK_VIOLATION);
    const std::string what = busy ? "busy" : operation + " failed";
    NoteFailure(PortText(end) + ": " + what + (text.empty() ? "" : ": " + text));
    // Another slot of the station holds the port: the fixture is at fault,
    // not the cable, and the run ends without a verdict.
    if (operation == "open" && code == plat::ERROR_LOCK_VIOLATION && FixtureFault.empty())
        FixtureFault = PortText(end) + ": " + what + (text.empty() ? "" : ": " + text);
}

void TTestRun::EndItem(int k, core::ItemResult result) {
    const core::ItemRecord &item = Builder.EndItem(k, result);
    if (result == core::ItemResult::Failed && !item.reason.empty())
        SetItemToolTip(k, QString::fromStdString(item.reason));
    Notify([&](TRunObserver *o) { o->ItemEnded(item); });
}

bool TTestRun::CheckLabel() {
    if (Label.empty()) return true;
    std::string serial, reason;
    if (core::ReadLabel(LabelPattern, Label, &serial, &reason)) {
        std::string own;
        // The cable as the device port shows it now: a unit whose label is
        // not its own is on the record by its chip as well.
        std::optional<plat::PortInfo> info;
        if (const std::shared_ptr<plat::Backend> backend = plat::CurrentBackend())
            info = backend->findPort(DevicePortName);
        if (info) Builder.SetCable(run::CableOf(*info));
        if (SerialFrom.eeprom) {
            // An EEPROM that cannot be read leaves the field empty: "the
            // EEPROM holds no serial number".
            if (Content.OpenDevice() && Content.ReadEeprom())
                own = core::EepromSerial(Content.RomImage.data(), Content.RomImage.size(),
                                         SerialFrom);
        } else if (info && info->usb) {
            own = info->usb->serial;
        }
        reason = core::LabelMismatchText(Label, serial, own, SerialFrom);
    }
    Builder.NoteLabel(Label, serial, reason);
    Notify([&](TRunObserver *o) { o->LabelChecked(Builder.Record()); });
    return reason.empty();
}

void TTestRun::WriteEepromContent() {
    if (Content.WriteContent() == TEepromContent::TWrite::FormatError)
        Say(core::kEepromFormatErrorCaption, core::kEepromFormatErrorText, false);
}

bool TTestRun::RunTests() {
    if (InRun) return false;
    InRun = true;
    FixtureFault.clear();
    // Cleared before the run is announced: a stop that comes once it has been
    // (a station holds its stop back until a slot's first line) is kept.
    StopRequested = false;
    BeginRecord();
    Notify([&](TRunObserver *o) { o->RunBegun(Builder.Record()); });
    Notify([](TRunObserver *o) { o->RunStarted(); });
    const int totalMax = kProgressMax;
    SetTotal(0);
    bool pass = true;

    for (int k = 0; k < core::kItemCount; ++k) SetItemFont(k, false, Bold[k]);
    for (int k = 0; k < core::kItemCount; ++k) SetItemFont(k, false, false);
    for (int k = 0; k < core::kItemCount; ++k) SetItemCaption(k, core::kItemCaptions[k]);

    SetButtons(false, true);
    for (int k = 0; k < core::kItemCount; ++k)
        if (!ToolTips[k].isEmpty()) SetItemToolTip(k, QString());
    for (int k = 0; k < core::kItemCount; ++k) SetItemState(k, tsIdle);

    ShowResult(0);
    SetStatus("");
    RepaintNow();

    // The label before anything else: a write of the image could change
    // the EEPROM field it is checked against.
    const bool labelPassed = CheckLabel();
    if (!labelPassed) pass = false;

    if (labelPassed && Options.writeEeprom) {
        SetStatus(core::kWritingEepromText);
        WriteEepromContent();
    }

    const auto groupCheck = [this](int k) {
        switch (k) {
            case core::kPortOpenItem:
                return CheckPortOpen();
            case core::kBaudRateItem:
                return CheckBaudRates();
            case core::kFrameFormatItem:
                return CheckFrameFormats();
            default:
                return CheckSignalEvents();
        }
    };
    for (int k = core::kPortOpenItem; k <= core::kSignalItem && labelPassed; ++k) {
        Builder.SetItemInPlan(k, Options.items[k]);
        if (!Options.items[k]) continue;
        const bool skipped = StopRequested;
        CurrentItem = k;
        const bool passed = skipped || groupCheck(k);
        CurrentItem = -1;
        if (!passed) {
            SetItemState(k, tsFailed);
            EndItem(k, core::ItemResult::Failed);
            if (const char *text = core::kPlanItems[k].failText) SetStatus(text);
            pass = false;
            break;
        }
        if (!skipped) EndItem(k, core::ItemResult::Passed);
        SetTotal(totalMax / 6 * (k + 1));
        RepaintNow();
        if (k == core::kPortOpenItem) {
            SetPortTimeouts(hConnectPort);
            SetPortTimeouts(hDevicePort);
        }
    }

    const auto alwaysRun = [&](int k, bool (TTestRun::*check)()) {
        CurrentItem = k;
        const bool passed = (this->*check)();
        CurrentItem = -1;
        if (!passed) {
            SetItemState(k, tsFailed);
            pass = false;
        }
        EndItem(k, passed ? core::ItemResult::Passed : core::ItemResult::Failed);
    };
    Builder.SetItemInPlan(core::kEepromItem, Options.items[core::kEepromItem]);
    if (labelPassed && Options.items[core::kPortCloseItem]) {
        alwaysRun(core::kPortCloseItem, &TTestRun::CheckPortClose);
        SetTotal(totalMax / 6 * 5);
    }
    if (labelPassed && Options.items[core::kEepromItem]) {
        alwaysRun(core::kEepromItem, &TTestRun::CheckEepromContent);
        SetTotal(totalMax);
    }

    SetStatus(labelPassed ? QString(core::kTotalCheckedText)
                          : QString::fromStdString(Builder.Record().labelReason));
    if (StopRequested) {
        for (int k = 0; k < core::kItemCount; ++k) SetItemState(k, tsIdle);
        SetCurrent(0);
        SetTotal(0);
        SetStatus(core::kUserCancelledText);
    }

    const bool faulted = !StopRequested && !FixtureFault.empty();
    const core::RunRecord &record =
        faulted ? Builder.Finish(core::Verdict::Error, "the fixture is not ready: " + FixtureFault)
                : Builder.Finish(StopRequested ? core::Verdict::Cancelled
                                 : pass        ? core::Verdict::OK
                                               : core::Verdict::NG);
    Notify([&](TRunObserver *o) { o->RunRecorded(record); });

    if (StopRequested || faulted) {
        ShowResult(0);
    } else if (pass) {
        ShowResult(1);
    } else {
        if (Options.sound) {
            plat::PlaySoundA("default.wav");
            Notify([](TRunObserver *o) { o->Sound("default.wav"); });
        }
        ShowResult(2);
    }

    if (!StopRequested) SetTotal(100);
    RepaintNow();

    SetButtons(true, false);
    InRun = false;
    Builder.End();
    const bool cancelled = StopRequested;
    Notify([&](TRunObserver *o) { o->RunEnded(pass, cancelled); });
    return pass;
}

// ---------------------------------------------------------------- ports

bool TTestRun::CheckPortOpen() {
    MarkItemTesting(core::kPortOpenItem);
    const int m = kProgressMax;
    SetCurrent(0);

    auto started = SteadyClock::now();
    hConnectPort = plat::CreateFileA(ConnectPortName);
    const double connectMs = MsSince(started);
    SetCurrent(m / 2);
    if (hConnectPort == plat::INVALID_HANDLE_VALUE) {
        hConnectPort = 0;
        NotePlatformFailure(peConnect, "open");
        return false;
    }
    Measure("open_ms.connect", Rounded(connectMs, 3), "ms");
    started = SteadyClock::now();
    hDevicePort = plat::CreateFileA(DevicePortName);
    const double deviceMs = MsSince(started);
    SetCurrent(m);
    if (hDevicePort == plat::INVALID_HANDLE_VALUE) {
        hDevicePort = 0;
        NotePlatformFailure(peDevice, "open");
        return false;
    }
    Measure("open_ms.device", Rounded(deviceMs, 3), "ms");

    plat::EscapeCommFunction(hConnectPort, plat::CLRRTS);
    plat::EscapeCommFunction(hDevicePort, plat::CLRRTS);
    plat::EscapeCommFunction(hConnectPort, plat::CLRDTR);
    plat::EscapeCommFunction(hDevicePort, plat::CLRDTR);
    plat::Sleep(100);

    return PassItem(core::kPortOpenItem);
}

bool TTestRun::SetPortTimeouts(plat::HANDLE handle) {
    plat::COMMTIMEOUTS timeouts;
    plat::GetCommTimeouts(handle, timeouts);
    timeouts.ReadIntervalTimeout = plat::MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = 0;
    timeouts.ReadTotalTimeoutConstant = 3000;
    timeouts.WriteTotalTimeoutMultiplier = 10;
    timeouts.WriteTotalTimeoutConstant = 3000;
    return plat::SetCommTimeouts(handle, timeouts);
}

bool TTestRun::CheckPortClose() {
    MarkItemTesting(core::kPortCloseItem);
    const int m = kProgressMax;
    SetCurrent(0);

    // A toggler asked to stop may still be finishing its cycle on one of the
    // ports; it must be gone before the ports are.
    TMyThread::WaitForAll();

    // A port that item 0 could not open has nothing to close; saying so
    // points the operator at item 0's reason instead of a handle code.
    const auto closeFailed = [this](TPortEnd end, plat::HANDLE handle) {
        if (handle == 0)
            NoteFailure(PortText(end) + ": close failed: the port was not open");
        else
            NotePlatformFailure(end, "close");
    };
    auto started = SteadyClock::now();
    const bool connectClosed = plat::CloseHandle(hConnectPort);
    const double connectMs = MsSince(started);
    if (!connectClosed) closeFailed(peConnect, hConnectPort);
    hConnectPort = 0;
    SetCurrent(m / 2);
    if (!connectClosed) return false;
    Measure("close_ms.connect", Rounded(connectMs, 3), "ms");

    started = SteadyClock::now();
    const bool deviceClosed = plat::CloseHandle(hDevicePort);
    const double deviceMs = MsSince(started);
    if (!deviceClosed) closeFailed(peDevice, hDevicePort);
    hDevicePort = 0;
    SetCurrent(m);
    if (!deviceClosed) return false;
    Measure("close_ms.device", Rounded(deviceMs, 3), "ms");

    return PassItem(core::kPortCloseItem);
}

bool TTestRun::NoteDeviceGone() {
    for (TPortEnd end : {peDevice, peConnect}) {
        plat::DCB dcb;
        if (plat::GetCommState(end == peConnect ? hConnectPort : hDevicePort, dcb) ||
            plat::GetLastError() != plat::ERROR_DEVICE_NOT_CONNECTED)
            continue;
        const std::string text = plat::GetLastErrorText();
        const std::string hungUp = "the device hung up";
        NoteFailure(PortText(end) + ": " + hungUp +
                    (text.empty() || text == hungUp ? "" : " (" + text + ")"));
        return true;
    }
    return false;
}

bool TTestRun::ItemZeroPassed() {
    if (ItemStatus[core::kPortOpenItem] == tsPassed) return true;
    NoteFailure("the ports did not open in this run");
    return false;
}

bool TTestRun::GetLineStates() {
    for (TPortEnd end : {peConnect, peDevice}) {
        if (!plat::GetCommState(end == peConnect ? hConnectPort : hDevicePort,
                                end == peConnect ? ConnectDcb : DeviceDcb)) {
            NotePlatformFailure(end, "reading the line settings");
            return false;
        }
    }
    return true;
}

bool TTestRun::SetLineStates() {
    for (TPortEnd end : {peConnect, peDevice}) {
        const plat::DCB &dcb = end == peConnect ? ConnectDcb : DeviceDcb;
        if (!plat::SetCommState(end == peConnect ? hConnectPort : hDevicePort, dcb)) {
            NotePlatformFailure(end, "set " + LineText(dcb));
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------- transfers

bool TTestRun::BlocksEqual() const {
    return std::equal(TxBlock.begin(), TxBlock.begin() + BlockLength, RxBlock.begin());
}

bool TTestRun::TransferBlock(std::uint8_t direction) {
    const plat::HANDLE sender = direction == 0 ? hConnectPort : hDevicePort;
    const plat::HANDLE receiver = direction == 0 ? hDevicePort : hConnectPort;

    BlockLength = 512;
    TxBlock.assign(BlockLength, 0);
    RxBlock.assign(BlockLength, 0);
    struct Release {
        TTestRun *run;
        ~Release() {
            run->TxBlock.clear();
            run->TxBlock.shrink_to_fit();
            run->RxBlock.clear();
            run->RxBlock.shrink_to_fit();
        }
    } release{this};

    for (auto &byte : TxBlock) byte = Random().NextByte();

    LastFault = {};
    LastFault.direction = direction == 0 ? 0 : 1;
    TBlockMeasure &measured = LastBlock[direction == 0 ? 0 : 1];
    measured = {};
    const auto started = SteadyClock::now();
    plat::DWORD written = 0;
    const bool wrote = plat::WriteFile(sender, TxBlock.data(), BlockLength, &written);
    LastFault.written = int(written);
    if (!wrote) {
        NotePlatformFailure(EndOf(sender), "write");
        return false;
    }
    if (written != plat::DWORD(BlockLength)) {
        NoteFailure("sent " + std::to_string(written) + " of " + std::to_string(BlockLength) +
                    " bytes to " + PortText(EndOf(sender)));
        return false;
    }

    std::fill(RxBlock.begin(), RxBlock.end(), 0);
    plat::DWORD read = 0;
    const bool readOk = plat::ReadFile(receiver, RxBlock.data(), BlockLength, &read);
    LastFault.received = int(read);
    const double onLineMs = MsSince(started);
    // Where the block first differs, for the report: the first changed byte,
    // or the first missing one of a short block.
    const int got = std::min(int(read), BlockLength);
    {
        const plat::DCB &line = sender == hConnectPort ? ConnectDcb : DeviceDcb;
        measured.taken = true;
        for (int i = 0; i < got; ++i) measured.correct += TxBlock[i] == RxBlock[i];
        const double bitTimeMs = BlockLength * BitsPerFrame(line) * 1000.0 / line.BaudRate;
        measured.lineRatio = Rounded(onLineMs / bitTimeMs, 4);
    }
    const auto end = TxBlock.begin() + got;
    const auto diff = std::mismatch(TxBlock.begin(), end, RxBlock.begin());
    if (diff.first != end) {
        LastFault.offset = int(diff.first - TxBlock.begin());
        LastFault.expectedByte = *diff.first;
        LastFault.receivedByte = *diff.second;
    } else if (got < BlockLength) {
        LastFault.offset = got;
        LastFault.expectedByte = TxBlock[got];
    }
    measured.firstWrong = LastFault.offset;
    if (!readOk) {
        NotePlatformFailure(EndOf(receiver), "read");
        return false;
    }
    if (read != plat::DWORD(BlockLength)) {
        NoteFailure("received " + std::to_string(read) + " of " + std::to_string(BlockLength) +
                    " bytes from " + PortText(EndOf(receiver)));
        return false;
    }
    if (!BlocksEqual()) {
        char text[64];
        std::snprintf(text, sizeof text, "byte %d differs: sent 0x%02X got 0x%02X",
                      LastFault.offset, unsigned(LastFault.expectedByte),
                      unsigned(LastFault.receivedByte));
        NoteFailure(text);
        return false;
    }
    return true;
}

// One attempt is a block each way; a failed attempt is tried once more with
// fresh blocks.
bool TTestRun::TransferBothWays() {
    for (int attempt = 1; attempt <= 2; ++attempt) {
        LastBlock = {};
        if (TransferBlock(0) && TransferBlock(1)) {
            MeasureBlocks();
            return true;
        }
        LastFault.attempt = attempt;
        Builder.TransferFailed(CurrentItem, LastFault);
        Notify([&](TRunObserver *o) { o->TransferFailed(CurrentItem, LastFault); });
    }
    MeasureBlocks();
    return false;
}

// The blocks of the attempt that counts (the last), each way it got to.
void TTestRun::MeasureBlocks() {
    for (int direction : {0, 1}) {
        const TBlockMeasure &b = LastBlock[direction];
        if (!b.taken) continue;
        const std::string where = "." + SweepStep + (direction == 0 ? ".c2d" : ".d2c");
        Measure("correct_bytes" + where, b.correct, "bytes");
        if (b.firstWrong >= 0) Measure("first_wrong_byte" + where, b.firstWrong, "bytes");
        Measure("line_time_ratio" + where, b.lineRatio, "");
    }
}

bool TTestRun::CheckBaudRates() {
    MarkItemTesting(core::kBaudRateItem);
    if (!ItemZeroPassed()) return false;
    const int m = kProgressMax;
    SetCurrent(0);

    if (!GetLineStates()) return false;
    for (plat::DCB *dcb : {&ConnectDcb, &DeviceDcb}) {
        dcb->fOutxCtsFlow = false;
        dcb->fOutxDsrFlow = false;
        dcb->fDtrControl = plat::DTR_CONTROL_DISABLE;
        dcb->ByteSize = 8;
        dcb->Parity = plat::NOPARITY;
        dcb->StopBits = plat::ONESTOPBIT;
    }

    const int steps = int(core::kBaudRates.size());
    for (int i = 0; i < steps; ++i) {
        ConnectDcb.BaudRate = core::kBaudRates[i];
        DeviceDcb.BaudRate = core::kBaudRates[i];
        SetItemCaption(core::kBaudRateItem,
                       QString::fromStdString(core::BaudRateStepCaption(core::kBaudRates[i])));
        if (!SetLineStates()) return false;
        // What each port runs at is what it reports now; a driver may round.
        SweepStep = std::to_string(core::kBaudRates[i]);
        for (TPortEnd end : {peConnect, peDevice}) {
            plat::DCB back;
            if (!plat::GetCommState(end == peConnect ? hConnectPort : hDevicePort, back)) {
                NotePlatformFailure(end, "reading the line settings");
                return false;
            }
            const std::string where = "." + SweepStep + "." + EndName(end == peConnect);
            const double asked = core::kBaudRates[i];
            Measure("rate_read" + where, back.BaudRate, "bit/s");
            Measure("rate_error_pct" + where, Rounded((back.BaudRate - asked) * 100.0 / asked, 4),
                    "%");
        }
        Pump();
        if (!TransferBothWays()) return false;
        SetCurrent((i + 1) * m / steps);
        if (StopRequested) break;
    }

    SetStatus(core::kPlanItems[core::kBaudRateItem].passText);
    return PassItem(core::kBaudRateItem);
}

bool TTestRun::CheckFrameFormats() {
    if (!ItemZeroPassed()) return false;
    if (!GetLineStates()) return false;
    ConnectDcb.BaudRate = core::kFrameRate;
    DeviceDcb.BaudRate = core::kFrameRate;

    MarkItemTesting(core::kFrameFormatItem);
    const int m = kProgressMax;
    SetCurrent(0);
    int n = 0;

    for (int size : core::kFrameByteSizes) {
        for (int parity : core::kFrameParities) {
            for (int stop : core::kFrameStopBits) {
                for (plat::DCB *dcb : {&ConnectDcb, &DeviceDcb}) {
                    dcb->ByteSize = plat::BYTE(size);
                    dcb->Parity = plat::BYTE(parity);
                    dcb->StopBits = plat::BYTE(stop);
                }
                if (core::FrameSkipped(size, stop)) continue;
                SetItemCaption(core::kFrameFormatItem,
                               QString::fromStdString(core::FrameStepCaption(size, parity, stop)));
                if (!SetLineStates()) return false;
                SweepStep = FrameToken(size, parity, stop);
                Pump();
                if (!TransferBothWays()) return false;
                ++n;
                SetCurrent(n * m / core::kFrameFormatCount);
                if (StopRequested) break;  // the next parity code is still tested
            }
        }
    }

    SetStatus(core::kPlanItems[core::kFrameFormatItem].passText);
    plat::Sleep(500);
    return PassItem(core::kFrameFormatItem);
}

// ---------------------------------------------------------------- signals

// The most changes a signal row takes while it waits for the toggler's answer.
constexpr int kSignalEdgesWaited = 4;

bool TTestRun::CheckSignalEvents() {
    if (!GetLineStates()) return false;
    for (plat::DCB *dcb : {&ConnectDcb, &DeviceDcb}) {
        dcb->BaudRate = 115200;
        dcb->ByteSize = 8;
        dcb->StopBits = plat::ONESTOPBIT;
        dcb->Parity = plat::NOPARITY;
    }
    if (!SetLineStates()) return false;

    MarkItemTesting(core::kSignalItem);
    if (!ItemZeroPassed()) return false;

    const int m = kProgressMax;
    const int s = m / core::kSignalRowCount;

    // A new event object for this run of the item; the previous one is no
    // longer waited on by anybody.
    if (SignalOverlapped.hEvent) plat::CloseHandle(SignalOverlapped.hEvent);
    SignalOverlapped.hEvent = plat::CreateEventA();

    for (int r = 0; r < core::kSignalRowCount; ++r) {
        const core::SignalRow &row = core::kSignalRows[r];
        Builder.SetRowInPlan(r, Options.signalRows[r]);
        if (!Options.signalRows[r]) continue;
        const plat::DWORD event = EventOf(row.input);
        plat::SetCommMask(hDevicePort, event);
        plat::SetCommMask(hConnectPort, event);
        SetItemCaption(core::kSignalItem, row.testing);
        SetCurrent(r == core::kSignalRowCount - 1 ? m : s * (r + 1));
        RepaintNow();  // the row's caption and bar stand through its settle wait
        const bool toggleDevice = row.driver == core::CableEnd::Device;
        const plat::HANDLE toggled = toggleDevice ? hDevicePort : hConnectPort;
        const plat::HANDLE waiting = toggleDevice ? hConnectPort : hDevicePort;
        const bool changed =
            WaitSignalEvent(toggled, SetCodeOf(row.output), ClearCodeOf(row.output), waiting, event,
                            LevelOf(row.input));
        if (RowLatencyMs >= 0)
            Measure(std::string("signal_latency_ms.") + row.name, Rounded(RowLatencyMs, 3), "ms");
        Measure(std::string("signal_edges.") + row.name, RowEdges, "");
        if (!changed) {
            // A port that is gone explains the missing change better than the
            // line: the cable was pulled while its row ran.
            if (!NoteDeviceGone())
                NoteFailure(PortText(EndOf(waiting)) + ": no " + core::LineName(row.input) +
                            " change while " + PortText(EndOf(toggled)) + " toggled " +
                            core::LineName(row.output));
            return false;
        }
    }

    SetCurrent(m);
    SetStatus(core::kPlanItems[core::kSignalItem].passText);
    plat::Sleep(500);
    return PassItem(core::kSignalItem);
}

bool TTestRun::WaitSignalEvent(plat::HANDLE toggleHandle, plat::DWORD setCode,
                               plat::DWORD clearCode, plat::HANDLE waitHandle,
                               plat::DWORD eventMask, plat::DWORD raisedLevel) {
    bool result = false;
    RowLatencyMs = -1;
    RowEdges = 0;
    plat::Sleep(300);
    Pump();

    // A change the waiting port saw before the toggler moved anything (a
    // line still settling, crosstalk) passes the row as it always did, but
    // is counted, and the row still waits once for the toggler's own edge.
    plat::ResetEvent(SignalOverlapped.hEvent);
    SignalEvents = 0;
    plat::WaitCommEvent(waitHandle, &SignalEvents, &SignalOverlapped);
    const bool early =
        plat::WaitForSingleObject(SignalOverlapped.hEvent, 0) == plat::WAIT_OBJECT_0 &&
        (SignalEvents & eventMask) != 0;
    if (early) ++RowEdges;

    Toggle.ToggleHandle.store(toggleHandle);
    Toggle.ToggleSetFunc.store(setCode);
    Toggle.ToggleClearFunc.store(clearCode);
    TMyThread *toggler = nullptr;
    try {
        toggler = new TMyThread(Toggle);
    } catch (const std::exception &e) {
        // No toggler, no edge: the row fails as one whose event never came.
        // The reason is the test station's, not the cable's, so the operator
        // gets it in the standard error box.
        const std::string reason = std::string("Cannot start the line toggler: ") + e.what();
        plat::SetLastError(kErrorNotEnoughMemory, reason);
        Say(QCoreApplication::applicationName(), QString::fromLocal8Bit(reason), true);
        return false;
    }

    const std::uint64_t generation = toggler->TargetGeneration();
    // Without an early change the look above left its wait pending, and the
    // first attempt goes on with it. The toggler's answer is the change that
    // shows its line raised: a path slower than the settle wait may still
    // bring a change the lines made before the toggler (the ports' opening
    // pulses them), which is an edge of the row but no answer, and the row
    // waits on for the answer, to take its latency, within the same attempts.
    // A change that is no answer does not use up an attempt; a row takes at
    // most kSignalEdgesWaited of them, so that a path that never shows the
    // line raised still ends its row in bounded time.
    const int attempts = early ? 1 : 3;
    for (int attempt = 0; attempt < attempts && RowEdges < kSignalEdgesWaited;) {
        plat::ResetEvent(SignalOverlapped.hEvent);
        SignalEvents = 0;
        plat::WaitCommEvent(waitHandle, &SignalEvents, &SignalOverlapped);
        if (plat::WaitForSingleObject(SignalOverlapped.hEvent, 500) != plat::WAIT_OBJECT_0 ||
            (SignalEvents & eventMask) == 0) {
            if (result) break;  // changes came, only none that showed the line raised
            ++attempt;
            continue;
        }
        const std::int64_t nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       SteadyClock::now().time_since_epoch())
                                       .count();
        const std::int64_t edgeNs = Toggle.FirstEdgeNs(generation);
        plat::DWORD levels = 0;
        const bool raised =
            plat::GetCommModemStatus(waitHandle, &levels) && (levels & raisedLevel) != 0;
        ++RowEdges;
        result = true;
        if (edgeNs != 0 && raised) {
            RowLatencyMs = double(nowNs - edgeNs) / 1e6;
            break;
        }
    }

    toggler->Terminate();
    return result || early;
}

// ---------------------------------------------------------------- EEPROM

bool TTestRun::CheckEepromContent() {
    MarkItemTesting(core::kEepromItem);
    const int m = kProgressMax;
    SetCurrent(0);
    if (!ItemZeroPassed()) return false;
    SetItemCaption(core::kEepromItem, core::kEepromStepCaption);
    Pump();
    plat::SetLastError(plat::ERROR_SUCCESS, "");
    Content.ReadNs = -1;
    const bool same = Content.CompareWithDevice();
    SetCurrent(m);
    if (Content.ReadNs >= 0) Measure("eeprom_read_ms", Rounded(Content.ReadNs / 1e6, 3), "ms");
    const bool readFailed = plat::GetLastError() != plat::ERROR_SUCCESS;
    if (Content.ReadNs >= 0 && !readFailed) {
        // Pair k of the image is EEPROM byte k.
        std::vector<EepromDiff> diffs;
        int count = 0;
        std::size_t k = 0;
        core::WalkPairs(Content.ContentText(), [&](char a, char b) {
            if (k == Content.RomImage.size()) return false;
            const int expected = core::PairValue(a, b), read = Content.RomImage[k];
            if (expected != read) {
                ++count;
                if (diffs.size() < kEepromDiffsMeasured) diffs.push_back({int(k), expected, read});
            }
            ++k;
            return true;
        });
        Measure("eeprom_differing_bytes", count, "bytes");
        for (std::size_t i = 0; i < diffs.size(); ++i) {
            const std::string n = "eeprom_mismatch." + std::to_string(i + 1);
            Measure(n + ".offset", diffs[i].offset, "");
            Measure(n + ".expected", diffs[i].expected, "");
            Measure(n + ".read", diffs[i].read, "");
        }
        if (!same && !diffs.empty()) {
            char text[96];
            std::snprintf(
                text, sizeof text, "EEPROM byte 0x%02X: expected 0x%02X, read 0x%02X (%d %s)",
                unsigned(diffs[0].offset), unsigned(diffs[0].expected), unsigned(diffs[0].read),
                count, count == 1 ? "byte differs" : "bytes differ");
            NoteFailure(text);
            return false;
        }
    }
    if (!same) {
        const std::string text = plat::GetLastErrorText();
        if (Content.hDevice == 0)
            NoteFailure("control device: open failed" + (text.empty() ? "" : ": " + text));
        else if (readFailed)
            NoteFailure("control device: EEPROM read failed" + (text.empty() ? "" : ": " + text));
        else
            NoteFailure("EEPROM content differs from the expected image");
        return false;
    }
    if (core::CountPairs(Content.ContentText()) == 0) Builder.NoteEepromNotCompared();
    return PassItem(core::kEepromItem);
}

}  // namespace engine
