#pragma once

#include <QString>
#include <QStringList>

// The argument lists of every 7-Zip and xdelta3 run the program makes. The program is found by
// sevenZipPath() / xdelta3Path() (platform/ToolPaths.h) and the list is run through Console.
//
// Paths go in as single arguments, never through a shell or a split command string. Each 7-Zip
// run also passes -spd, so a '*' or '?' in a mod's file name is a plain character and not a
// wildcard that packs or unpacks other files, and a path that begins with '-' or '@' is passed
// as "./<path>", so that it is neither a switch nor a list file.
namespace ToolCommands {

// "./" before a path that a tool would read as a switch or a list file; other paths unchanged.
QString operand(const QString &path);

// Packs a rotated log file into a new 7z archive and deletes the source once packed.
QStringList compressLogArguments(const QString &source, const QString &archive);

// Unpacks the whole tree of an archive, inner folders included, into destination.
QStringList extractArguments(const QString &archive, const QString &destination);

// Unpacks a delta patch archive into the folder that holds it.
QStringList patchExtractArguments(const QString &archive);

// Packs folder, with its whole tree, as the single top entry of a new 7z archive. Without -r:
// 7-Zip's recursion switch would also pack every same-named folder anywhere below the working
// folder, while the named folder is packed whole without it.
QStringList patchCompressArguments(const QString &archive, const QString &folder);

// Rebuilds output from source and a VCDIFF delta. output must not exist yet. -D and -R keep
// xdelta3 from decompressing gzip, bzip2 or xz inputs and recompressing its output, so the bytes
// rebuilt are the bytes that were encoded.
QStringList xdeltaDecodeArguments(const QString &source, const QString &vcdiff, const QString &output);

// The same without -D and -R: what a delta made by the plain "xdelta3 -e" line needs when its
// source is a compressed file. xdelta3 then decompresses the source with gzip, bzip2 or xz and
// compresses the output again, which may give other bytes for the same content.
QStringList xdeltaPlainDecodeArguments(const QString &source, const QString &vcdiff, const QString &output);

// Writes a plain VCDIFF delta (no secondary compression) that turns oldFile into newFile. output
// must not exist yet. -D keeps xdelta3 from diffing the decompressed contents of compressed files.
QStringList xdeltaEncodeArguments(const QString &oldFile, const QString &newFile, const QString &output);

} // namespace ToolCommands
