// The cable driver's control device: its name, its two requests and their
// buffers. The EEPROM content window sends these requests; the simulated
// cable and the EEPROM programs of a real station answer them.
#pragma once

#include <cstddef>

#include "serialapi.h"

namespace plat {

inline constexpr char kControlDeviceName[] = "\\\\.\\USBCOM-1";

inline constexpr std::size_t kEepromSize = 256;

// Read: input 2 bytes (a 16-bit 0), output the 256-byte image.
inline constexpr DWORD kEepromReadCode = 0x0022202C;
inline constexpr DWORD kEepromReadInSize = 2;
// Write: input a 0 byte followed by the 256-byte image, no output.
inline constexpr DWORD kEepromWriteCode = 0x00222028;
inline constexpr DWORD kEepromWriteInSize = kEepromSize + 1;

}  // namespace plat
