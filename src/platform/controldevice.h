// The cable driver's control device: its name, its two requests and their
// buffers. The EEPROM content window sends these requests; the simulated
// cable and the EEPROM programs of a real station answer them.
#pragma once

#include <cstddef>

#include "serialapi.h"

namespace plat {

// Opened with CreateFileA; shared, not exclusive.
inline constexpr char kControlDeviceName[] = "\\\\.\\USBCOM-1";

// The cable's configuration EEPROM, in bytes.
inline constexpr std::size_t kEepromSize = 256;

// DeviceIoControl requests.
// Read:  in = 2 bytes, the start address (0, 0); out = kEepromSize bytes;
//        *returned = the bytes read.
// Write: in = 1 + kEepromSize bytes, the start address (0) then the image;
//        no out buffer.
inline constexpr DWORD kReadEepromCode = 0x0022202C;
inline constexpr DWORD kReadEepromInSize = 2;
inline constexpr DWORD kWriteEepromCode = 0x00222028;
inline constexpr DWORD kWriteEepromInSize = kEepromSize + 1;

}  // namespace plat
