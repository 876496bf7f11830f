#pragma once

#include <QList>
#include <QPair>
#include <QString>

// One value of Valve's key-value text format (libraryfolders.vdf, appmanifest files): either a
// text or a block of named children, in file order (keys may repeat).
struct VdfNode
{
    bool isBlock = false;
    QString text;
    QList<QPair<QString, VdfNode>> children;

    // The first child with the key, compared without regard to case as Steam does; null if none.
    const VdfNode *child(const QString &key) const
    {
        for (const auto &entry : children) {
            if (entry.first.compare(key, Qt::CaseInsensitive) == 0)
                return &entry.second;
        }
        return nullptr;
    }
};
