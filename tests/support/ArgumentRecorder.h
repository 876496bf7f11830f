#pragma once

#include <QFile>
#include <QString>
#include <QStringList>

#include "TestFiles.h"

// A stand-in program (steam, wine, a launcher) that writes its arguments, each ended by a NUL
// byte, to a record file, which appears whole once the program has run.
namespace ArgumentRecorder {

inline bool writeStub(const QString &path, const QString &record)
{
    const QByteArray file = QFile::encodeName(record);
    const QByteArray script = "#!/bin/sh\nprintf '%s\\0' \"$@\" > '" + file + ".part'\n/bin/mv '" + file
        + ".part' '" + file + "'\n";
    return writeTestFile(path, script)
        && QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

// The arguments of the stub's latest run; empty when it has not run.
inline QStringList recorded(const QString &record)
{
    QByteArray bytes = readTestFile(record);
    if (bytes.isEmpty())
        return {};
    if (bytes.endsWith('\0'))
        bytes.chop(1);
    QStringList arguments;
    for (const QByteArray &part : bytes.split('\0'))
        arguments << QString::fromUtf8(part);
    return arguments;
}

// A path as the game sees it under Proton.
inline QString proton(const QString &path)
{
    return "Z:" + QString(path).replace('/', '\\');
}

} // namespace ArgumentRecorder
