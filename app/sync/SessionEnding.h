#pragma once

#include <libtorrent/fwd.hpp>

#include <QDeadlineTimer>

// The end of libtorrent sessions, process-wide. A session hands its threads to a proxy when it
// is aborted, and the proxy's destructor waits for them: for the stopped announces of every
// torrent, for a storage move, for a slow disk. That wait runs on a thread of its own, so a
// slow end cannot hold the shutdown past its deadline.
//
// Such a thread may still be running when main returns. The static destructors that follow
// would tear down Boost.Log's core (which the thread logs to when it is done) and libtorrent's
// own statics under it, and the process would die in them. So the thread logs only while the
// process has not begun to end, and the end of the process asks settleForExit whether it may
// run the static destructors at all.
namespace SessionEnding {

// Deletes the session and waits for its end until the deadline. True when it ended in time
// ("Session deleted" is logged); otherwise its end goes on, and "Session deleted" is logged
// when it is done, unless the process is ending by then.
bool end(lt::session *session, const QDeadlineTimer &deadline);

// A session that is never deleted, because deleting it would hang: its threads run until the
// process ends.
void keepAlive(lt::session *session);

// At the end of the process, once the worker thread is done: no session thread logs from now
// on, the threads of sessions that have ended are joined, and the answer says whether none
// is left running. When some is, the process must leave without static destructors (_exit),
// after flushing its log.
bool settleForExit();

} // namespace SessionEnding
