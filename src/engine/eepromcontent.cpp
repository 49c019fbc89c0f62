#include "eepromcontent.h"

#include <algorithm>
#include <chrono>
#include <vector>

namespace engine {

TEepromContent::~TEepromContent() {
    CloseDevice();
}

TFixedContent::~TFixedContent() = default;

bool TEepromContent::OpenDevice() {
    if (hDevice != 0) return true;
    hDevice = plat::CreateFileA(plat::kControlDeviceName);
    if (hDevice == plat::INVALID_HANDLE_VALUE) {
        hDevice = 0;
        return false;
    }
    return true;
}

void TEepromContent::CloseDevice() {
    if (hDevice == 0) return;
    plat::CloseHandle(hDevice);
    hDevice = 0;
}

bool TEepromContent::ReadEeprom() {
    std::array<std::uint8_t, core::kRomSize> out{};
    const std::uint8_t in[plat::kReadEepromInSize] = {0, 0};
    plat::DWORD returned = 0;
    const auto start = std::chrono::steady_clock::now();
    const bool read =
        plat::DeviceIoControl(hDevice, plat::kReadEepromCode, in, sizeof in, out.data(),
                              static_cast<plat::DWORD>(out.size()), &returned);
    ReadNs = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                                  start)
                 .count();
    if (!read) return false;
    RomImage = out;
    return true;
}

TEepromContent::TWrite TEepromContent::WriteContent() {
    const std::string text = ContentText();
    if (text.empty()) return TWrite::Nothing;
    if (!core::CheckFormat(text)) return TWrite::FormatError;
    core::ConvertText(text, RomImage);
    if (!OpenDevice()) return TWrite::NoDevice;

    // A leading 0, then the 256 image bytes. The outcome is not reported and
    // the device stays open for the next request.
    std::vector<std::uint8_t> in(plat::kWriteEepromInSize);
    in[0] = 0;
    std::copy(RomImage.begin(), RomImage.end(), in.begin() + 1);
    plat::DWORD returned = 0;
    plat::DeviceIoControl(hDevice, plat::kWriteEepromCode, in.data(),
                          static_cast<plat::DWORD>(in.size()), nullptr, 0, &returned);
    if (ContentWritten) ContentWritten(text);
    return TWrite::Sent;
}

bool TEepromContent::CompareWithDevice() {
    if (!OpenDevice()) return false;
    const std::string text = ContentText();
    // Nothing to compare: a pass, with the device left open.
    if (text.empty()) return true;
    if (!ReadEeprom()) return false;
    if (!core::MatchesImage(text, RomImage)) return false;
    // Every pair matched: the device goes back until the next request.
    CloseDevice();
    return true;
}

}  // namespace engine
