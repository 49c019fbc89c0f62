// What a run tells its listeners: every change it makes to what an operator
// sees, in the order it happens, and its record as items and the run end.
// The window, the trace, the report, the progress lines, the results store
// and the cable's identity listen here; none of them reads a widget.
#pragma once

#include <QString>
#include <cstdint>

#include "runrecord.h"

// Item states, stored as 32-bit values.
enum TItemStatus : std::int32_t { tsIdle = 0, tsTesting = 1, tsPassed = 2, tsFailed = 3 };

// Told of every change the run makes to what the window shows, also a change
// that repeats the value.
class TRunObserver {
  public:
    virtual ~TRunObserver() = default;
    // The run's record has begun (its id, ports and options are set); the
    // run starts right after.
    virtual void RunBegun(const core::RunRecord & /*record*/) {}
    virtual void RunStarted() {}
    virtual void ItemState(int /*k*/, std::int32_t /*state*/) {}
    virtual void ItemCaption(int /*k*/, const QString & /*text*/) {}
    virtual void ItemFont(int /*k*/, bool /*red*/, bool /*bold*/) {}
    virtual void CurrentProgress(int /*value*/) {}
    virtual void TotalProgress(int /*value*/) {}
    virtual void StatusText(const QString & /*text*/) {}
    virtual void Verdict(const QString & /*text*/) {}
    virtual void Sound(const QString & /*name*/) {}
    virtual void Buttons(bool /*start*/, bool /*stop*/) {}
    virtual void ItemToolTip(int /*k*/, const QString & /*text*/) {}
    // What was shown so far must be on screen now: the run keeps its thread
    // busy, so a window cannot wait for its next paint.
    virtual void Repaint() {}
    // A loopback attempt of item k failed: which way, which attempt (1 or 2)
    // and, when blocks were compared or came back short, where the first
    // difference is.
    using TransferFault = core::TransferFault;
    virtual void TransferFailed(int /*k*/, const TransferFault & /*fault*/) {}
    // The scanned label was checked against the cable before item 0: the
    // record's label, labelSerial and labelReason (empty: it matched).
    virtual void LabelChecked(const core::RunRecord & /*record*/) {}
    // An item's result is final; its record is complete.
    virtual void ItemEnded(const core::ItemRecord & /*item*/) {}
    // The run's record is complete, verdict included; the verdict is shown
    // after this.
    virtual void RunRecorded(const core::RunRecord & /*record*/) {}
    virtual void RunEnded(bool /*pass*/, bool /*cancelled*/) {}
};
