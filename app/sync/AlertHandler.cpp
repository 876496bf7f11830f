/*
 * Turns libtorrent alerts into log lines and, for finished or failed storage moves and session
 * statistics, into Qt signals. handleAlerts passes a batch in order to handleAlert, which chooses
 * by alert type and catches what a single alert throws. Names, messages and addresses that come
 * from outside go through escapeControls before they are logged, and tracker and web seed
 * addresses first lose their query in withoutQuery. Pointers from libtorrent's pop_alerts last
 * only until the next such call, and none is kept here.
 */
#include "sync/AlertHandler.h"

#include <chrono>
#include <cstdio>
#include <exception>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/operations.hpp>
#include <libtorrent/session_stats.hpp>
#include <libtorrent/torrent_status.hpp>

#include "foundation/LogStatement.h"

namespace {

// The none case leaves the switch and shares the last return with values outside the enumeration;
// having no default lets the compiler warn about an enumerator that is not handled.
const char *eventName(lt::event_t event)
{
    switch (event) {
    case lt::event_t::completed: return "completed";
    case lt::event_t::started: return "started";
    case lt::event_t::stopped: return "stopped";
    case lt::event_t::paused: return "paused";
    case lt::event_t::none: break;
    }
    return "none";
}

// "<torrent> (<tracker>)" as libtorrent words its tracker messages, built from the alert's fields
// because its own message() carries the full address, pass key and all.
std::string trackerText(const lt::tracker_alert *alert)
{
    return std::string(alert->torrent_name()) + " ("
           + AlertHandler::withoutQuery(alert->tracker_url()) + ")";
}

// Adds the count of failures in a row and the error, then the tracker's own reason if it gave one:
// a third timeout reads like "name (address) (3) timed out".
std::string trackerErrorText(const lt::tracker_error_alert *alert)
{
    std::string text = trackerText(alert) + " (" + std::to_string(alert->times_in_row) + ") "
                       + alert->error.message();
    const std::string reason = alert->failure_reason();
    if (!reason.empty())
        text += ": " + reason;
    return text;
}

std::string urlSeedText(const lt::url_seed_alert *alert)
{
    std::string text = std::string(alert->torrent_name()) + " ("
                       + AlertHandler::withoutQuery(alert->server_url()) + ") "
                       + alert->error.message();
    const std::string serverMessage = alert->error_message();
    if (!serverMessage.empty())
        text += " " + serverMessage;
    return text;
}

// Escaped here because this text leaves through storageMoveFailed, not through a log line that
// would escape it. The path is added only when libtorrent names the file that failed.
QString moveFailureText(const lt::storage_moved_failed_alert *alert)
{
    std::string text = alert->error.message();
    const std::string path = alert->file_path();
    if (!path.empty())
        text += ": " + path;
    return QString::fromStdString(AlertHandler::escapeControls(text));
}

} // namespace

// The counters are looked up by name once, as their positions stay fixed while the program runs.
// An unknown name gives -1, which handleSessionStats checks before indexing.
AlertHandler::AlertHandler(QObject *parent)
    : QObject(parent)
    , m_receivedMetricIndex(lt::find_metric_idx("net.recv_payload_bytes"))
    , m_sentMetricIndex(lt::find_metric_idx("net.sent_payload_bytes"))
{
}

void AlertHandler::handleAlerts(const std::vector<lt::alert *> &alerts)
{
    for (const lt::alert *alert : alerts)
        handleAlert(alert);
}

void AlertHandler::handleAlert(const lt::alert *alert)
{
    if (!alert)
        return;
    // A removed torrent's handle throws on every call; one bad alert must not cost the rest of
    // the batch.
    try {
        // type() identifies the concrete class, so each static_cast below must name the same class
        // as its case label; nothing else checks the match.
        switch (alert->type()) {
        case lt::tracker_error_alert::alert_type:
            LOG_WARNING << "Tracker error: "
                        << escapeControls(trackerErrorText(static_cast<const lt::tracker_error_alert *>(alert)));
            break;
        case lt::tracker_reply_alert::alert_type: {
            const auto *reply = static_cast<const lt::tracker_reply_alert *>(alert);
            LOG_INFO << "Tracker reply: "
                     << escapeControls(trackerText(reply) + " received peers: "
                                       + std::to_string(reply->num_peers));
            break;
        }
        case lt::tracker_announce_alert::alert_type: {
            const auto *announce = static_cast<const lt::tracker_announce_alert *>(alert);
            LOG_INFO << "Tracker announce: "
                     << escapeControls(trackerText(announce) + " sending announce ("
                                       + eventName(announce->event) + ")");
            break;
        }
        case lt::peer_ban_alert::alert_type:
            LOG_WARNING << "Received peer ban alert for " << escapeControls(torrentName(alert)) << ": "
                        << alert->what();
            break;
        case lt::peer_connect_alert::alert_type:
            LOG_INFO << "Peer connect alert received for torrent: " << escapeControls(torrentName(alert));
            break;
        case lt::torrent_finished_alert::alert_type:
            LOG_INFO << "Torrent " << escapeControls(torrentName(alert)) << " has finished.";
            break;
        case lt::storage_moved_alert::alert_type:
            handleStorageMovedAlert(static_cast<const lt::storage_moved_alert *>(alert));
            break;
        case lt::storage_moved_failed_alert::alert_type:
            handleStorageMoveFailedAlert(static_cast<const lt::storage_moved_failed_alert *>(alert));
            break;
        case lt::torrent_checked_alert::alert_type:
            LOG_INFO << "Torrent " << escapeControls(torrentName(alert)) << " checked";
            break;
        case lt::url_seed_alert::alert_type:
            LOG_INFO << "URL seed alert: "
                     << escapeControls(urlSeedText(static_cast<const lt::url_seed_alert *>(alert)));
            break;
        case lt::metadata_failed_alert::alert_type:
            LOG_INFO << "Metadata failed for torrent: " << escapeControls(torrentName(alert));
            break;
        case lt::metadata_received_alert::alert_type:
            LOG_INFO << "Metadata received for torrent: " << escapeControls(torrentName(alert));
            break;
        case lt::listen_failed_alert::alert_type:
            // what() is the fixed name of the alert type, not text from the network, so it is
            // logged without escaping, unlike message().
            LOG_WARNING << "Received listen failed alert: " << alert->what();
            break;
        case lt::listen_succeeded_alert::alert_type:
            LOG_INFO << "Received listen succeeded alert: " << alert->what();
            break;
        case lt::portmap_error_alert::alert_type:
            // Carries the router's answer.
            LOG_INFO << "Port map error alert received: " << escapeControls(alert->message());
            break;
        case lt::portmap_alert::alert_type:
            handlePortmapAlert(static_cast<const lt::portmap_alert *>(alert));
            break;
        case lt::fastresume_rejected_alert::alert_type:
            LOG_WARNING << "Fast resume rejected for torrent: " << escapeControls(torrentName(alert));
            break;
        case lt::incoming_connection_alert::alert_type:
            LOG_INFO << "Incoming connection: " << escapeControls(alert->message());
            break;
        case lt::session_stats_alert::alert_type:
            handleSessionStats(static_cast<const lt::session_stats_alert *>(alert));
            break;
        default:
            break;
        }
    } catch (const lt::system_error &e) {
        LOG_WARNING << "Caught exception in: " << escapeControls(e.what());
    } catch (const std::exception &e) {
        LOG_WARNING << "Caught exception in: " << escapeControls(e.what());
    }
}

std::string AlertHandler::torrentName(const lt::alert *alert)
{
    // alert_cast matches concrete alert types only, never the torrent_alert base.
    const auto *torrentAlert = dynamic_cast<const lt::torrent_alert *>(alert);
    if (!torrentAlert)
        return {};
    // query_name limits the query to the name; by default status() gathers every field. The call
    // waits for the session's thread and throws if the torrent is gone, so callers need a try
    // block like the one in handleAlert.
    return torrentAlert->handle.status(lt::torrent_handle::query_name).name;
}

// Makes control characters visible, so that a name or message cannot break a log line in two or
// send codes to a terminal. Other bytes are copied unchanged, which keeps UTF-8 letters whole.
// Backslashes are not doubled: the result is for reading, not for converting back.
std::string AlertHandler::escapeControls(const std::string &text)
{
    std::string escaped;
    escaped.reserve(text.size());
    char buffer[8];
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Where char is signed, a byte such as 0xc3 would be negative and pass the test for values
        // below 0x20, so UTF-8 letters would be escaped.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            escaped += "\\n";
        } else if (c == '\r') {
            escaped += "\\r";
        } else if (c == '\t') {
            escaped += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            // The escape character 0x1b, for example, becomes the four characters \x1b.
            std::snprintf(buffer, sizeof buffer, "\\x%02x", c);
            escaped += buffer;
        } else if (c == 0xc2 && i + 1 < text.size()
                   && static_cast<unsigned char>(text[i + 1]) >= 0x80
                   && static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            // C1 controls in UTF-8, among them the one-character terminal escape U+009B.
            std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned char>(text[i + 1]));
            escaped += buffer;
            ++i;
        } else {
            escaped += static_cast<char>(c);
        }
    }
    return escaped;
}

std::string AlertHandler::withoutQuery(const std::string &url)
{
    // Cuts at whichever mark comes first. With neither present, find_first_of returns npos and
    // substr keeps the whole address.
    return url.substr(0, url.find_first_of("?#"));
}

void AlertHandler::handleStorageMovedAlert(const lt::storage_moved_alert *alert)
{
    LOG_INFO << "Received storage moved alert: " << alert->what();
    // A torrent_handle refers to its torrent weakly, so a receiver may find the torrent already
    // removed and must expect its calls to throw.
    emit storageMoved(alert->handle);
}

void AlertHandler::handleStorageMoveFailedAlert(const lt::storage_moved_failed_alert *alert)
{
    LOG_INFO << "Received storage move failed alert: " << alert->what();
    emit storageMoveFailed(alert->handle, moveFailureText(alert));
}

void AlertHandler::handlePortmapAlert(const lt::portmap_alert *alert)
{
    LOG_INFO << "Port map alert received. Port: " << alert->external_port;
}

// libtorrent posts this alert only in answer to post_session_stats, so the rates are renewed only
// as often as that is called. The counters are running totals, which m_meter gets together with
// the time.
void AlertHandler::handleSessionStats(const lt::session_stats_alert *alert)
{
    const lt::span<const std::int64_t> counters = alert->counters();
    // Indexing a span does not check its bounds, so a missing counter ends the update here and no
    // signal is sent.
    if (m_receivedMetricIndex < 0 || m_sentMetricIndex < 0 || m_receivedMetricIndex >= counters.size()
        || m_sentMetricIndex >= counters.size())
        return;
    // The time the alert was made, not the time it is handled, so a delay in the queue does not
    // distort the interval between two samples. It serves for differences only, not as a calendar
    // date.
    const std::int64_t timeNs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(alert->timestamp().time_since_epoch()).count();
    // Mind the order: update takes received before sent, while the signal gives upload before
    // download.
    if (m_meter.update(counters[m_receivedMetricIndex], counters[m_sentMetricIndex], timeNs))
        emit uploadAndDownloadChanged(m_meter.uploadRate(), m_meter.downloadRate());
}
