#pragma once

#include <functional>

#include <QApplication>
#include <QMenu>
#include <QPoint>
#include <QStringList>
#include <QTimer>

#include "shell/gui/MvTreeWidget.h"

// Opens the context menu of a point and hands the open menu to `inMenu`, which must close it;
// returns the entries the menu offered, or nothing when no menu opened.
inline QStringList runContextMenu(MvTreeWidget &tree, const QPoint &point, const std::function<void(QMenu *)> &inMenu)
{
    QStringList entries;
    bool opened = false;
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        if (!menu || opened)
            return;
        opened = true;
        for (QAction *action : menu->actions())
            entries << action->text();
        inMenu(menu);
    });
    poll.start();
    emit tree.customContextMenuRequested(point);
    return opened ? entries : QStringList{QStringLiteral("<no menu>")};
}
