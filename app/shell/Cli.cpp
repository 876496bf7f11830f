#include "shell/Cli.h"

#include <QCoreApplication>
#include <QStringList>

#include "foundation/Global.h"
#include "shell/CommandLine.h"
#include "shell/StandardErrorLog.h"

int cli(int argc, char *argv[])
{
    // On Linux the process keeps the standard output and standard error it was started with; there
    // is no console to attach to or open.
    StandardErrorLog log;
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationVersion(appVersion);

    QStringList arguments;
    arguments.reserve(argc);
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromUtf8(argv[i]);

    CommandLine commandLine(arguments, &log);
    return commandLine.run();
}
