// One test run on a pair of ports: the sequence of the six items, the
// loopback transfers of the two sweeps, the signal waits with their toggler
// and the EEPROM compare. It shows nothing itself: every change it makes to
// what an operator sees, and its record, go to its observers, of which a
// window is one. It pumps its driver's messages (a window's, or a process's
// event loop) at the points between steps where a Stop can come in.
#pragma once

#include <QString>
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Thread.h"
#include "eepromcontent.h"
#include "profile.h"
#include "recordbuilder.h"
#include "runobserver.h"
#include "runrecord.h"
#include "serialapi.h"
#include "testplan.h"

namespace engine {

// What a run tests. The run reads each option only as it reaches the step it
// governs, so a change made while a run goes on counts for the steps not yet
// reached (an item's box cleared during item 1 skips it).
struct TRunOptions {
    std::array<bool, core::kItemCount> items;  // the items' check boxes
    std::array<bool, core::kSignalRowCount> signalRows;
    bool writeEeprom = false;  // write the expected image before the items
    bool sound = true;         // play the failure sound
    // The limits measurements are judged by (a profile's [limits]); none:
    // each is recorded, not judged.
    std::vector<core::LimitRule> limits;
    // Every item, the signal rows checked at start, no write, sound on.
    TRunOptions();
};

// Sets the plan from `profile`: its items (the fixed ones always run), its
// signal rows and its EEPROM write, and the profile into the record's
// set-up. The expected image goes to the content by whoever holds it.
void ApplyProfilePlan(const core::Profile &profile, TRunOptions *options, core::RunRecord *setup);

// A position of the progress bars: the whole range is 0 to kProgressMax.
inline constexpr int kProgressMax = 100;

class TTestRun {
  public:
    // `content` is the expected image and the control device (it outlives
    // the run object).
    explicit TTestRun(TEepromContent &content);
    // A run abandoned half way may leave a toggler finishing its cycle; it
    // ends before its target does.
    ~TTestRun();
    TTestRun(const TTestRun &) = delete;
    TTestRun &operator=(const TTestRun &) = delete;

    // Inputs.
    TRunOptions Options;
    std::string ConnectPortName = core::kDefaultConnectPort;
    std::string DevicePortName = core::kDefaultDevicePort;
    // Pumps the messages of whoever drives the run, at the points between
    // steps where a Stop may come in; the process's event loop by default.
    std::function<void()> PumpMessages;
    // A message box the run shows (caption, text, error): the malformed
    // expected image of an EEPROM write, a toggler that cannot start.
    // Without one the message is dropped.
    std::function<void(const QString &caption, const QString &text, bool error)> ShowMessage;
    // What every run's record says of the set-up (version, simulated cable,
    // station, slot, operator); each run fills in the rest.
    core::RunRecord RunSetup;
    // The cable's label as scanned for the next run (empty: none), and what
    // reads and checks it: the profile's label= pattern and serial_from=.
    // The run checks it before item 0; a label that is not the cable's
    // fails the run there.
    std::string Label;
    std::string LabelPattern;
    core::SerialSource SerialFrom;

    void AddObserver(TRunObserver *observer) { Observers.push_back(observer); }
    void RemoveObserver(TRunObserver *observer);

    // The test run: true when it passed.
    bool RunTests();
    bool Running() const { return InRun; }
    // The record of the run in progress, or of the last run.
    const core::RunRecord &Record() const { return Builder.Record(); }
    // The cable under test, once item 0 has opened the device port.
    void SetCable(const core::CableIdentity &cable) { Builder.SetCable(cable); }

    // Run state.
    plat::HANDLE hConnectPort = 0;
    plat::HANDLE hDevicePort = 0;
    plat::DCB ConnectDcb;
    plat::DCB DeviceDcb;
    std::vector<std::uint8_t> TxBlock;
    std::vector<std::uint8_t> RxBlock;
    std::int32_t BlockLength = 0;
    // Why the station's fixture, not the cable, failed this run (a port that
    // another slot's run holds); empty otherwise. Such a run has no verdict.
    std::string FixtureFault;
    // Set by a Stop; read before each item of the first group and inside the
    // two sweeps. It stays set after a cancelled run until the next starts.
    bool StopRequested = false;
    std::array<std::int32_t, core::kItemCount> ItemStatus{};
    // The signal item's wait: the event object and where a wait reports the
    // events it saw. They live as long as the run object, because a wait
    // that timed out stays pending and may complete at a later call.
    plat::OVERLAPPED SignalOverlapped;
    plat::DWORD SignalEvents = 0;
    // What the line toggler of a signal wait works on.
    TToggleTarget Toggle;

    // Items.
    bool CheckPortOpen();
    bool CheckBaudRates();
    bool CheckFrameFormats();
    bool CheckSignalEvents();
    bool CheckPortClose();
    bool CheckEepromContent();
    bool SetPortTimeouts(plat::HANDLE handle);
    bool TransferBlock(std::uint8_t direction);
    bool BlocksEqual() const;
    bool WaitSignalEvent(plat::HANDLE toggleHandle, plat::DWORD setCode, plat::DWORD clearCode,
                         plat::HANDLE waitHandle, plat::DWORD eventMask, plat::DWORD raisedLevel);

  private:
    // What the operator sees, each change told to the observers.
    void SetItemState(int k, std::int32_t state);
    void SetItemCaption(int k, const QString &text);
    void SetItemFont(int k, bool red, bool bold);
    void SetCurrent(int value);
    void SetTotal(int value);
    void SetStatus(const QString &text);
    void SetButtons(bool start, bool stop);
    void SetItemToolTip(int k, const QString &text);
    void ShowResult(std::int32_t code);
    void MarkItemTesting(int k);
    void MarkItemPassed(int k);
    // The end of an item whose check passed: a measurement outside its
    // limits fails it (false, with the measurement as the reason); else it
    // is marked passed, with a tool tip naming its marginal measurements.
    bool PassItem(int k);
    // Records a measurement of the current item, judged by Options.limits.
    void Measure(const std::string &name, double value, const char *unit);
    void RepaintNow();
    void Pump();
    void Say(const QString &caption, const QString &text, bool error);
    template <class F>
    void Notify(F f) {
        for (TRunObserver *o : Observers) f(o);
    }

    void WriteEepromContent();
    bool CheckLabel();
    bool TransferBothWays();
    // What the last block each way measured (direction 0: connect to device).
    struct TBlockMeasure {
        bool taken = false;   // the block was read back
        int correct = 0;      // bytes received that match what was sent
        int firstWrong = -1;  // first wrong or missing byte, -1 when none
        double lineRatio = 0;
    };
    std::array<TBlockMeasure, 2> LastBlock;
    void MeasureBlocks();
    // What the last signal row's wait measured.
    double RowLatencyMs = -1;  // -1: the change came before the toggler's first edge, or none
    int RowEdges = 0;
    void BeginRecord();
    enum TPortEnd { peConnect, peDevice };
    TPortEnd EndOf(plat::HANDLE port) const { return port == hConnectPort ? peConnect : peDevice; }
    std::string PortText(TPortEnd end) const;
    void NoteFailure(const std::string &reason);
    bool ItemZeroPassed();
    // When a port of the run is gone (unplugged), notes so as the failure's
    // reason and returns true.
    bool NoteDeviceGone();
    bool GetLineStates();
    bool SetLineStates();
    void NotePlatformFailure(TPortEnd end, const std::string &operation);
    void EndItem(int k, core::ItemResult result);

    TEepromContent &Content;
    std::vector<TRunObserver *> Observers;
    TRunObserver::TransferFault LastFault;
    run::RecordBuilder Builder;  // the record of the run in progress, or of the last run
    // How the items' check boxes look now, as the run last set them.
    std::array<QString, core::kItemCount> Captions;
    std::array<QString, core::kItemCount> ToolTips;
    std::array<bool, core::kItemCount> Red{};
    std::array<bool, core::kItemCount> Bold{};
    int CurrentItem = -1;  // the item whose check runs now
    // The step of the sweep whose blocks are measured now: "9600", "8E1".
    std::string SweepStep;
    // The step caption each measurement of the current item was taken at.
    std::vector<QString> MeasuredAt;
    // The item's tool tip names marginal measurements (cleared as it restarts).
    std::array<bool, core::kItemCount> MarginalTip{};
    bool InRun = false;
};

}  // namespace engine
