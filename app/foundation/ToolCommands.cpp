#include "foundation/ToolCommands.h"

#include <QFileInfo>

namespace {
// The compression settings shared by the log archive and the delta patch archives.
QStringList sevenZipAddSwitches()
{
    return {QStringLiteral("-y"),          QStringLiteral("-spd"),     QStringLiteral("-t7z"),
            QStringLiteral("-m0=lzma2"),   QStringLiteral("-mx=9"),    QStringLiteral("-mfb=64"),
            QStringLiteral("-md=32m"),     QStringLiteral("-ms=on")};
}
} // namespace

namespace ToolCommands {

QString operand(const QString &path)
{
    if (path.startsWith(QLatin1Char('-')) || path.startsWith(QLatin1Char('@')))
        return QStringLiteral("./") + path;
    return path;
}

QStringList compressLogArguments(const QString &source, const QString &archive)
{
    QStringList arguments{QStringLiteral("a")};
    arguments << sevenZipAddSwitches() << QStringLiteral("-sdel") << operand(archive) << operand(source);
    return arguments;
}

QStringList extractArguments(const QString &archive, const QString &destination)
{
    return {QStringLiteral("x"), operand(archive), QStringLiteral("-o") + destination, QStringLiteral("-y"),
            QStringLiteral("-spd")};
}

QStringList patchExtractArguments(const QString &archive)
{
    return {QStringLiteral("-y"), QStringLiteral("-spd"), QStringLiteral("x"), operand(archive),
            QStringLiteral("-o") + QFileInfo(archive).path()};
}

QStringList patchCompressArguments(const QString &archive, const QString &folder)
{
    QStringList arguments{QStringLiteral("a")};
    arguments << sevenZipAddSwitches() << operand(archive) << operand(folder);
    return arguments;
}

QStringList xdeltaDecodeArguments(const QString &source, const QString &vcdiff, const QString &output)
{
    return {QStringLiteral("-d"), QStringLiteral("-D"), QStringLiteral("-R"), QStringLiteral("-s"),
            operand(source),      operand(vcdiff),      operand(output)};
}

QStringList xdeltaPlainDecodeArguments(const QString &source, const QString &vcdiff, const QString &output)
{
    return {QStringLiteral("-d"), QStringLiteral("-s"), operand(source), operand(vcdiff), operand(output)};
}

QStringList xdeltaEncodeArguments(const QString &oldFile, const QString &newFile, const QString &output)
{
    return {QStringLiteral("-e"), QStringLiteral("-D"),  QStringLiteral("-S"), QStringLiteral("none"),
            QStringLiteral("-s"), operand(oldFile), operand(newFile), operand(output)};
}

} // namespace ToolCommands
