#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include "TestFiles.h"


// The folder of the real archives, or an empty string when the fixtures are not installed.
inline QString pboFixtureFolder()
{
    const QString root = qEnvironmentVariable("MORVANE_FIXTURES");
    const QString folder = root + QStringLiteral("/pbo");
    return !root.isEmpty() && QFileInfo::exists(folder + QStringLiteral("/ace_fcs.pbo"))
        ? folder
        : QString();
}
