#pragma once

#include <QString>

// Whether a folder takes writes, told by trying one: permission bits say little for root and
// nothing for a full or read-only file system, and the writers that failed (a settings object,
// QLockFile) tell only that they did, not why.
namespace WriteProbe {

// Creates a new hidden file in the folder, writes bytes zeros into it, with toDisk has them put on
// the disk, and removes the file again. Empty when every step went through, else the system's
// reason for the first that failed ("No space left on device").
QString failure(const QString &folder, qint64 bytes, bool toDisk);

} // namespace WriteProbe
