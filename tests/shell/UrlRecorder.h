#pragma once

#include <QList>
#include <QObject>
#include <QUrl>

// Takes the URLs the desktop would open (install it with QDesktopServices::setUrlHandler).
class UrlRecorder final : public QObject
{
    Q_OBJECT

public:
    QList<QUrl> opened;

public slots:
    void open(const QUrl &url) { opened << url; }
};
