#pragma once

#include <QString>

// The result of checking one archive.
struct PboCheckResult
{
    // Empty, or the text shown beside the archive in the report.
    QString message;
    bool ok = false;
    // The archive itself is shown to be bad: a signature of the mod's key decodes to a block over
    // other contents, or its header is broken. Only such an archive may be deleted and fetched
    // again; one that could not be checked (no signature, an unreadable or unusable key, a
    // damaged signature) stays where it is.
    bool invalid = false;
};
