// Line settings of a tty through termios2 (any bit rate, mark and space
// parity). The kernel's termios2 header clashes with <termios.h>, so the
// code that needs it lives behind this header, which names neither.
#pragma once

#include <array>
#include <cstdint>

#include "serialapi.h"

namespace plat::real {

// The frame format and flow control of a port in the terms of a DCB.
struct LineFormat {
    DWORD rate = 0;
    BYTE byteSize = 8;           // 5 to 8
    BYTE parity = NOPARITY;      // NOPARITY .. SPACEPARITY
    BYTE stopBits = ONESTOPBIT;  // ONESTOPBIT, ONE5STOPBITS (5 data bits), TWOSTOPBITS
    bool parityCheck = false;    // INPCK
    bool ctsFlow = false;        // CRTSCTS

    bool operator==(const LineFormat &) const = default;
};

// Every termios setting of a port, kept to put the port back as it was.
struct SavedSettings {
    std::array<std::uint32_t, 16> words{};
};

bool SaveSettings(int fd, SavedSettings &saved);
bool RestoreSettings(int fd, const SavedSettings &saved);

// Raw mode: no echo, no canonical input, no output processing, no software
// flow control, receiver on, modem-status lines ignored for open and read.
// Rate, byte size, parity and stop bits stay as the port has them. Input
// that arrived before (and was handled in cooked mode) is discarded.
bool MakeRaw(int fd);

bool ReadFormat(int fd, LineFormat &format);

// Discards what the driver holds and has not sent yet.
bool DropOutput(int fd);

// Sets `format` (which the caller has checked) and reads it back. False when
// the driver refused it or took something else; the port is then left in
// whatever state the driver made of it, for the caller to restore.
bool WriteFormat(int fd, const LineFormat &format);

}  // namespace plat::real
