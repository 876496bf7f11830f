#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

// Writes files of a temporary mod folder for the tests.
inline bool writeTestFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

inline QByteArray readTestFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The folder of the real archives, or an empty string when the fixtures are not installed.
inline QString pboFixtureFolder()
{
    const QString root = qEnvironmentVariable("MORVANE_FIXTURES");
    const QString folder = root + QStringLiteral("/pbo");
    return !root.isEmpty() && QFileInfo::exists(folder + QStringLiteral("/ace_fcs.pbo"))
        ? folder
        : QString();
}
