/*
 * Gives the shared atomics their start values: null and false.
 */
#include "foundation/Global.h"

std::atomic<QThread *> workerThread{nullptr};
std::atomic<ISync *> syncInstance{nullptr};
std::atomic<bool> mirrorMode{false};
std::atomic<IModFolderMover *> treeModelInstance{nullptr};
