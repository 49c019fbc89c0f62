#include "cfxfolder.h"

#include <QDir>
#include <QSaveFile>

namespace results {

QString CfxFileName(const QueuedMessage &m) {
    QString name = m.message.messageName;
    for (QChar &c : name)
        if (!c.isLetterOrNumber() && c != '.') c = '_';
    QString id = m.message.uniqueId;
    for (QChar &c : id)
        if (!(c.isLetterOrNumber() && c.unicode() < 128) && c != '-') c = '_';
    return QString("%1-%2-%3.json").arg(m.seq, 12, 10, QChar('0')).arg(name, id);
}

bool WriteCfxFile(const QString &folder, const QueuedMessage &m, QString *why) {
    if (!QDir().mkpath(folder)) {
        *why = QString("cannot make the folder %1").arg(folder);
        return false;
    }
    const QString path = QDir(folder).filePath(CfxFileName(m));
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(m.message.json) != m.message.json.size() ||
        !file.commit()) {
        *why = QString("cannot write %1: %2").arg(path, file.errorString());
        file.cancelWriting();
        return false;
    }
    return true;
}

}  // namespace results
