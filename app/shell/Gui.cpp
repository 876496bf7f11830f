#include "shell/Gui.h"

#include "foundation/LogStatement.h"

// The desktop start-up (instance and game checks, log file, window, model, orderly shutdown) is
// not built yet. Until it is, a start without arguments says so and ends like a run without a
// job, so no script mistakes it for a desktop session that ended normally.
int gui(int, char *[])
{
    LOG_ERROR << "The desktop program is not part of this build yet; run morvane --help for the "
                 "command line";
    return 3;
}
