/*
 * Advances through the buffer by however much each write(2) accepts, so a short write simply
 * loops.
 */
#include "platform/WholeWrite.h"

#include <cerrno>

#include <unistd.h>

int writeWhole(int fd, const char *data, qint64 bytes)
{
    qint64 done = 0;
    while (done < bytes) {
        const ssize_t step = ::write(fd, data + done, size_t(bytes - done));
        if (step < 0 && errno == EINTR)
            continue;
        // A zero return sets no errno, hence EIO.
        if (step <= 0)
            return step < 0 ? errno : EIO;
        done += step;
    }
    return 0;
}
