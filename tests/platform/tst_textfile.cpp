// The EEPROM text file: bytes stored and read unchanged, a failed save never
// damages the previous file.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <cerrno>
#include <cstring>

#include "testmain.h"
#include "textfile.h"

namespace {

// An open that fails yields a marker instead of an error. A comparison against expected bytes then
// fails visibly, and Tree records the marker in hex, so a file that became unreadable differs from
// its earlier snapshot.
QByteArray ReadFile(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return QByteArray("(unreadable)");
    return file.readAll();
}

// Fixtures are written through QFile, independent of the save code under test. The file closes,
// and so flushes, on return, which makes the bytes visible to the next call. Writing zero bytes
// counts as success, since 0 == 0.
bool WriteFile(const QString &path, const QByteArray &bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size();
}

// Every entry below `root` with the content of the files, to show that a
// failed save left nothing behind and changed nothing.
QStringList Tree(const QString &root) {
    QStringList entries;
    // Hidden brings in dot files, where a leftover temporary could sit, and System brings in FIFOs
    // and dangling links. Without these flags such entries would be missing from the snapshot.
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info(path);
        QString entry = QDir(root).relativeFilePath(path);
        // Hex keeps CR, LF and NUL visible and comparable. For example, folder/inner.txt holding
        // "inner" becomes "folder/inner.txt = 696e6e6572", while a folder is listed by its path
        // alone.
        if (info.isFile()) entry += " = " + QString::fromLatin1(ReadFile(path).toHex());
        entries << entry;
    }
    // QDirIterator promises no order, so two snapshots of an unchanged tree could differ without
    // the sort.
    entries.sort();
    return entries;
}

std::string Std(const QString &path) {
    return path.toStdString();
}

// Every byte value, lines ending in CR LF, lower case as typed in a file.
QByteArray AllBytes() {
    QByteArray bytes;
    // The NUL at index 0 exposes code that treats the text as a C string. With the 18 bytes
    // appended below, the result is 274 bytes long, and its missing final newline exposes a save
    // that adds one.
    for (int c = 0; c < 256; ++c) bytes.append(char(c));
    return bytes + "\r\nab cd ef \r\n00 11";
}

}  // namespace

// Each test makes its own QTemporaryDir, which is removed when the function returns, so the tests
// share no files. A slot with a _data partner runs once for each row of that table.
class TestTextFile : public QObject {
    Q_OBJECT

  private slots:
    void saveThenLoad();
    void saveCreatesMissingFolders();
    void savePermissions();
    void saveThroughSymbolicLink();
    void saveFailures_data();
    void saveFailures();
    void saveFailingPartWayKeepsOldFile();
    void loadKeepsBytesAsTheyAre();
    void loadFailures_data();
    void loadFailures();
    void loadSizeLimit();
};

// Three saves go to the same path, each shorter than the one before: 274 bytes, then 4, then none.
// Each is read back through LoadTextFile into the same string, so stale bytes in the file or in
// the string would show.
void TestTextFile::saveThenLoad() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("eeprom.txt");
    std::string error;

    QVERIFY2(plat::SaveTextFile(Std(path), AllBytes().toStdString(), &error), error.c_str());
    std::string loaded;
    QVERIFY2(plat::LoadTextFile(Std(path), &loaded, &error), error.c_str());
    QCOMPARE(QByteArray::fromStdString(loaded), AllBytes());

    // A shorter text replaces a longer one completely.
    QVERIFY2(plat::SaveTextFile(Std(path), "00\r\n", &error), error.c_str());
    QVERIFY2(plat::LoadTextFile(Std(path), &loaded, &error), error.c_str());
    QCOMPARE(QByteArray::fromStdString(loaded), QByteArray("00\r\n"));

    // Empty text is valid content: the save must leave an existing file of zero bytes, and the
    // load must succeed and clear the earlier "00\r\n".
    QVERIFY2(plat::SaveTextFile(Std(path), "", &error), error.c_str());
    QVERIFY2(plat::LoadTextFile(Std(path), &loaded, &error), error.c_str());
    QCOMPARE(loaded, std::string());

    // No temporary file stays behind.
    QCOMPARE(Tree(dir.path()), QStringList{"eeprom.txt = "});
}

void TestTextFile::saveCreatesMissingFolders() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // None of a, b and c exists yet, so the save has to create three levels, not just the last
    // one.
    const QString path = dir.filePath("a/b/c/eeprom.txt");
    std::string error;
    QVERIFY2(plat::SaveTextFile(Std(path), "00 11 \r\n", &error), error.c_str());
    QCOMPARE(ReadFile(path), QByteArray("00 11 \r\n"));
}

void TestTextFile::savePermissions() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("eeprom.txt");
    std::string error;
    struct stat st;

    // A new file gets the usual mode, not the private one of a temporary.
    const mode_t oldMask = umask(022);
    const bool saved = plat::SaveTextFile(Std(path), "00", &error);
    // The mask belongs to the whole process. It is restored before the checks because a failing
    // QVERIFY2 returns from the function and would leave 022 in force for later tests.
    umask(oldMask);
    QVERIFY2(saved, error.c_str());
    QCOMPARE(stat(Std(path).c_str(), &st), 0);
    // The mask drops the file type bits, so a regular file's 0100644 compares as 0644. That value
    // is the usual 0666 with the 022 of the umask taken away.
    QCOMPARE(st.st_mode & 07777, mode_t(0644));

    // An existing file keeps its mode.
    QCOMPARE(chmod(Std(path).c_str(), 0640), 0);
    QVERIFY2(plat::SaveTextFile(Std(path), "11", &error), error.c_str());
    QCOMPARE(stat(Std(path).c_str(), &st), 0);
    QCOMPARE(st.st_mode & 07777, mode_t(0640));
}

void TestTextFile::saveThroughSymbolicLink() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString real = dir.filePath("real.txt");
    const QString link = dir.filePath("eeprom.txt");
    QVERIFY(WriteFile(real, "old"));
    // The link target is relative and resolves against the link's own folder, not the working
    // directory.
    QCOMPARE(symlink("real.txt", Std(link).c_str()), 0);

    std::string error;
    QVERIFY2(plat::SaveTextFile(Std(link), "new", &error), error.c_str());
    // A save that renamed a new file onto the link's path would leave a regular file here and
    // "old" in real.txt. Both checks are needed to show that the link was followed.
    QVERIFY(QFileInfo(link).isSymLink());
    QCOMPARE(ReadFile(real), QByteArray("new"));
}

// Saves that cannot even start: the folder tree stays exactly as it was.
void TestTextFile::saveFailures_data() {
    QTest::addColumn<QString>("target");
    QTest::addColumn<int>("reason");
    QTest::newRow("parent is a regular file") << "plain/eeprom.txt" << ENOTDIR;
    // Here the missing folder "sub" would have to be created below a regular file, so the failure
    // comes from making the folders rather than from opening the target.
    QTest::newRow("ancestor is a regular file") << "plain/sub/eeprom.txt" << ENOTDIR;
    QTest::newRow("target is a folder") << "folder" << EISDIR;
    QTest::newRow("path ends in a slash") << "folder/" << EISDIR;
}

void TestTextFile::saveFailures() {
    QFETCH(QString, target);
    QFETCH(int, reason);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(WriteFile(dir.filePath("plain"), "plain"));
    QVERIFY(QDir(dir.path()).mkpath("folder"));
    // The file inside the folder shows that a save aimed at the folder leaves its contents alone
    // too.
    QVERIFY(WriteFile(dir.filePath("folder/inner.txt"), "inner"));
    const QStringList before = Tree(dir.path());

    std::string error;
    QVERIFY(!plat::SaveTextFile(Std(dir.filePath(target)), "00 11 \r\n", &error));
    // The message must carry the system's reason and the path, on a single line. The reason is
    // taken from strerror, so the test does not depend on the C library's wording.
    QVERIFY2(error.find(std::strerror(reason)) != std::string::npos, error.c_str());
    QVERIFY2(error.find(Std(dir.path())) != std::string::npos, error.c_str());
    QVERIFY2(error.find('\n') == std::string::npos, error.c_str());
    QCOMPARE(Tree(dir.path()), before);
}

// A write that stops part-way (here at the process's file size limit, which
// holds for root as well) must leave the old file whole and no temporary.
void TestTextFile::saveFailingPartWayKeepsOldFile() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("eeprom.txt");
    QVERIFY(WriteFile(path, "00 11 22 \r\n"));
    const QStringList before = Tree(dir.path());

    rlimit oldLimit;
    QCOMPARE(getrlimit(RLIMIT_FSIZE, &oldLimit), 0);
    rlimit small = oldLimit;
    // Lowering just the soft limit lets the process raise it again without privilege. At most 4096
    // of the 65536 bytes can reach a file, so the save fails after it has begun writing.
    small.rlim_cur = 4096;
    struct sigaction ignore {
    }, oldAction{};
    ignore.sa_handler = SIG_IGN;
    // By default SIGXFSZ ends the process. While it is ignored, the write that exceeds the limit
    // returns EFBIG instead, and the save can report it.
    QCOMPARE(sigaction(SIGXFSZ, &ignore, &oldAction), 0);
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &small), 0);

    std::string error;
    const bool saved = plat::SaveTextFile(Std(path), std::string(65536, 'A'), &error);

    // Both settings are process-wide and go back before the checks, which may return early. The
    // limit is raised first, so the signal's old action is not in force while the small limit
    // still applies.
    setrlimit(RLIMIT_FSIZE, &oldLimit);
    sigaction(SIGXFSZ, &oldAction, nullptr);

    QVERIFY(!saved);
    QVERIFY2(error.find(std::strerror(EFBIG)) != std::string::npos, error.c_str());
    QCOMPARE(Tree(dir.path()), before);
}

// Load hands over the file's bytes: no case change, CR LF kept.
void TestTextFile::loadKeepsBytesAsTheyAre() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("eeprom.txt");
    QVERIFY(WriteFile(path, "ab cd ef \r\n0a 1b\r\n"));
    // The old content shows that a load replaces the string rather than appending to it.
    std::string loaded = "previous";
    std::string error;
    QVERIFY2(plat::LoadTextFile(Std(path), &loaded, &error), error.c_str());
    QCOMPARE(QByteArray::fromStdString(loaded), QByteArray("ab cd ef \r\n0a 1b\r\n"));
}

void TestTextFile::loadFailures_data() {
    QTest::addColumn<QString>("name");
    // The reason is text rather than an errno value because the last two rows expect messages that
    // do not come from strerror.
    QTest::addColumn<QString>("reason");
    QTest::newRow("missing file") << "missing.txt" << QString::fromLatin1(std::strerror(ENOENT));
    QTest::newRow("folder") << "folder" << QString::fromLatin1(std::strerror(EISDIR));
    // A FIFO would block a plain open until someone writes to it.
    QTest::newRow("FIFO") << "fifo"
                          << "Not a regular file";
    QTest::newRow("over the size limit") << "large.txt"
                                         << "Larger than";
}

void TestTextFile::loadFailures() {
    QFETCH(QString, name);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(QDir(dir.path()).mkpath("folder"));
    QCOMPARE(mkfifo(Std(dir.filePath("fifo")).c_str(), 0600), 0);
    // One byte over the limit must be refused, while loadSizeLimit accepts exactly
    // kMaxTextFileSize. Together they fix the limit as inclusive.
    QVERIFY(WriteFile(dir.filePath("large.txt"), QByteArray(plat::kMaxTextFileSize + 1, '0')));

    std::string loaded = "previous";
    std::string error;
    QVERIFY(!plat::LoadTextFile(Std(dir.filePath(name)), &loaded, &error));
    // A failed load leaves the caller's string as it was, so text loaded earlier is not lost.
    QCOMPARE(loaded, std::string("previous"));
    QVERIFY2(error.find(Std(reason)) != std::string::npos, error.c_str());
    QVERIFY2(error.find(Std(dir.filePath(name))) != std::string::npos, error.c_str());
}

void TestTextFile::loadSizeLimit() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("eeprom.txt");
    const QByteArray bytes(plat::kMaxTextFileSize, '7');
    QVERIFY(WriteFile(path, bytes));
    std::string loaded;
    std::string error;
    QVERIFY2(plat::LoadTextFile(Std(path), &loaded, &error), error.c_str());
    QCOMPARE(QByteArray::fromStdString(loaded), bytes);
}

TEST_APPLESS_MAIN(TestTextFile)
#include "tst_textfile.moc"
