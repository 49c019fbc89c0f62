// An engineer's sign-in: a user name and password checked through PAM
// (service "cabletest"), and the user's membership of a Unix group, both
// looked up through the system (NSS), so that a station's engineers are the
// site's own accounts.
#pragma once

#include <chrono>
#include <string>

namespace plat {

inline constexpr const char *kPamService = "cabletest";

enum class AuthOutcome {
    Engineer,       // the password is right and the user is in the group
    WrongPassword,  // PAM refused the user name or the password (it does not say which)
    NotInGroup,     // the password is right, the user is not in the group
    Refused,        // PAM took the password but refused the account (expired, not allowed)
    NoGroup,        // the group does not exist
    TimedOut,       // PAM did not answer within the limit
    Failed,         // PAM itself failed (no service file, a module missing)
};

struct AuthResult {
    AuthOutcome outcome = AuthOutcome::Failed;
    std::string reason;  // one line for the operator; never holds the password
};

// Checks `user` and `password` through PAM and then that `user` is a member
// of `group` (as primary or supplementary group). `password` is overwritten
// and emptied before this returns, whatever the outcome. PAM runs on a
// thread of its own: when it has not answered within `limit` the result is
// TimedOut at once and the thread finishes on its own, clearing its copy.
AuthResult AuthenticateEngineer(const std::string &user, std::string &password,
                                const std::string &group, std::chrono::milliseconds limit);

// Overwrites the bytes of `secret` and empties it.
void ClearSecret(std::string &secret);

// Reads a password for a command: from the terminal without echo, after
// `prompt` on standard error, when standard input is one; else the first line
// of standard input (without its line end). False with the reason in *error
// (no input, a read that failed).
bool ReadPassword(const std::string &prompt, std::string *password, std::string *error);

// The name of the Unix user the program runs as (the uid's, else $USER).
std::string CurrentUnixUser();

}  // namespace plat
