// The drive redirection of one service registration: one drive session at a time, begun when a
// stream session offers "drive-v1" and ended when it stops. It owns the drive relay link and the
// mounters for its whole life and, per session, the request table, the WebDAV server and the
// share mapping thread; the session's shared state (shares, the pending open, handshake and
// notice flags, the failure reason) lives under one state lock.
//
// Lock order: the lifecycle lock, then the state lock, then the server's share table lock. The
// request table's lock is taken without the state lock. Nobody holds the state lock while
// calling the link, a mounter, the request table or the server's start and stop.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "drive/drive_events.h"
#include "drive/drive_link.h"
#include "drive/drive_mounters.h"
#include "drive/drive_request_table.h"
#include "foundation/text/json.h"

namespace host::drive {

enum class DriveShareState : std::uint32_t { Announced, Pending, Mapped, Failed };

struct DriveShare {
    std::string id;
    std::string name;
    std::string token;
    std::string letter;
    std::string error;
    bool readOnly = false;
    bool viaFs = false;
    bool appliedReadOnly = false;
    DriveShareState state = DriveShareState::Announced;
};

struct PendingOpen {
    std::uint32_t id = 0;
    std::string shareId;
    std::string token;
    bool taken = false;
};

// What a session start offers: the relay URL and whether the client wants the file-system path.
struct DriveOffer {
    std::string url;
    bool fs = false;
};
// "driveProtocol" "drive-v1" with a non-empty "driveUrl"; "driveFs" false unless a true boolean.
std::optional<DriveOffer> readDriveOffer(const Json& sessionStart);

// The Windows sessions where a stop could not take every WebDAV drive away, kept across service
// restarts. Without both operations the list lives in memory only.
struct DriveLeftoverStore {
    std::function<std::vector<std::uint32_t>()> load;  // never throws
    std::function<void(const std::vector<std::uint32_t>&)> save;  // never throws
};
// A small protected file in the host data directory's private folder.
DriveLeftoverStore nativeDriveLeftoverStore();
inline constexpr std::size_t kDriveLeftoverSessionsMax = 64;

// The collaborators a redirection makes per session and the clock, events and tokens it uses.
struct RedirectionEnvironment {
    DavServerFactory server;
    WaitClock clock;
    DriveEventSink events;
    std::function<std::string()> newToken;
    DriveLeftoverStore leftovers;
};
RedirectionEnvironment nativeRedirectionEnvironment();

class Redirection {
public:
    // Takes the three objects (no fs mounter: every share goes through the WebClient mounter).
    // No session starts; drives that stops of earlier runs left behind are swept on a thread of
    // their own, which the first start waits for.
    Redirection(std::unique_ptr<Link> link, std::unique_ptr<Mounter> mounter, std::int64_t requestTimeoutMs,
                std::unique_ptr<fs::FsMounter> fsMounter,
                RedirectionEnvironment environment = nativeRedirectionEnvironment());
    ~Redirection();
    Redirection(const Redirection&) = delete;
    Redirection& operator=(const Redirection&) = delete;

    // Stops any running session, then begins one. Throws "drive_server_failed" (nothing runs);
    // a relay URL that is not the broker's ends the new session at once without throwing.
    void start(const Credentials& credentials, const std::string& sessionId, const std::string& relayUrl,
               std::uint32_t windowsSession, bool fsWanted);
    // Ends the session and waits until its drives are taken away and its threads are joined:
    // the share mapping thread may be inside a mounter call, so this can take as long as the
    // mounters' own helper bounds (tens of seconds).
    void stop();
    // Ends the session without waiting for anything (a later stop or start joins): for callers
    // that hold locks others need. Does nothing while a start or stop runs on another thread.
    void beginStop();
    // At the start of a stream session without drives: sweeps what earlier stops left (see
    // leftoverSessions) on a thread of its own, unless a drive session, its start or stop, or a
    // sweep is under way (each sweeps them, or will). Never waits.
    void sweepLeftoversSoon();
    // Marks the session ended with its reason, once per session; the link's closed handler.
    void endSession();
    // The fs mounter's helper died.
    void onHelperFailed();
    // Sends a notice code at most once per session, when the client asked for notices.
    void notice(const std::string& code, std::uint32_t stage);

    // The drive channel's handlers (the link's reader thread).
    void onChannelText(const std::string& text);
    void onChannelBinary(const std::vector<std::uint8_t>& bytes);

    // Observers for tests and reports.
    std::map<std::string, DriveShare> shares();
    // The Windows sessions where drives of a stopped session may still be mapped.
    std::vector<std::uint32_t> leftoverSessions();
    bool ended();
    bool running();
    std::string failureReason();
    // Messages of this session dropped on their own (unreadable, of no known type, naming no
    // pending request, or out of turn) after the client's ready message was accepted.
    std::uint64_t refusedMessages();
    // The current session's request table, null between sessions; valid until the next stop.
    Backend* backend();

private:
    void failSession(const std::string& reason);
    // One message refused: before the ready message is accepted the session ends with
    // "drive_invalid_message"; after it the message is dropped and counted.
    void refuseMessage();
    void onReady(const Json& message);
    void onShares(const Json& message);
    void onOpen(const Json& message);
    void mapShares();
    // Unmaps through the WebClient mounter; a drive left behind marks its session for a sweep.
    std::vector<std::string> unmapWebDrives(std::uint32_t session, const std::vector<std::string>& tokens);
    void noteLeftovers(std::uint32_t session);
    // Sweeps a session through the WebClient mounter; a clean sweep takes it off the list.
    void sweepSession(std::uint32_t session);
    // Sweeps every listed session.
    void sweepLeftovers();
    // Sweeps the listed sessions on the sweeper thread; a thread that cannot start leaves them
    // for the next session.
    void startSweeper();
    void joinSweeper();
    void serveOpen();
    std::string mountedTextLocked() const;
    DriveShare* shareByTokenLocked(const std::string& token);
    void event(std::uint32_t stage, bool ok, std::int64_t expected, std::int64_t missing, const std::string& reason,
               std::uint32_t cause);

    std::optional<PendingOpen> pendingOpen_;
    std::uint32_t lastOpenId_ = 0;
    bool openSupported_ = false;
    std::unique_ptr<Link> link_;
    std::unique_ptr<Mounter> mounter_;
    const std::int64_t timeoutMs_;
    std::unique_ptr<fs::FsMounter> fs_;
    bool useFs_ = false;
    std::recursive_mutex lifecycle_;
    std::mutex state_;
    std::condition_variable stateSignal_;
    std::thread mapping_;
    bool running_ = false;
    std::unique_ptr<Requests> requests_;
    std::unique_ptr<DavServer> server_;
    std::string sessionId_;
    std::uint32_t windowsSession_ = 0;
    std::uint16_t port_ = 0;
    std::map<std::string, DriveShare> shares_;
    std::vector<std::string> removedTokens_;
    bool ready_ = false;
    bool ended_ = false;
    bool stopping_ = false;
    bool webClientPrepared_ = false;
    bool pendingWork_ = false;
    bool noticesEnabled_ = false;
    std::set<std::string> sentNotices_;
    std::string webClientError_;
    std::string failureReason_;
    std::uint64_t refusedMessages_ = 0;
    const RedirectionEnvironment environment_;
    std::mutex leftoverLock_;
    std::vector<std::uint32_t> leftovers_;  // in the order they were noted
    std::thread sweeper_;
    std::atomic<bool> sweeping_{false};
};

}  // namespace host::drive
