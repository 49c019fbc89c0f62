#include "operatorsfile.h"

#include <QDate>
#include <QDir>
#include <QFileInfo>

#include "stationfile.h"
#include "textfile.h"

QString OperatorsFilePath(const QString &stationPath, const StationSettings &settings) {
    if (settings.operatorsFile.isEmpty()) return {};
    if (QDir::isAbsolutePath(settings.operatorsFile))
        return QDir::cleanPath(settings.operatorsFile);
    return QDir::cleanPath(QFileInfo(stationPath).absoluteDir().filePath(settings.operatorsFile));
}

bool LoadOperators(const QString &path, std::vector<core::Operator> *operators, QString *error) {
    std::string text, why;
    if (!plat::LoadTextFile(path.toStdString(), &text, &why)) {
        *error = QString("operators file %1: %2").arg(path, QString::fromStdString(why));
        return false;
    }
    if (!core::ParseOperators(text, operators, &why)) {
        *error = QString("%1: %2").arg(path, QString::fromStdString(why));
        return false;
    }
    return true;
}

std::optional<core::Operator> SignInOperator(const QString &stationPath,
                                             const StationSettings &settings, const std::string &id,
                                             QString *error) {
    if (!core::ValidOperatorId(id)) {
        *error = QString("an operator id is 1 to 32 letters, digits, '.', '_' and '-', got '%1'")
                     .arg(QString::fromStdString(id));
        return std::nullopt;
    }
    const QString path = OperatorsFilePath(stationPath, settings);
    if (path.isEmpty()) return core::Operator{id, id, {}};
    std::vector<core::Operator> list;
    if (!LoadOperators(path, &list, error)) return std::nullopt;
    std::string why;
    const std::optional<core::Operator> op = core::CheckOperator(
        list, id, QDate::currentDate().toString(Qt::ISODate).toStdString(), &why);
    if (!op) *error = QString::fromStdString(why);
    return op;
}
