#include "pamauth.h"

#include <grp.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <signal.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace plat {

namespace {

// What one check shares between its caller and the thread running PAM. The
// thread keeps it alive after a caller that stopped waiting.
struct Check {
    std::string user, password, group;
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    AuthResult result;
};

// PAM's questions: the password to a prompt without echo, the user name to
// one with echo; messages are not shown (PAM_SILENT is asked for).
int Converse(int count, const pam_message **messages, pam_response **responses, void *data) {
    const auto *check = static_cast<const Check *>(data);
    auto *answers = static_cast<pam_response *>(std::calloc(count, sizeof(pam_response)));
    if (!answers) return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i) {
        const int style = messages[i]->msg_style;
        const char *answer = style == PAM_PROMPT_ECHO_OFF  ? check->password.c_str()
                             : style == PAM_PROMPT_ECHO_ON ? check->user.c_str()
                                                           : nullptr;
        if (answer && !(answers[i].resp = ::strdup(answer))) {
            for (int j = 0; j < i; ++j)
                if (answers[j].resp) {
                    ::explicit_bzero(answers[j].resp, std::strlen(answers[j].resp));
                    std::free(answers[j].resp);
                }
            std::free(answers);
            return PAM_BUF_ERR;
        }
    }
    *responses = answers;
    return PAM_SUCCESS;
}

// The groups `user` belongs to include `gid`.
bool MemberOf(const std::string &user, gid_t gid, std::string *why) {
    passwd pw{}, *found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwnam_r(user.c_str(), &pw, buffer.data(), buffer.size(), &found) != 0 || !found) {
        *why = "the user " + user + " is not known to the system";
        return false;
    }
    if (pw.pw_gid == gid) return true;
    int count = 64;
    std::vector<gid_t> groups(count);
    while (::getgrouplist(user.c_str(), pw.pw_gid, groups.data(), &count) < 0) groups.resize(count);
    for (int i = 0; i < count; ++i)
        if (groups[i] == gid) return true;
    return false;
}

AuthResult Run(Check &check) {
    pam_conv conversation{Converse, &check};
    pam_handle_t *handle = nullptr;
    int rc = ::pam_start(kPamService, check.user.c_str(), &conversation, &handle);
    if (rc != PAM_SUCCESS)
        return {AuthOutcome::Failed,
                std::string("PAM could not start: ") + ::pam_strerror(handle, rc)};
    rc = ::pam_authenticate(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    AuthResult result;
    if (rc == PAM_AUTH_ERR || rc == PAM_USER_UNKNOWN || rc == PAM_MAXTRIES) {
        result = {AuthOutcome::WrongPassword, "wrong user name or password"};
    } else if (rc != PAM_SUCCESS) {
        result = {AuthOutcome::Failed, std::string("PAM: ") + ::pam_strerror(handle, rc)};
    } else if ((rc = ::pam_acct_mgmt(handle, PAM_SILENT)) != PAM_SUCCESS) {
        result = {AuthOutcome::Refused,
                  check.user + " may not sign in here (PAM: " + ::pam_strerror(handle, rc) + ")"};
    } else {
        group gr{}, *found = nullptr;
        std::vector<char> buffer(16384);
        std::string why;
        if (::getgrnam_r(check.group.c_str(), &gr, buffer.data(), buffer.size(), &found) != 0 ||
            !found)
            result = {AuthOutcome::NoGroup, "the group " + check.group + " does not exist"};
        else if (MemberOf(check.user, gr.gr_gid, &why))
            result = {AuthOutcome::Engineer, {}};
        else
            result = {AuthOutcome::NotInGroup,
                      why.empty() ? check.user + " is not in the group " + check.group : why};
    }
    ::pam_end(handle, rc);
    return result;
}

}  // namespace

void ClearSecret(std::string &secret) {
    if (!secret.empty()) ::explicit_bzero(secret.data(), secret.size());
    secret.clear();
}

AuthResult AuthenticateEngineer(const std::string &user, std::string &password,
                                const std::string &group, std::chrono::milliseconds limit) {
    auto check = std::make_shared<Check>();
    check->user = user;
    check->password = password;
    check->group = group;
    ClearSecret(password);
    if (user.empty()) {
        ClearSecret(check->password);
        return {AuthOutcome::WrongPassword, "no user name given"};
    }
    std::thread([check] {
        AuthResult result = Run(*check);
        ClearSecret(check->password);
        std::lock_guard lock(check->mutex);
        check->result = std::move(result);
        check->done = true;
        check->ended.notify_all();
    }).detach();
    std::unique_lock lock(check->mutex);
    if (!check->ended.wait_for(lock, limit, [&] { return check->done; }))
        return {AuthOutcome::TimedOut,
                "the sign-in did not answer within " +
                    (limit.count() % 1000 ? std::to_string(limit.count()) + " ms"
                                          : std::to_string(limit.count() / 1000) + " s")};
    return check->result;
}

namespace {

// The terminal's mode while a password is read without echo, given back by
// a signal that ends the program meanwhile (Ctrl+C at the prompt), which
// would otherwise leave the terminal without echo.
termios tEchoed{};
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void GiveTerminalBack(int sig) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &tEchoed);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

}  // namespace

bool ReadPassword(const std::string &prompt, std::string *password, std::string *error) {
    ClearSecret(*password);
    const bool terminal = ::isatty(STDIN_FILENO) == 1;
    termios before{};
    struct sigaction kept[std::size(kEndingSignals)] = {};
    if (terminal) {
        if (::tcgetattr(STDIN_FILENO, &before) != 0) {
            *error = std::string("cannot read the terminal: ") + std::strerror(errno);
            return false;
        }
        tEchoed = before;
        struct sigaction give {};
        give.sa_handler = GiveTerminalBack;
        sigemptyset(&give.sa_mask);
        for (std::size_t i = 0; i < std::size(kEndingSignals); ++i)
            ::sigaction(kEndingSignals[i], &give, &kept[i]);
        termios quiet = before;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        quiet.c_lflag |= ECHONL;
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        std::fputs(prompt.c_str(), stderr);
        std::fflush(stderr);
    }
    // Byte by byte, so that nothing beyond the line is read and no copy of
    // the password is left in a buffer of stdio's.
    password->reserve(256);  // no copy left behind by a reallocation
    bool ended = false;
    int failure = 0;
    for (;;) {
        char c = 0;
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failure = errno;
        if (n <= 0) break;
        if (c == '\n') {
            ended = true;
            break;
        }
        password->push_back(c);
    }
    if (terminal) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &before);
        for (std::size_t i = 0; i < std::size(kEndingSignals); ++i)
            ::sigaction(kEndingSignals[i], &kept[i], nullptr);
    }
    if (!password->empty() && password->back() == '\r') password->pop_back();
    if (failure != 0) {
        ClearSecret(*password);
        *error = std::string("cannot read the password: ") + std::strerror(failure);
        return false;
    }
    if (!ended && password->empty()) {
        *error = "no password given (standard input is empty)";
        return false;
    }
    return true;
}

std::string CurrentUnixUser() {
    passwd pw{}, *found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(::geteuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found)
        return pw.pw_name;
    const char *env = std::getenv("USER");
    return env ? env : std::to_string(::geteuid());
}

}  // namespace plat
