/*
 * Runs a program in a child process and gathers how it ended. Run starts a clock, then calls Start
 * and Finish in turn; a caller that has to act while the program is running can call those two
 * itself on its own QProcess. Finish reads the outputs only after its waiting, and any kill, is
 * over.
 */
#include "program.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace testsupport {

QProcessEnvironment ProgramEnvironment(const QString &runtimeDir) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    if (!runtimeDir.isEmpty()) env.insert("XDG_RUNTIME_DIR", runtimeDir);
    return env;
}

QStringList ProgramResult::Lines(const QByteArray &bytes) {
    QStringList lines = QString::fromLocal8Bit(bytes).split('\n');
    // "a\nb\n" splits into "a", "b" and "", so the empty part after the final newline goes; empty
    // output gives no lines.
    if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
    return lines;
}

QString ProgramResult::lastOutLine() const {
    const QStringList lines = outLines();
    return lines.isEmpty() ? QString() : lines.last();
}

QByteArray ProgramResult::describe() const {
    return "finished " + QByteArray::number(finished) + ", crashed " +
           QByteArray::number(finished && status == QProcess::CrashExit) + ", exit code " +
           QByteArray::number(exitCode) + ", " + QByteArray::number(ms) + " ms\n--- stdout:\n" +
           out + "--- stderr:\n" + err;
}

void Start(QProcess &process, const QString &program, const Launch &launch) {
    process.setProcessEnvironment(launch.env);
    if (!launch.workDir.isEmpty()) process.setWorkingDirectory(launch.workDir);
    if (!launch.stdoutFile.isEmpty()) process.setStandardOutputFile(launch.stdoutFile);
    if (launch.asNobody) {
        process.setChildProcessModifier([] {
            const passwd *pw = ::getpwnam("nobody");
            // Groups and gid change before the uid, because a process that is no longer root may
            // not change them. A failed step ends the child before the program runs.
            if (!pw || ::setgroups(0, nullptr) != 0 || ::setgid(pw->pw_gid) != 0 ||
                ::setuid(pw->pw_uid) != 0)
                ::_exit(99);
        });
    }
    // With a prefix, its first word is the executable and the program becomes one of its
    // arguments.
    const QStringList command = launch.prefix + QStringList{program} + launch.args;
    process.start(command.first(), command.mid(1));
}

ProgramResult Finish(QProcess &process, int limitMs, const QElapsedTimer *clock) {
    ProgramResult r;
    // waitForFinished() is false for a process that has already ended.
    if (process.state() == QProcess::NotRunning)
        r.finished = process.error() != QProcess::FailedToStart;
    else
        r.finished = process.waitForStarted() && process.waitForFinished(limitMs);
    if (!r.finished) {
        process.kill();
        // Waits for the killed process to end, so that its status and last output can be read.
        process.waitForFinished();
    }
    if (clock) r.ms = clock->elapsed();
    r.status = process.exitStatus();
    if (r.finished && r.status == QProcess::NormalExit) r.exitCode = process.exitCode();
    r.out = process.readAllStandardOutput();
    r.err = process.readAllStandardError();
    return r;
}

ProgramResult Run(const QString &program, const Launch &launch, int limitMs) {
    QProcess process;
    QElapsedTimer clock;
    clock.start();
    Start(process, program, launch);
    return Finish(process, limitMs, &clock);
}

}  // namespace testsupport
