// termios2 access. Only the kernel's own headers are included here: glibc's
// <termios.h> defines a different struct termios and the same macro names.
#include "linesettings.h"

#include <asm/termbits.h>
#include <errno.h>
#include <sys/ioctl.h>

#include <cstring>
#include <string>

#include "backend.h"

namespace plat::real {
namespace {

static_assert(sizeof(termios2) <= sizeof(SavedSettings::words));

bool Get(int fd, termios2 &t) {
    if (ioctl(fd, TCGETS2, &t) == 0) return true;
    SetLastErrorFromErrno(errno);
    return false;
}
bool Set(int fd, const termios2 &t) {
    if (ioctl(fd, TCSETS2, &t) == 0) return true;
    SetLastErrorFromErrno(errno);
    return false;
}

LineFormat Decode(const termios2 &t) {
    LineFormat f;
    f.rate = t.c_ospeed;
    switch (t.c_cflag & CSIZE) {
        case CS5:
            f.byteSize = 5;
            break;
        case CS6:
            f.byteSize = 6;
            break;
        case CS7:
            f.byteSize = 7;
            break;
        default:
            f.byteSize = 8;
            break;
    }
    if (!(t.c_cflag & PARENB)) {
        f.parity = NOPARITY;
    } else if (t.c_cflag & CMSPAR) {
        f.parity = (t.c_cflag & PARODD) ? MARKPARITY : SPACEPARITY;
    } else {
        f.parity = (t.c_cflag & PARODD) ? ODDPARITY : EVENPARITY;
    }
    if (!(t.c_cflag & CSTOPB)) {
        f.stopBits = ONESTOPBIT;
    } else {
        f.stopBits = f.byteSize == 5 ? ONE5STOPBITS : TWOSTOPBITS;
    }
    f.parityCheck = (t.c_iflag & INPCK) != 0;
    f.ctsFlow = (t.c_cflag & CRTSCTS) != 0;
    return f;
}

// The input rate the port runs at: a zero input-rate field means "as the
// output rate".
speed_t InputRate(const termios2 &t) {
    const bool split = ((t.c_cflag >> IBSHIFT) & CBAUD) != B0;
    return split && t.c_ispeed != 0 ? t.c_ispeed : t.c_ospeed;
}

// An adapter that divides a clock for its rate runs most standard rates a
// little off and reports the rate it runs (cp210x on a CP2102N: 14400 as
// 14397, 115200 as 115384). Within 1 % a rate is the one asked: the next
// standard rate is 25 % or more away, and the UARTs at both ends of a wire
// take a few per cent between them.
bool SameRate(speed_t asked, speed_t got) {
    const std::uint64_t a = asked, g = got;
    return (a > g ? a - g : g - a) * 100 <= a;
}

const char *ParityName(BYTE parity) {
    static const char *const kNames[] = {"none", "odd", "even", "mark", "space"};
    return parity <= SPACEPARITY ? kNames[parity] : "unknown";
}

const char *StopBitsName(BYTE stopBits) {
    return stopBits == ONESTOPBIT ? "1" : stopBits == ONE5STOPBITS ? "1.5" : "2";
}

const char *OnOff(bool on) {
    return on ? "on" : "off";
}

// "asked 115200 got 9600, asked odd parity got none": every field the driver
// did not take as asked.
std::string Differences(const LineFormat &asked, const LineFormat &got, speed_t inputRate) {
    std::string text;
    const auto add = [&text](const std::string &part) {
        if (!text.empty()) text += ", ";
        text += part;
    };
    if (!SameRate(asked.rate, got.rate))
        add("asked " + std::to_string(asked.rate) + " got " + std::to_string(got.rate));
    else if (!SameRate(asked.rate, inputRate))
        add("asked " + std::to_string(asked.rate) + " got input rate " + std::to_string(inputRate));
    if (got.byteSize != asked.byteSize)
        add("asked " + std::to_string(asked.byteSize) + " data bits got " +
            std::to_string(got.byteSize));
    if (got.parity != asked.parity)
        add(std::string("asked ") + ParityName(asked.parity) + " parity got " +
            ParityName(got.parity));
    if (got.stopBits != asked.stopBits)
        add(std::string("asked ") + StopBitsName(asked.stopBits) + " stop bits got " +
            StopBitsName(got.stopBits));
    if (got.parityCheck != asked.parityCheck)
        add(std::string("asked parity check ") + OnOff(asked.parityCheck) + " got " +
            OnOff(got.parityCheck));
    if (got.ctsFlow != asked.ctsFlow)
        add(std::string("asked CTS flow control ") + OnOff(asked.ctsFlow) + " got " +
            OnOff(got.ctsFlow));
    return text;
}

}  // namespace

bool SaveSettings(int fd, SavedSettings &saved) {
    termios2 t{};
    if (!Get(fd, t)) return false;
    saved = SavedSettings{};
    std::memcpy(saved.words.data(), &t, sizeof t);
    return true;
}

bool RestoreSettings(int fd, const SavedSettings &saved) {
    termios2 t{};
    std::memcpy(&t, saved.words.data(), sizeof t);
    return Set(fd, t);
}

bool MakeRaw(int fd) {
    termios2 t{};
    if (!Get(fd, t)) return false;
    t.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IUCLC |
                           IXON | IXOFF | IXANY | IMAXBEL);
    t.c_oflag &= ~tcflag_t(OPOST);
    t.c_lflag &= ~tcflag_t(ECHO | ECHOE | ECHOK | ECHONL | ECHOCTL | ECHOPRT | ECHOKE | ICANON |
                           ISIG | IEXTEN | XCASE);
    t.c_cflag |= CLOCAL | CREAD;
    // Reads never wait in the driver (the port is non-blocking); VMIN 1 makes
    // an empty read report EAGAIN instead of 0, which stays reserved for a
    // hang-up.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (!Set(fd, t)) return false;
    termios2 back{};
    if (!Get(fd, back)) return false;
    if (back.c_lflag & (ECHO | ICANON | ISIG) || back.c_oflag & OPOST ||
        back.c_iflag & (IXON | ICRNL)) {
        SetLastError(ERROR_NOT_SUPPORTED, "the driver kept echo or line editing on");
        return false;
    }
    if (ioctl(fd, TCFLSH, TCIFLUSH) == 0) return true;
    SetLastErrorFromErrno(errno);
    return false;
}

bool ReadFormat(int fd, LineFormat &format) {
    termios2 t{};
    if (!Get(fd, t)) return false;
    format = Decode(t);
    return true;
}

bool DropOutput(int fd) {
    if (ioctl(fd, TCFLSH, TCOFLUSH) == 0) return true;
    SetLastErrorFromErrno(errno);
    return false;
}

bool WriteFormat(int fd, const LineFormat &format) {
    termios2 t{};
    if (!Get(fd, t)) return false;

    // Any rate through BOTHER, the same for input and output.
    t.c_cflag &= ~tcflag_t(CBAUD | CIBAUD);
    t.c_cflag |= BOTHER;
    t.c_ospeed = format.rate;
    t.c_ispeed = format.rate;

    t.c_cflag &= ~tcflag_t(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    switch (format.byteSize) {
        case 5:
            t.c_cflag |= CS5;
            break;
        case 6:
            t.c_cflag |= CS6;
            break;
        case 7:
            t.c_cflag |= CS7;
            break;
        default:
            t.c_cflag |= CS8;
            break;
    }
    switch (format.parity) {
        case ODDPARITY:
            t.c_cflag |= PARENB | PARODD;
            break;
        case EVENPARITY:
            t.c_cflag |= PARENB;
            break;
        case MARKPARITY:
            t.c_cflag |= PARENB | CMSPAR | PARODD;
            break;
        case SPACEPARITY:
            t.c_cflag |= PARENB | CMSPAR;
            break;
        default:
            break;
    }
    // 1.5 stop bits exist only with 5 data bits, where CSTOPB means 1.5.
    if (format.stopBits != ONESTOPBIT) t.c_cflag |= CSTOPB;
    if (format.ctsFlow) t.c_cflag |= CRTSCTS;
    if (format.parityCheck) {
        t.c_iflag |= INPCK;
    } else {
        t.c_iflag &= ~tcflag_t(INPCK);
    }

    if (ioctl(fd, TCSETS2, &t) != 0) {
        const int error = errno;
        if (error == EINVAL) {
            SetLastError(ERROR_NOT_SUPPORTED,
                         std::string("the driver refused the setting: ") + std::strerror(error));
        } else {
            SetLastErrorFromErrno(error);
        }
        return false;
    }
    // Drivers change what they cannot do without saying so: only what the
    // port reports afterwards counts.
    termios2 back{};
    if (!Get(fd, back)) return false;
    const LineFormat got = Decode(back);
    const speed_t input = InputRate(back);
    LineFormat taken = got;
    if (SameRate(format.rate, got.rate)) taken.rate = format.rate;
    if (taken == format && SameRate(format.rate, input)) return true;
    SetLastError(ERROR_NOT_SUPPORTED,
                 "the driver changed the setting: " + Differences(format, got, input));
    return false;
}

}  // namespace plat::real
