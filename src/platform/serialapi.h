// The operating-system services the tester needs: serial ports, the cable
// driver's control device, events, sleep and sound. The operations keep the
// names, records and constants of the Win32 calls the tester was designed
// around, so that the test items read the same on every platform; what sits
// behind them is chosen at start-up (real ports or the simulated cable, see
// backend.h).
//
// Every operation is safe to call from any thread. Handles come from one
// table: a handle value is never reused, and an operation on a handle that was
// closed, never opened or is none (0) fails without touching anything else.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace plat {

using DWORD = std::uint32_t;
using BYTE = std::uint8_t;
using HANDLE = std::intptr_t;

// A handle field that holds nothing holds 0; a failed CreateFileA returns this.
inline constexpr HANDLE INVALID_HANDLE_VALUE = -1;

inline constexpr DWORD MAXDWORD = 0xFFFFFFFFu;

// Results of WaitForSingleObject.
inline constexpr DWORD WAIT_OBJECT_0 = 0;
inline constexpr DWORD WAIT_TIMEOUT = 258;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;

// DCB::Parity
inline constexpr BYTE NOPARITY = 0;
inline constexpr BYTE ODDPARITY = 1;
inline constexpr BYTE EVENPARITY = 2;
inline constexpr BYTE MARKPARITY = 3;
inline constexpr BYTE SPACEPARITY = 4;

// DCB::StopBits
inline constexpr BYTE ONESTOPBIT = 0;
inline constexpr BYTE ONE5STOPBITS = 1;
inline constexpr BYTE TWOSTOPBITS = 2;

// DCB::fDtrControl and DCB::fRtsControl. DISABLE holds the line low and
// ENABLE holds it high; the handshake modes are refused.
inline constexpr BYTE DTR_CONTROL_DISABLE = 0;
inline constexpr BYTE DTR_CONTROL_ENABLE = 1;
inline constexpr BYTE DTR_CONTROL_HANDSHAKE = 2;
inline constexpr BYTE RTS_CONTROL_DISABLE = 0;
inline constexpr BYTE RTS_CONTROL_ENABLE = 1;
inline constexpr BYTE RTS_CONTROL_HANDSHAKE = 2;

// EscapeCommFunction codes.
inline constexpr DWORD SETRTS = 3;
inline constexpr DWORD CLRRTS = 4;
inline constexpr DWORD SETDTR = 5;
inline constexpr DWORD CLRDTR = 6;

// Modem events for SetCommMask / WaitCommEvent.
inline constexpr DWORD EV_CTS = 8;     // clear-to-send changed
inline constexpr DWORD EV_DSR = 16;    // data-set-ready changed
inline constexpr DWORD EV_RLSD = 32;   // carrier detect changed
inline constexpr DWORD EV_RING = 256;  // ring indicator changed
inline constexpr DWORD EV_MODEM_ALL = EV_CTS | EV_DSR | EV_RLSD | EV_RING;

// Input levels of GetCommModemStatus: a bit is set while its line is raised.
inline constexpr DWORD MS_CTS_ON = 0x10;
inline constexpr DWORD MS_DSR_ON = 0x20;
inline constexpr DWORD MS_RING_ON = 0x40;
inline constexpr DWORD MS_RLSD_ON = 0x80;

// Line settings of a serial port. GetCommState reports what the port has
// (fDtrControl / fRtsControl tell whether DTR / RTS are high now);
// SetCommState applies all of it or fails and changes nothing it could not
// take exactly.
struct DCB {
    DWORD BaudRate = 9600;
    bool fBinary = true;
    bool fParity = false;       // parity checking of received bytes
    bool fOutxCtsFlow = false;  // hold output while CTS is low
    bool fOutxDsrFlow = false;  // hold output while DSR is low (refused where unsupported)
    BYTE fDtrControl = DTR_CONTROL_DISABLE;
    BYTE fRtsControl = RTS_CONTROL_DISABLE;
    BYTE ByteSize = 8;  // 5 to 8
    BYTE Parity = NOPARITY;
    BYTE StopBits = ONESTOPBIT;

    bool operator==(const DCB &) const = default;
};

// Time-outs in milliseconds. A read returns when all requested bytes have
// arrived or when ReadTotalTimeoutMultiplier x n + ReadTotalTimeoutConstant
// has passed, with what arrived by then. ReadIntervalTimeout = MAXDWORD with
// both read totals 0 makes a read return at once with what is there; any other
// interval value sets no limit of its own. A write gets
// WriteTotalTimeoutMultiplier x n + WriteTotalTimeoutConstant. A total of 0
// means no limit. A port opens with all fields 0.
struct COMMTIMEOUTS {
    DWORD ReadIntervalTimeout = 0;
    DWORD ReadTotalTimeoutMultiplier = 0;
    DWORD ReadTotalTimeoutConstant = 0;
    DWORD WriteTotalTimeoutMultiplier = 0;
    DWORD WriteTotalTimeoutConstant = 0;
};

// Overlapped-operation record of an event wait. hEvent is a manual-reset event
// from CreateEventA that the wait signals when it completes.
struct OVERLAPPED {
    HANDLE hEvent = 0;
};

// Opens "COM1" to "COM9" for exclusive read and write (a second open of an
// open port fails, from this process or another), or the cable driver's
// control device "\\.\USBCOM-1" (shared, where the backend has one). Returns
// INVALID_HANDLE_VALUE for any other name, an empty name, a missing port or a
// port that is held.
HANDLE CreateFileA(const std::string &name);

// Closes a port, control device or event. Closing a port completes its pending
// event wait with no events. False for 0, INVALID_HANDLE_VALUE and handles
// that are not open.
bool CloseHandle(HANDLE h);

bool GetCommState(HANDLE h, DCB &dcb);
// Fails, leaving the port as it was, when the port cannot take every field
// exactly (rate, byte size, parity, stop bits, flow control).
bool SetCommState(HANDLE h, const DCB &dcb);

bool GetCommTimeouts(HANDLE h, COMMTIMEOUTS &timeouts);
bool SetCommTimeouts(HANDLE h, const COMMTIMEOUTS &timeouts);

// Raises or lowers RTS or DTR at once. False for a handle that is not an open
// port or a code other than SETRTS, CLRRTS, SETDTR, CLRDTR.
bool EscapeCommFunction(HANDLE h, DWORD func);

// The port's input levels now, as MS_*_ON bits in *status. False for a
// handle that is not an open port or a null record.
bool GetCommModemStatus(HANDLE h, DWORD *status);

// Sets which modem events the port records. Discards the events recorded so
// far and completes a pending wait with no events.
bool SetCommMask(HANDLE h, DWORD mask);

// Starts a wait for an event of the port's mask. When the port has recorded
// such an event since the mask was set or since the last completed wait, the
// wait completes at once; otherwise it stays pending. A completed wait writes
// the events seen into *events and signals overlapped->hEvent.
//
// A pending wait completes only inside calls made by the waiting side:
// WaitForSingleObject on its event, SetCommMask or CloseHandle of its port.
// It never writes into *events from another thread or at any other time, so
// *events must stay valid only until one of those calls completes it.
// False (nothing started) for a bad handle, a null record or a second wait on
// a port that has one pending.
bool WaitCommEvent(HANDLE h, DWORD *events, OVERLAPPED *overlapped);

// A manual-reset event, not signalled, without a name.
HANDLE CreateEventA();
bool ResetEvent(HANDLE event);

// Waits up to `milliseconds` for the event to be signalled (it stays
// signalled). WAIT_OBJECT_0 when it is or becomes signalled in time,
// WAIT_TIMEOUT when time ran out, WAIT_FAILED for a handle that is not an
// open event.
DWORD WaitForSingleObject(HANDLE event, DWORD milliseconds);

// Blocking transfers on a port, bounded by its time-outs. The write returns
// once all bytes have been sent; the read once all bytes have arrived. When
// time runs out both return true with the count done so far in *done. False
// when the port failed (or vanished); *done then holds what was done.
bool WriteFile(HANDLE h, const void *buffer, DWORD count, DWORD *done);
bool ReadFile(HANDLE h, void *buffer, DWORD count, DWORD *done);

// A synchronous request to the control device. False when the handle is not
// an open control device or the device refuses the request.
bool DeviceIoControl(HANDLE h, DWORD code, const void *in, DWORD inSize, void *out, DWORD outSize,
                     DWORD *returned);

// The reason behind the last failed call of this thread, as Win32 keeps it:
// a code and the system's own short text. Every failing operation sets both;
// a successful one leaves them as they were, except that ReadFile and
// WriteFile set ERROR_SEM_TIMEOUT when they return with fewer bytes than
// asked for, and WaitForSingleObject when it returns WAIT_TIMEOUT.
//
// | code                       | case                                    | text, for example |
// |----------------------------|-----------------------------------------|------------------------------------|
// | ERROR_FILE_NOT_FOUND       | no such port, no control device         | No such file or
// directory          | | ERROR_ACCESS_DENIED        | no permission (EACCES, EPERM)           |
// Permission denied                  | | ERROR_INVALID_HANDLE       | a handle that is not open |
// invalid handle                     | | ERROR_GEN_FAILURE          | any other system error;
// EEPROM request  | the EEPROM read failed             | |                            | the device
// failed                       |                                    | | ERROR_SHARING_VIOLATION |
// held by another program: flock,         | held by another program (flock)    | | | TIOCEXCL
// (EBUSY), a live lock file      | locked by PID 4711 (minicom)       | | ERROR_LOCK_VIOLATION | a
// live lock file of another slot's run  | locked by PID 4711, the run of     | | | of this station
// (CABLETEST_STATION_PID) | another slot of this station       | | ERROR_NOT_SUPPORTED        | a
// setting the driver refused or changed | the driver changed the setting:    | | | (no modem lines:
// a pseudo-terminal)     | asked 115200 got 9600              | | ERROR_INVALID_PARAMETER    | a
// value no port takes (SetCommState)    | invalid setting: 9 data bits       | | ERROR_SEM_TIMEOUT
// | a time-out                              | timed out: 200 of 512 bytes        | |
// ERROR_OPERATION_ABORTED    | the port was closed under the call      | the port was closed | |
// ERROR_DEVICE_NOT_CONNECTED | the device is gone: unplugged, hung up, | Input/output error | | |
// EIO, ENXIO, ENODEV                      | the device hung up                 | | ERROR_BAD_DEVICE
// | the path is no serial port (ENOTTY,     | Inappropriate ioctl for device     | | | EISDIR) | |
inline constexpr DWORD ERROR_SUCCESS = 0;
inline constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
inline constexpr DWORD ERROR_ACCESS_DENIED = 5;
inline constexpr DWORD ERROR_INVALID_HANDLE = 6;
inline constexpr DWORD ERROR_GEN_FAILURE = 31;
inline constexpr DWORD ERROR_SHARING_VIOLATION = 32;
inline constexpr DWORD ERROR_LOCK_VIOLATION = 33;
inline constexpr DWORD ERROR_NOT_SUPPORTED = 50;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_SEM_TIMEOUT = 121;
inline constexpr DWORD ERROR_OPERATION_ABORTED = 995;
inline constexpr DWORD ERROR_DEVICE_NOT_CONNECTED = 1167;
inline constexpr DWORD ERROR_BAD_DEVICE = 1200;

DWORD GetLastError();
std::string GetLastErrorText();
void SetLastError(DWORD code, const std::string &text);

void Sleep(DWORD milliseconds);

// Starts playing a wave file without waiting and without reporting how it went.
// A bare name is looked for in the current folder, then beside the program,
// then in the installed data folder. Never blocks, also with no sound device.
void PlaySoundA(const std::string &name);

// Replaces playback by a call of `sink` with the name given to PlaySoundA
// (for silent runs and for tests); an empty function restores playback.
void SetSoundSink(std::function<void(const std::string &name)> sink);

}  // namespace plat
