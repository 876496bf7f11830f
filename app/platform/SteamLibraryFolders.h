#pragma once

#include <QList>
#include <QString>
#include <QStringList>

// The Steam libraries that one Steam installation knows, from its steamapps/libraryfolders.vdf.
class SteamLibraryFolders final
{
public:
    struct Library
    {
        QString path;
        // Application ids installed there; empty with appsKnown false in the old file format,
        // which lists bare library paths.
        QStringList appIds;
        bool appsKnown = false;
    };

    SteamLibraryFolders() = delete;

    // Libraries of the file, in file order; empty when it is missing or unreadable.
    static QList<Library> read(const QString &steamRoot);
    static QList<Library> parse(const QByteArray &text);
};
