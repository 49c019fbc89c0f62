// The expected EEPROM image and the cable's EEPROM behind the driver's
// control device: the write of the image at the start of a run and the
// compare of item 5. The content window is one such content (its editor's
// text); a run without a window takes the text of a file as it stands.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "controldevice.h"
#include "eepromtext.h"
#include "serialapi.h"

namespace engine {

class TEepromContent {
  public:
    virtual ~TEepromContent();

    // The text the write and the compare read, as they read it now: lines
    // each followed by CR LF, in 8-bit characters; empty when there is no
    // expected image.
    virtual std::string ContentText() const = 0;

    // What a write of the image did.
    enum class TWrite {
        Nothing,      // no text: nothing to write
        FormatError,  // the text fails the format check; nothing was written
        NoDevice,     // the control device did not open
        Sent,         // the request went to the device (its outcome is not looked at)
    };
    // Checks and converts the text, then writes the image through the
    // control device, which stays open for the next request.
    TWrite WriteContent();
    // Told the content text of each image sent to the device (the audit
    // trail keeps what a cable was written with).
    std::function<void(const std::string &contentText)> ContentWritten;

    // Opens the control device if needed, reads the EEPROM and compares it
    // with the text pair by pair. A text with nothing in it passes, with the
    // device left open; a match closes the device until the next request.
    bool CompareWithDevice();

    bool OpenDevice();
    // Reads the whole EEPROM into RomImage; a short answer leaves the rest
    // of the zero-filled buffer as it was.
    bool ReadEeprom();
    // Closes a held control device.
    void CloseDevice();

    std::array<std::uint8_t, plat::kEepromSize> RomImage{};
    // How long the last ReadEeprom took, in ns; -1 before the first.
    std::int64_t ReadNs = -1;
    plat::HANDLE hDevice = 0;
};

// The text of an EEPROM text file, as its lines stand.
class TFixedContent : public TEepromContent {
  public:
    TFixedContent() = default;
    explicit TFixedContent(std::string text) : Text(std::move(text)) {}
    ~TFixedContent() override;
    std::string ContentText() const override { return Text; }
    std::string Text;
};

}  // namespace engine
