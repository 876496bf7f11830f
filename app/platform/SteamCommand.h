#pragma once

#include <QString>
#include <QStringList>

// How Steam is started: a program and the arguments that come before the caller's own (the
// game's -applaunch and its parameters). The Flatpak build is started through flatpak itself.
struct SteamCommand
{
    QString program;
    QStringList arguments;

    bool isValid() const { return !program.isEmpty(); }
};
