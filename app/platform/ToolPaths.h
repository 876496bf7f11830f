#pragma once

#include <QString>
#include <QStringList>

// Where the external archive and delta tools are found. A copy in bin/ under the program folder
// wins, so an install with its own MORVANE_HOME can ship its own; otherwise the system's tool is
// looked up on PATH.
// Every lookup gives an absolute path, or an empty string and, through reason, why nothing was
// found. Nothing is cached: a tool installed while the program runs is found by the next call.

// 7-Zip: bin/7za, else 7za, 7z or 7zz on PATH (Debian's p7zip-full or 7zip packages).
QString sevenZipPath(QString *reason = nullptr);

// xdelta3: bin/xdelta3, else xdelta3 on PATH.
QString xdelta3Path(QString *reason = nullptr);

// The lookup behind both, with every input given so that tests can point it at temporary folders:
// programFolder/bin/bundledName when it is an executable file, else an executable file named
// after one of names (earlier names first) in the folders of searchPath (a PATH-style list
// separated by ':', searched in order).
// Relative entries of searchPath, including the empty one that means the working directory, are
// skipped: a tool is never picked up from wherever the program happens to run.
QString locateTool(const QString &toolTitle, const QString &programFolder, const QString &bundledName,
                   const QStringList &names, const QString &searchPath, QString *reason = nullptr);

// The first executable file named after one of names (earlier names first) in the absolute
// folders of searchPath, a PATH-style list separated by ':'; empty when there is none. Relative
// entries, including the empty one that means the working directory, are skipped.
QString findOnSearchPath(const QStringList &names, const QString &searchPath);

// The process's PATH.
QString systemSearchPath();

// The folder whose bin/ may hold bundled tools.
QString toolProgramFolder();
