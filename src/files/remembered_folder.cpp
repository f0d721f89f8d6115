#include "remembered_folder.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

namespace {

// The parameter dialogs' key from before pictures shared it, so that the
// folder an operator has been using is where both open.
const QString folder_key = QStringLiteral("parameter files/folder");

} // namespace

QString remembered_folder()
{
    const QString folder = QSettings(QStringLiteral("kestrune"), QStringLiteral("kestrune")).value(folder_key).toString();
    if (!folder.isEmpty() && QFileInfo(folder).isDir())
        return folder;
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    return !documents.isEmpty() && QFileInfo(documents).isDir() ? documents : QDir::homePath();
}

void remember_folder_of(const QString &file)
{
    QSettings(QStringLiteral("kestrune"), QStringLiteral("kestrune")).setValue(folder_key, QFileInfo(file).absolutePath());
}
