// A barcode scanner bound to a test slot: a keyboard-like input device
// (/dev/input/event*, by its /dev/input/by-id/ name) read through libevdev
// and grabbed, so that what it types reaches no other window. Its keys are
// turned into text by a US keyboard layout (what scanners send by default);
// Enter ends one scan.
#pragma once

#include <memory>
#include <string>
#include <vector>

struct libevdev;

namespace plat {

class BoundScanner {
  public:
    ~BoundScanner();
    BoundScanner(const BoundScanner &) = delete;
    BoundScanner &operator=(const BoundScanner &) = delete;

    // Opens and grabs `path`. Null with the reason in *why (no such device,
    // no permission, not an input device, held by another grab).
    static std::unique_ptr<BoundScanner> Open(const std::string &path, std::string *why);

    // Readable when the device has events for Take.
    int Fd() const { return FdNo; }
    // The device's name as it gives it ("Honeywell Imaging 1900").
    const std::string &Name() const { return DeviceName; }
    // Reads what waits and appends each scan it completes (the text before
    // Enter; an empty one is dropped) to *scans. False with the reason in
    // *why when the device is gone or fails; its keys are then lost.
    bool Take(std::vector<std::string> *scans, std::string *why);

  private:
    BoundScanner() = default;
    int FdNo = -1;
    ::libevdev *Dev = nullptr;
    std::string DeviceName;
    std::string Typed;  // the scan so far
    bool Shift = false;
};

// The character a US layout gives key `code` (a KEY_* code), with or
// without Shift; 0 for a key that types nothing.
char KeyChar(int code, bool shift);

}  // namespace plat
