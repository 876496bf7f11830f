#pragma once

#include <QString>

// The name of a delta patch archive, "<mod>.<index>.<hash>.7z": the mod's folder name, a decimal
// running index (0 for the mod's first patch) and the delta hash of the version the patch applies
// to. Names are parsed whole, never matched as patterns, so a mod name with ".", "(" or "+" in it
// means itself, "@ace" never selects "@ace_compat", and index 1 never selects index 10.
struct DeltaPatchName final
{
    enum class Status {
        Valid,
        NotAPatch,
        // Shaped like a patch name, but the index does not fit in an int.
        IndexTooLarge,
    };

    Status status = Status::NotAPatch;
    QString modName;
    int index = -1;
    QString hash;
    // The name as it was parsed: the file on disk. An index may be written with leading zeros
    // ("m.01.h.7z"), so fileName() would name another file.
    QString parsedName;

    bool isValid() const { return status == Status::Valid; }
    bool belongsTo(const QString &mod) const { return isValid() && modName == mod; }
    // The canonical name of these fields, for a name to write.
    QString fileName() const;

    // An archive's file name.
    static DeltaPatchName parse(const QString &fileName);
    // The archive file name a delta URL carries: the last segment of its path, percent-decoded,
    // with or without a ".torrent" suffix.
    static QString archiveNameOfUrl(const QString &url);
    static DeltaPatchName fromUrl(const QString &url);
    static QString fileName(const QString &modName, int index, const QString &hash);
};
