#include "scanner.h"

#include <fcntl.h>
#include <libevdev/libevdev.h>
#include <linux/input-event-codes.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace plat {

namespace {

// A scan longer than this is a stuck key or not a scanner.
constexpr std::size_t kMaxScan = 256;

struct Key {
    int code;
    char plain, shifted;
};
constexpr Key kKeys[] = {
    {KEY_1, '1', '!'},          {KEY_2, '2', '@'},           {KEY_3, '3', '#'},
    {KEY_4, '4', '$'},          {KEY_5, '5', '%'},           {KEY_6, '6', '^'},
    {KEY_7, '7', '&'},          {KEY_8, '8', '*'},           {KEY_9, '9', '('},
    {KEY_0, '0', ')'},          {KEY_MINUS, '-', '_'},       {KEY_EQUAL, '=', '+'},
    {KEY_Q, 'q', 'Q'},          {KEY_W, 'w', 'W'},           {KEY_E, 'e', 'E'},
    {KEY_R, 'r', 'R'},          {KEY_T, 't', 'T'},           {KEY_Y, 'y', 'Y'},
    {KEY_U, 'u', 'U'},          {KEY_I, 'i', 'I'},           {KEY_O, 'o', 'O'},
    {KEY_P, 'p', 'P'},          {KEY_LEFTBRACE, '[', '{'},   {KEY_RIGHTBRACE, ']', '}'},
    {KEY_A, 'a', 'A'},          {KEY_S, 's', 'S'},           {KEY_D, 'd', 'D'},
    {KEY_F, 'f', 'F'},          {KEY_G, 'g', 'G'},           {KEY_H, 'h', 'H'},
    {KEY_J, 'j', 'J'},          {KEY_K, 'k', 'K'},           {KEY_L, 'l', 'L'},
    {KEY_SEMICOLON, ';', ':'},  {KEY_APOSTROPHE, '\'', '"'}, {KEY_GRAVE, '`', '~'},
    {KEY_BACKSLASH, '\\', '|'}, {KEY_Z, 'z', 'Z'},           {KEY_X, 'x', 'X'},
    {KEY_C, 'c', 'C'},          {KEY_V, 'v', 'V'},           {KEY_B, 'b', 'B'},
    {KEY_N, 'n', 'N'},          {KEY_M, 'm', 'M'},           {KEY_COMMA, ',', '<'},
    {KEY_DOT, '.', '>'},        {KEY_SLASH, '/', '?'},       {KEY_SPACE, ' ', ' '},
    {KEY_KP0, '0', '0'},        {KEY_KP1, '1', '1'},         {KEY_KP2, '2', '2'},
    {KEY_KP3, '3', '3'},        {KEY_KP4, '4', '4'},         {KEY_KP5, '5', '5'},
    {KEY_KP6, '6', '6'},        {KEY_KP7, '7', '7'},         {KEY_KP8, '8', '8'},
    {KEY_KP9, '9', '9'},        {KEY_KPMINUS, '-', '-'},     {KEY_KPPLUS, '+', '+'},
    {KEY_KPDOT, '.', '.'},      {KEY_KPASTERISK, '*', '*'},  {KEY_KPSLASH, '/', '/'},
};

}  // namespace

char KeyChar(int code, bool shift) {
    for (const Key &k : kKeys)
        if (k.code == code) return shift ? k.shifted : k.plain;
    return 0;
}

BoundScanner::~BoundScanner() {
    if (Dev) {
        libevdev_grab(Dev, LIBEVDEV_UNGRAB);
        libevdev_free(Dev);
    }
    if (FdNo >= 0) ::close(FdNo);
}

std::unique_ptr<BoundScanner> BoundScanner::Open(const std::string &path, std::string *why) {
    std::unique_ptr<BoundScanner> s(new BoundScanner);
    s->FdNo = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (s->FdNo < 0) {
        *why = path + ": " + std::strerror(errno);
        return nullptr;
    }
    if (const int rc = libevdev_new_from_fd(s->FdNo, &s->Dev); rc < 0) {
        s->Dev = nullptr;
        *why = path + ": not an input device: " + std::strerror(-rc);
        return nullptr;
    }
    if (!libevdev_has_event_type(s->Dev, EV_KEY)) {
        *why = path + ": an input device without keys, not a scanner";
        return nullptr;
    }
    // Its keys are the slot's alone, never another window's.
    if (const int rc = libevdev_grab(s->Dev, LIBEVDEV_GRAB); rc < 0) {
        *why = path + ": cannot take it for the slot alone: " + std::strerror(-rc);
        return nullptr;
    }
    if (const char *name = libevdev_get_name(s->Dev)) s->DeviceName = name;
    return s;
}

bool BoundScanner::Take(std::vector<std::string> *scans, std::string *why) {
    for (;;) {
        input_event ev{};
        int rc = libevdev_next_event(Dev, LIBEVDEV_READ_FLAG_NORMAL, &ev);
        if (rc == LIBEVDEV_READ_STATUS_SYNC) {
            // Events were dropped: what was typed meanwhile is not whole.
            while (rc == LIBEVDEV_READ_STATUS_SYNC)
                rc = libevdev_next_event(Dev, LIBEVDEV_READ_FLAG_SYNC, &ev);
            Typed.clear();
            Shift = libevdev_get_event_value(Dev, EV_KEY, KEY_LEFTSHIFT) ||
                    libevdev_get_event_value(Dev, EV_KEY, KEY_RIGHTSHIFT);
            continue;
        }
        if (rc == -EAGAIN) return true;
        if (rc < 0) {
            *why = std::string("the scanner failed: ") + std::strerror(-rc);
            return false;
        }
        if (ev.type != EV_KEY) continue;
        if (ev.code == KEY_LEFTSHIFT || ev.code == KEY_RIGHTSHIFT) {
            Shift = ev.value != 0;
            continue;
        }
        if (ev.value == 0) continue;  // a release; a repeat (2) types again
        if (ev.code == KEY_ENTER || ev.code == KEY_KPENTER) {
            if (!Typed.empty()) scans->push_back(Typed);
            Typed.clear();
            continue;
        }
        const char c = KeyChar(ev.code, Shift);
        if (c && Typed.size() < kMaxScan) Typed += c;
    }
}

}  // namespace plat
