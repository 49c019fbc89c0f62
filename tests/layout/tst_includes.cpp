// The source's layers, read from the `#include "..."` lines of src/: each
// folder includes only itself and the folders below it, the real backend's
// headers stay inside the platform, and no file pair (a .h with its .cpp)
// reaches itself again through the includes.
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QTest>
#include <functional>
#include <map>
#include <set>

#include "testmain.h"

namespace {

// Bottom to top: a folder may include the ones before it.
const QStringList kLayers = {"core",    "platform", "station",    "certificate", "results",
                             "run",     "engine",   "supervisor", "app"};

struct Source {
    QString layer;          // "app"
    QString folder;         // "platform/real"
    QStringList includes;   // the quoted names
};

// Every source file under src/, by its path below src/.
std::map<QString, Source> ReadSources() {
    std::map<QString, Source> files;
    const QString root = QStringLiteral(CABLETEST_SOURCE_DIR "/src/");
    static const QRegularExpression include("^\\s*#\\s*include\\s+\"([^\"]+)\"",
                                            QRegularExpression::MultilineOption);
    QDirIterator it(root, {"*.h", "*.cpp"}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) continue;
        Source s;
        const QString relative = path.mid(root.size());
        s.folder = relative.section('/', 0, -2);
        s.layer = relative.section('/', 0, 0);
        auto matches = include.globalMatch(QString::fromUtf8(file.readAll()));
        while (matches.hasNext()) s.includes << matches.next().captured(1);
        files[relative] = s;
    }
    return files;
}

// The header `name` as a path below src/: the one beside `folder` first,
// then the only one of that name; empty for a generated or system header.
QString Resolve(const std::map<QString, Source> &files, const QString &folder,
                const QString &name) {
    if (files.count(folder + "/" + name)) return folder + "/" + name;
    QString found;
    for (const auto &[path, source] : files)
        if (path.endsWith("/" + name)) found = path;
    return found;
}

QString Module(const QString &path) {
    return path.section('.', 0, -2);
}

}  // namespace

class TestIncludes : public QObject {
    Q_OBJECT
  private slots:
    void layersPointDown();
    void noCircle();
};

void TestIncludes::layersPointDown() {
    const auto files = ReadSources();
    QVERIFY(files.size() > 50);
    QStringList wrong;
    for (const auto &[path, source] : files) {
        const int own = kLayers.indexOf(source.layer);
        QVERIFY2(own >= 0, qPrintable("a folder outside the layers: " + path));
        for (const QString &name : source.includes) {
            const QString target = Resolve(files, source.folder, name);
            if (target.isEmpty()) continue;
            const QString layer = target.section('/', 0, 0);
            if (kLayers.indexOf(layer) > own) wrong << path + " includes " + target;
            if (target.startsWith("platform/real/") && !path.startsWith("platform/"))
                wrong << path + " includes the real backend's own " + target;
        }
    }
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join('\n')));
}

// The first circle of includes among the files `node` maps to a name (an
// empty name leaves the file out), as "a -> b -> a"; empty when none.
QString FindCircle(const std::map<QString, Source> &files,
                   const std::function<QString(const QString &path)> &node) {
    std::map<QString, std::set<QString>> edges;
    for (const auto &[path, source] : files) {
        const QString from = node(path);
        if (from.isEmpty()) continue;
        auto &out = edges[from];
        for (const QString &name : source.includes) {
            const QString target = Resolve(files, source.folder, name);
            const QString to = target.isEmpty() ? QString() : node(target);
            if (!to.isEmpty() && to != from) out.insert(to);
        }
    }
    std::map<QString, int> state;  // 0 unseen, 1 on the path, 2 done
    QStringList path;
    QString circle;
    std::function<bool(const QString &)> visit = [&](const QString &m) {
        state[m] = 1;
        path << m;
        for (const QString &next : edges[m]) {
            if (state[next] == 1) {
                circle = path.mid(path.indexOf(next)).join(" -> ") + " -> " + next;
                return true;
            }
            if (state[next] == 0 && visit(next)) return true;
        }
        path.removeLast();
        state[m] = 2;
        return false;
    };
    for (const auto &[m, out] : edges)
        if (state[m] == 0 && visit(m)) break;
    return circle;
}

void TestIncludes::noCircle() {
    const auto files = ReadSources();
    // No header reaches itself again.
    QString circle = FindCircle(files, [](const QString &path) {
        return path.endsWith(".h") ? path : QString();
    });
    QVERIFY2(circle.isEmpty(), qPrintable("headers go round: " + circle));
    // In the windows and the run, not even a header and its source file
    // together: each part there can be read, built and tested on top of the
    // ones it includes. (Below them a facade and its backends include each
    // other's headers by design.)
    circle = FindCircle(files, [](const QString &path) {
        return path.startsWith("app/") || path.startsWith("run/") ? Module(path) : QString();
    });
    QVERIFY2(circle.isEmpty(), qPrintable("includes go round: " + circle));
}

TEST_GUILESS_MAIN(TestIncludes)
#include "tst_includes.moc"
