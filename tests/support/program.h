// The built program as a test starts it: a process of its own with arguments,
// an environment and a folder, and what it left behind - the exit code and
// both outputs - within a time bound.
#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

namespace testsupport {

// The host's environment on the offscreen platform; `runtimeDir` (mode 0700,
// as Qt wants it) becomes XDG_RUNTIME_DIR unless empty.
QProcessEnvironment ProgramEnvironment(const QString &runtimeDir = {});

// How a program is started.
struct Launch {
    QStringList args;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    QString workDir = {};
    QStringList prefix = {};  // a command that runs the program (and its arguments)
    QString stdoutFile = {};  // standard output goes there
    bool asNobody = false;    // as the user nobody (a root test only)
};

struct ProgramResult {
    bool finished = false;  // within the bound (a hang is killed)
    QProcess::ExitStatus status = QProcess::CrashExit;
    int exitCode = -1;  // -1 for a crash or a hang
    qint64 ms = 0;      // from the clock given to Finish
    QByteArray out, err;

    static QStringList Lines(const QByteArray &bytes);
    QStringList outLines() const { return Lines(out); }
    QStringList errLines() const { return Lines(err); }
    QString lastOutLine() const;
    bool ended(int code) const { return finished && exitCode == code; }
    QByteArray describe() const;
};

// The exit code, with both outputs shown when it is not the one expected.
#define EXPECT_EXIT(result, code) QVERIFY2((result).ended(code), (result).describe().constData())

void Start(QProcess &process, const QString &program, const Launch &launch);

// Waits up to `limitMs` for the end (a process that has already ended
// counts), kills a hang, and collects the outcome; `clock` measures `ms`.
ProgramResult Finish(QProcess &process, int limitMs, const QElapsedTimer *clock = nullptr);

ProgramResult Run(const QString &program, const Launch &launch, int limitMs);

}  // namespace testsupport
