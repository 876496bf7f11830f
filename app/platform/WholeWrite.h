#pragma once

#include <QtGlobal>

// Writes every byte to an open descriptor, again after an interrupted or short write. 0 when all
// went through, else the system's error of the write that failed (EIO for one that took nothing),
// so the caller can name the real reason ("No space left on device").
int writeWhole(int fd, const char *data, qint64 bytes);
