// An engineer's sign-in through PAM and the Unix groups, under pam_wrapper
// (pam_matrix) and nss_wrapper with the users and groups of
// tests/support/pam: alice (in qa as a member), dave (qa his primary
// group), bob (not in qa), erin (whose password PAM takes but whose account
// is for another service).
#include <QElapsedTimer>
#include <QTest>
#include <chrono>

#include "pamauth.h"
#include "testmain.h"

using namespace std::chrono_literals;
Q_DECLARE_METATYPE(plat::AuthOutcome)

class TestPamAuth : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase() {
        if (qEnvironmentVariable("LD_PRELOAD").indexOf("libpam_wrapper") < 0)
            QFAIL("runs under pam_wrapper and nss_wrapper only (ctest sets them)");
    }

    void outcomes_data() {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("group");
        QTest::addColumn<plat::AuthOutcome>("outcome");
        QTest::addColumn<QString>("reason");
        using O = plat::AuthOutcome;
        QTest::newRow("member of the group") << "alice"
                                             << "alice-pass"
                                             << "qa" << O::Engineer << "";
        QTest::newRow("primary group") << "dave"
                                       << "dave-pass"
                                       << "qa" << O::Engineer << "";
        QTest::newRow("wrong password")
            << "alice"
            << "alice-pas"
            << "qa" << O::WrongPassword << "wrong user name or password";
        QTest::newRow("empty password")
            << "alice"
            << ""
            << "qa" << O::WrongPassword << "wrong user name or password";
        QTest::newRow("unknown user") << "mallory"
                                      << "alice-pass"
                                      << "qa" << O::WrongPassword << "wrong user name or password";
        QTest::newRow("not in the group") << "bob"
                                          << "bob-pass"
                                          << "qa" << O::NotInGroup << "bob is not in the group qa";
        // The group is only looked at once the password is right: a wrong
        // password never tells whether the user is an engineer.
        QTest::newRow("wrong password, not in the group")
            << "bob"
            << "nope"
            << "qa" << O::WrongPassword << "wrong user name or password";
        QTest::newRow("no such group")
            << "alice"
            << "alice-pass"
            << "engineers" << O::NoGroup << "the group engineers does not exist";
        QTest::newRow("account for another service") << "erin"
                                                     << "erin-pass"
                                                     << "qa" << O::Refused << "";
        QTest::newRow("no user name") << ""
                                      << "x"
                                      << "qa" << O::WrongPassword << "no user name given";
    }
    void outcomes() {
        QFETCH(QString, user);
        QFETCH(QString, password);
        QFETCH(QString, group);
        QFETCH(plat::AuthOutcome, outcome);
        QFETCH(QString, reason);
        std::string secret = password.toStdString();
        const plat::AuthResult r =
            plat::AuthenticateEngineer(user.toStdString(), secret, group.toStdString(), 10s);
        QCOMPARE(int(r.outcome), int(outcome));
        if (!reason.isEmpty()) QCOMPARE(QString::fromStdString(r.reason), reason);
        if (outcome == plat::AuthOutcome::Refused)
            QVERIFY2(r.reason.rfind("erin may not sign in here (PAM: ", 0) == 0, r.reason.c_str());
        // The caller's copy of the password is gone, whatever the outcome,
        // and no reason repeats it.
        QVERIFY(secret.empty());
        if (!password.isEmpty()) QVERIFY(QString::fromStdString(r.reason).indexOf(password) < 0);
    }

    void clearSecretOverwrites() {
        std::string secret = "alice-pass";
        const char *bytes = secret.data();  // short string: the buffer stays the object's own
        plat::ClearSecret(secret);
        QVERIFY(secret.empty());
        QCOMPARE(std::string(bytes, 10), std::string(10, '\0'));
    }

    // A PAM module that does not answer (here one that waits 5 s) does not
    // hold the caller past its limit.
    void stalledConversationIsBounded() {
        if (!qEnvironmentVariable("PAM_WRAPPER_SERVICE_DIR").endsWith("/stall"))
            QSKIP("runs as platform.pamauth.stall, on the service that stalls");
        std::string secret = "alice-pass";
        QElapsedTimer clock;
        clock.start();
        const plat::AuthResult r = plat::AuthenticateEngineer("alice", secret, "qa", 300ms);
        QCOMPARE(int(r.outcome), int(plat::AuthOutcome::TimedOut));
        QCOMPARE(QString::fromStdString(r.reason),
                 QString("the sign-in did not answer within 300 ms"));
        QVERIFY2(clock.elapsed() < 2000, qPrintable(QString::number(clock.elapsed())));
        QVERIFY(secret.empty());
    }

    void currentUnixUser() {
        // nss_wrapper's passwd has no entry for this process's uid: $USER
        // or the number stands in.
        QVERIFY(!plat::CurrentUnixUser().empty());
    }
};

TEST_APPLESS_MAIN(TestPamAuth)
#include "tst_pamauth.moc"
