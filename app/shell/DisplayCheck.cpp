/*
 * Compares Qt's platform name with the two that show nothing.
 */
#include "shell/DisplayCheck.h"

#include <QGuiApplication>

bool hasDisplay()
{
    const QString platform = QGuiApplication::platformName();
    return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}
