#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

// Small helpers the delta patching tests share: writing files into temporary mod folders.
namespace DeltaFixtures {

inline bool writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return file.write(bytes) == bytes.size();
}

inline QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A file of the given size without writing its bytes (sparse where the file system allows).
inline bool sizedFile(const QString &path, qint64 size)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.resize(size);
}

} // namespace DeltaFixtures

#include <QDirIterator>
#include <QMap>
#include <QProcess>
#include <QRandomGenerator>
#include <QStringList>

namespace DeltaFixtures {


// Every entry below folder, hidden ones included: relative path -> content ("<dir>" for folders,
// "<link>" and its target for links). Two equal snapshots mean the folder is as it was.
inline QMap<QString, QByteArray> snapshot(const QString &folder)
{
    QMap<QString, QByteArray> entries;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    const QDir root(folder);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        const QString rel = root.relativeFilePath(info.filePath());
        if (info.isSymLink())
            entries.insert(rel, "<link>" + info.symLinkTarget().toUtf8());
        else if (info.isDir())
            entries.insert(rel, "<dir>");
        else
            entries.insert(rel, readFile(info.filePath()));
    }
    return entries;
}

inline bool copyTree(const QString &source, const QString &destination)
{
    if (!QDir().mkpath(destination))
        return false;
    QDirIterator it(source, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    const QDir root(source);
    while (it.hasNext()) {
        it.next();
        const QString target = destination + QLatin1Char('/') + root.relativeFilePath(it.filePath());
        if (it.fileInfo().isDir()) {
            if (!QDir().mkpath(target))
                return false;
        } else if (!QFile::copy(it.filePath(), target)) {
            return false;
        }
    }
    return true;
}

inline QByteArray randomBytes(qsizetype size, quint32 seed)
{
    QRandomGenerator generator(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char(generator.bounded(256));
    return bytes;
}

// Writes two versions of a mod below work ("old/<mod>" and "new/<mod>"): one archive of size
// pseudo-random bytes whose new version has changedBytes other bytes at changedAt, each with a
// signature file. Returns false when a file could not be written.
inline bool writeModVersions(const QString &work, const QString &mod, qsizetype size,
                             qsizetype changedAt, qsizetype changedBytes, quint32 changeSeed)
{
    const QByteArray pbo = randomBytes(size, qHash(mod));
    QByteArray newPbo = pbo;
    newPbo.replace(changedAt, changedBytes, randomBytes(changedBytes, changeSeed));
    const QString oldMod = work + "/old/" + mod + "/addons/x.pbo";
    const QString newMod = work + "/new/" + mod + "/addons/x.pbo";
    return writeFile(oldMod, pbo) && writeFile(oldMod + ".bisign", "old")
        && writeFile(newMod, newPbo) && writeFile(newMod + ".bisign", "new");
}

// Runs a tool for a test fixture; true when it exited with 0 within 60 s.
inline bool runTool(const QString &program, const QStringList &arguments,
                    const QString &workingDirectory = QString(), QByteArray *output = nullptr)
{
    QProcess process;
    process.setStandardInputFile(QProcess::nullDevice());
    if (!workingDirectory.isEmpty())
        process.setWorkingDirectory(workingDirectory);
    process.start(program, arguments);
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished(5000);
        return false;
    }
    if (output)
        *output = process.readAllStandardOutput();
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

inline QByteArray gzipped(const QByteArray &bytes, const QString &scratch)
{
    writeFile(scratch, bytes);
    QByteArray output;
    if (!runTool(QStringLiteral("gzip"), {QStringLiteral("-c"), QStringLiteral("-n"), scratch},
                 QString(), &output))
        return {};
    QFile::remove(scratch);
    return output;
}

} // namespace DeltaFixtures
