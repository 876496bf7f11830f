// Temporary stub so the mod links before the post-sync installer lands; dropped at merge.
#include "model/Installer.h"

void Installer::installModExtras(const QString &)
{
}
