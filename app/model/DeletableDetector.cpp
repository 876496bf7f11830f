#include "model/DeletableDetector.h"

#include <QDir>

#include "foundation/FileUtils.h"
#include "foundation/LogStatement.h"
#include "foundation/MorvaneLogger.h"
#include "model/IMod.h"
#include "model/IRepository.h"
#include "model/ModAdapter.h"
#include "model/Repository.h"

DeletableDetector::DeletableDetector(const QString &modDownloadPath,
                                     const QList<IRepository *> &repositories)
{
    const QStringList activeNames = collectModNames(repositories);
    for (const QFileInfo &folder : inactiveModFolders(activeNames, modDownloadPath)) {
        m_deletables.append(Deletable(folder.fileName(), FileUtils::dirSize(folder.absoluteFilePath())));
        m_paths.append(folder.absoluteFilePath());
    }
}

QStringList DeletableDetector::names() const
{
    QStringList result;
    result.reserve(m_deletables.size());
    for (const Deletable &d : m_deletables)
        result.append(d.name());
    return result;
}

std::int64_t DeletableDetector::totalSize() const
{
    std::int64_t total = 0;
    for (const Deletable &d : m_deletables)
        total += d.size();
    return total;
}

void Morvane::printDeletables(const DeletableDetector &detector)
{
    QString command = QStringLiteral("Run this command to delete inactive mods: rm -r --");
    for (const QString &path : detector.paths())
        command += QLatin1Char(' ') + shellQuoted(path);
    LOG_INFO << "Inactive mods are using: " << (detector.totalSize() / 1000000000) << " GB";
    MorvaneLogger::writePlain(LogLevel::Info, command);
}

QSet<QString> repositoryModNames(IRepository *repository)
{
    QSet<QString> names;
    for (const QSharedPointer<ModAdapter> &adapter : repository->modAdapters()) {
        if (adapter && adapter->isActive())
            names.insert(adapter->name());
    }
    return names;
}

QStringList collectModNames(const QList<IRepository *> &repositories)
{
    QStringList result;
    for (IRepository *repository : repositories) {
        if (!repository)
            continue;
        for (const QString &name : repositoryModNames(repository)) {
            if (!result.contains(name))
                result.append(name);
        }
    }
    return result;
}

QList<QFileInfo> inactiveModFolders(const QStringList &activeNames, const QString &modDownloadPath)
{
    QList<QFileInfo> result;
    if (modDownloadPath.isEmpty())
        return result;
    const QDir folder(modDownloadPath);
    const QFileInfoList entries =
        folder.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks, QDir::Unsorted);
    for (const QFileInfo &entry : entries) {
        const QString name = entry.fileName();
        if (name.startsWith(QLatin1Char('@')) && !activeNames.contains(name))
            result.append(entry);
    }
    return result;
}

QStringList removeContained(const QStringList &entries, const QStringList &containers)
{
    QStringList result = entries;
    for (const QString &entry : entries) {
        for (const QString &container : containers) {
            if (container.contains(entry)) {
                result.removeAll(entry);
                break;
            }
        }
    }
    return result;
}

QSharedPointer<Repository> findRepositoryByName(const QString &name,
                                                const QList<QSharedPointer<Repository>> &repositories)
{
    for (const QSharedPointer<Repository> &repository : repositories) {
        if (repository && repository->name() == name)
            return repository;
    }
    return {};
}

QString shellQuoted(const QString &path)
{
    bool control = false;
    for (const QChar c : path) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f) {
            control = true;
            break;
        }
    }
    if (!control) {
        QString quoted = path;
        quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
        return QLatin1Char('\'') + quoted + QLatin1Char('\'');
    }
    QString quoted = QStringLiteral("$'");
    for (const QChar c : path) {
        const ushort u = c.unicode();
        if (u == '\\' || u == '\'')
            quoted += QLatin1Char('\\') + QString(c);
        else if (u < 0x20 || u == 0x7f)
            quoted += QStringLiteral("\\x%1").arg(u, 2, 16, QLatin1Char('0'));
        else
            quoted += c;
    }
    return quoted + QLatin1Char('\'');
}
