#include <cstdio>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QTextStream>

#include "DemoCommunity.h"
#include "foundation/SignalQuitter.h"

// morvane_demo_community --folder DIR [--home HOME] [--url-file FILE]
// Publishes the demo community from DIR on 127.0.0.1 until SIGINT or SIGTERM. Everything it
// serves is on loopback; run it in a loopback-only network namespace together with the program.
int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("morvane_demo_community"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Publishes a small demo community on 127.0.0.1: a repository document with two repositories "
        "and three mods, their torrents, a delta patch, a tracker and a seeder."));
    parser.addHelpOption();
    const QCommandLineOption folderOption(QStringLiteral("folder"),
                                          QStringLiteral("Empty or missing folder the community is written to."),
                                          QStringLiteral("directory"));
    const QCommandLineOption homeOption(QStringLiteral("home"),
                                        QStringLiteral("Also write a fresh program folder (MORVANE_HOME) there "
                                                       "whose document and download folder lead to the community."),
                                        QStringLiteral("directory"));
    const QCommandLineOption urlFileOption(QStringLiteral("url-file"),
                                           QStringLiteral("Write the document's URL to this file once everything "
                                                          "is served."),
                                           QStringLiteral("file"));
    parser.addOptions({folderOption, homeOption, urlFileOption});
    parser.process(application);
    if (!parser.isSet(folderOption)) {
        std::fputs("--folder is required\n", stderr);
        return 1;
    }

    const QString folder = QDir::cleanPath(QFileInfo(parser.value(folderOption)).absoluteFilePath());
    // The patch generator goes through the program's settings store: a program folder of its own,
    // hidden in the community's folder, keeps that store away from the user's. It is first written
    // after the community has found its folder empty.
    qputenv("MORVANE_HOME", (folder + QStringLiteral("/.program-folder")).toUtf8());

    SignalQuitter quitter;
    if (!quitter.isValid()) {
        std::fputs("cannot set up the signal handling\n", stderr);
        return 1;
    }

    DemoCommunity community(folder);
    QString error;
    if (!community.start(&error)) {
        std::fprintf(stderr, "demo community: %s\n", qPrintable(error));
        return 1;
    }
    if (parser.isSet(homeOption) && !community.writeHome(parser.value(homeOption), &error)) {
        std::fprintf(stderr, "demo community: %s\n", qPrintable(error));
        return 1;
    }
    if (parser.isSet(urlFileOption)) {
        // Whole or not at all: a script waits for the file and reads it at once.
        QSaveFile urlFile(parser.value(urlFileOption));
        if (!urlFile.open(QIODevice::WriteOnly) || urlFile.write((community.documentUrl() + "\n").toUtf8()) < 0
            || !urlFile.commit()) {
            std::fprintf(stderr, "demo community: cannot write %s\n", qPrintable(parser.value(urlFileOption)));
            return 1;
        }
    }

    QTextStream out(stdout);
    out << community.documentUrl() << Qt::endl;
    for (const DemoCommunity::Mod &mod : community.mods())
        out << "  seeding " << mod.name << (mod.optional ? " (optional)" : "") << ", " << mod.size << " bytes" << Qt::endl;
    out << "  seeding the delta patch " << community.patchUrl() << Qt::endl;
    out << "Stop with Ctrl+C or SIGTERM." << Qt::endl;
    return application.exec();
}
