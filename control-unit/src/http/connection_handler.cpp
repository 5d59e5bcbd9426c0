#include "http/connection_handler.hpp"

#include <malloc.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <thread>
#include <vector>

#include <boost/intrusive/list.hpp>

#include "connection.hpp"
#include "connection_session.hpp"
#include "connection_thread.hpp"

namespace vantaro::control_unit {

namespace {

// Connections beyond the bound, while every held one is busy, are answered 503 while at most this
// many such answers are under way; further ones are closed without a reply.
constexpr std::size_t kMaxRefusingSessions = 4;
static_assert(ConnectionHandler::kRefusalDescriptors == kMaxRefusingSessions + 1);

// How long one connection may keep the thread that waits for events before another thread takes
// that over (a slow handler, a turn at the serving gate).
constexpr auto kStallLimit = std::chrono::milliseconds(5);

// Threads kept waiting for work besides the one that waits for events; more end.
constexpr std::size_t kSpareThreads = 4;

constexpr int kMaxEvents = 64;

// Once this many connections have been held, memory is handed back when half of them have gone.
constexpr std::size_t kTrimAbove = 64;

// How long a stop waits for the replies to the requests under way before it resets their connections.
constexpr auto kStopGrace = std::chrono::seconds(10);

// How long make_room() waits for a connection busy on a thread to give its descriptor back.
constexpr auto kMakeRoomWait = std::chrono::seconds(1);

// Replies that wait for their client are looked at every half grace for what their clients have
// taken, but never more often than this.
constexpr auto kShortestLookInterval = std::chrono::milliseconds(10);

using WaitList = boost::intrusive::list<
    Session, boost::intrusive::member_hook<Session, boost::intrusive::list_member_hook<>, &Session::wait_hook>>;

}  // namespace

// Connections wait for their client in one epoll set, without a thread each: for its bytes, or for
// room to send the rest of a reply. One thread at a time waits on it and serves what is ready in
// turn; the next request of a kept-alive client then costs no thread switch. Should one connection
// keep that thread longer than kStallLimit (a slow handler, a wait at the gate), a watching thread
// hands the waiting over to another thread, so that one connection never holds up the others.
struct ConnectionHandler::Impl {
    explicit Impl(std::shared_ptr<const HttpRouter> router, ConnectionOptions options)
        : shared(std::move(router), options),
          epoll_fd(::epoll_create1(EPOLL_CLOEXEC)),
          wake_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (epoll_fd < 0 || wake_fd < 0) {
            const int error = errno;
            if (epoll_fd >= 0) ::close(epoll_fd);
            if (wake_fd >= 0) ::close(wake_fd);
            throw std::system_error(error, std::generic_category(), "Cannot set up the connection poll");
        }
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = kWakeId;
        ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd, &event);
    }

    ~Impl() {
        ::close(epoll_fd);
        ::close(wake_fd);
    }

    static constexpr std::uint64_t kWakeId = 0;

    struct PoolThread {
        std::atomic<bool> done{false};
        std::unique_ptr<ConnectionThread> thread;  // joined when the entry goes
    };

    // --- everything below under `mutex` ---

    void wake_poller() {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(wake_fd, &one, sizeof one);
    }

    WaitList& list_for(Next::What what) {
        switch (what) {
            case Next::What::WAIT_FOR_REQUEST: return idle;
            case Next::What::WAIT_TO_WRITE: return writing;
            default: return reading;
        }
    }

    // Parks `session` until its client sends bytes (or takes some of its reply) or its deadline
    // passes. False when it cannot be.
    bool park(Session& session, const Next& next) {
        auto& list = list_for(next.what);
        session.deadline = next.deadline;
        const bool first = !session.registered;  // its registration reports what has happened already
        if (first || (next.writable && !session.writable_armed)) {
            // Registered once, edge-triggered: parking costs no system call. Writability is asked for
            // only once a write has had to wait, and then stays: it brings an edge only after such a wait.
            epoll_event event{};
            event.events = EPOLLIN | EPOLLRDHUP | EPOLLET | (next.writable ? EPOLLOUT : 0U);
            event.data.u64 = session.id;
            if (::epoll_ctl(epoll_fd, first ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, session.fd(), &event) != 0) return false;
            session.registered = true;
            session.writable_armed = next.writable;
        }
        insert_by_deadline(list, session);
        session.parked = true;
        session.parked_for = next.what;
        // Events that came while it was served, or bytes left unread, bring no further edge. A reply
        // that waits reads nothing meanwhile.
        const bool unread = !first && next.what != Next::What::WAIT_TO_WRITE && !session.drained();
        if (session.woken_while_busy || unread) {
            session.woken_while_busy = false;
            ready.push_back(session.id);
            if (poll_deadline != Clock::time_point::min()) wake_poller();
        } else if (session.deadline < poll_deadline ||
                   (next.what == Next::What::WAIT_TO_WRITE && next_look_at_replies < poll_deadline)) {
            wake_poller();
        }
        return true;
    }

    // Deadlines within a list nearly always come in order: insert from the back.
    static void insert_by_deadline(WaitList& list, Session& session) {
        auto at = list.end();
        while (at != list.begin() && std::prev(at)->deadline > session.deadline) --at;
        list.insert(at, session);
    }

    // For a reply parked while it waits: what its client has taken since the last look counts as
    // progress, which also puts off its write timeout. True when it has taken some.
    bool note_progress(Session& session, Clock::time_point now) {
        if (!session.parked || session.parked_for != Next::What::WAIT_TO_WRITE || !session.took_some(now)) return false;
        writing.erase(writing.iterator_to(session));
        session.deadline = session.write_deadline();
        insert_by_deadline(writing, session);
        return true;
    }

    // Looks at what the clients of the waiting replies have taken, every half grace, so that progress
    // is known close to when it came: bytes that were still on their way after a reply's last write
    // are taken soon after it, not counted as progress when room is needed much later. Returns when
    // to look next.
    Clock::time_point look_at_replies() {
        if (writing.empty()) return Clock::time_point::max();
        const auto now = Clock::now();
        if (now < next_look_at_replies) return next_look_at_replies;
        std::vector<Session*> waiting;
        waiting.reserve(writing.size());
        for (auto& session : writing) waiting.push_back(&session);
        for (auto* session : waiting) note_progress(*session, now);
        next_look_at_replies = now + std::max<Clock::duration>(shared.options.stall_grace / 2, kShortestLookInterval);
        return next_look_at_replies;
    }

    void unlink(Session& session) {
        if (!session.parked) return;
        auto& list = list_for(session.parked_for);
        list.erase(list.iterator_to(session));
        session.parked = false;
    }

    // Closes the connection and forgets it; its descriptor is free when this returns. Taken by
    // value: the caller's pointer may be the very entry that is erased.
    void finish(std::shared_ptr<Session> session) {
        unlink(*session);
        session->close();
        session->finished = true;
        const std::uint64_t id = session->id;
        sessions.erase(id);
        closed.notify_all();
        // The buffers and TLS states of a crowd that has gone stay with malloc unless handed back.
        if (held_high >= kTrimAbove && sessions.size() * 2 <= held_high) {
            trim_due = true;
            held_high = sessions.size();
        }
    }

    // The connection that has waited longest for its client (a request, or a stalled reply), now
    // closed or on its way to close; null if none.
    std::shared_ptr<Session> evict_oldest() {
        const auto now = Clock::now();
        for (std::size_t attempt = 0; attempt <= sessions.size(); ++attempt) {
            std::shared_ptr<Session> oldest;
            Clock::time_point oldest_since;
            for (const auto& [id, session] : sessions) {
                if (session->refusing()) continue;
                const auto since = session->waiting_since(now, shared.options.stall_grace);
                if (since && (!oldest || *since < oldest_since)) {
                    oldest = session;
                    oldest_since = *since;
                }
            }
            if (!oldest) return nullptr;
            // Its client has taken some of its reply meanwhile: not stalled after all; look again.
            if (note_progress(*oldest, now)) continue;
            if (oldest->parked) {
                finish(oldest);
                return oldest;
            }
            if (oldest->evict()) return oldest;  // else it has just begun a request: look again
        }
        return nullptr;
    }

    // Closes the parked connections whose time is up; returns the next deadline.
    Clock::time_point close_expired() {
        const auto now = Clock::now();
        Clock::time_point next = Clock::time_point::max();
        for (auto* list : {&idle, &reading, &writing}) {
            while (!list->empty() && list->front().deadline <= now) {
                // A reply whose client has taken some of it since the last look goes on.
                if (note_progress(list->front(), now)) continue;
                finish(sessions.at(list->front().id));
            }
            if (!list->empty()) next = std::min(next, list->front().deadline);
        }
        return next;
    }

    void start_thread() {
        if (finishing) return;
        // Threads that have ended are joined here, never by themselves.
        for (auto it = threads.begin(); it != threads.end();) {
            it = it->done ? threads.erase(it) : std::next(it);
        }
        try {
            auto& entry = threads.emplace_back();
            entry.thread = std::make_unique<ConnectionThread>([this, &entry] {
                run_pool_thread();
                entry.done = true;
            });
        } catch (const std::exception&) {
            // Out of threads or memory: the connections wait until a running thread is free.
            if (!threads.empty() && !threads.back().thread) threads.pop_back();
        }
    }

    // --- threads ---

    // The loop cannot go on: every connection is left to stop(), and the owner is told.
    void fail(const std::string& what) {
        if (failure) return;
        failure = what;
        if (on_failure) on_failure(what);
    }

    void run_pool_thread() {
        std::unique_lock lock(mutex);
        while (!finishing) {
            if (role_taken) {
                if (spare >= kSpareThreads) return;
                ++spare;
                followers.wait(lock);
                --spare;
                continue;
            }
            role_taken = true;
            const std::uint64_t my_role = ++role;
            poll_and_serve(lock, my_role);
        }
    }

    // While this thread holds the role: waits for events and serves the connections they name.
    void poll_and_serve(std::unique_lock<std::mutex>& lock, std::uint64_t my_role) {
        std::array<epoll_event, kMaxEvents> events{};
        // Connections still to serve before the next look at the poll and the deadlines, so that
        // connections that come back ready at once cannot keep the others waiting.
        std::size_t batch = 0;
        while (!finishing && role == my_role && !failure) {
            if (ready.empty() || batch == 0) {
                processing = false;
                poll_deadline = std::min(close_expired(), look_at_replies());
                int timeout = ready.empty() ? -1 : 0;
                if (timeout != 0 && poll_deadline != Clock::time_point::max()) {
                    timeout = static_cast<int>(std::max<std::int64_t>(
                        std::chrono::ceil<std::chrono::milliseconds>(poll_deadline - Clock::now()).count(), 0));
                }
                const bool trim = std::exchange(trim_due, false);
                lock.unlock();
                if (trim) ::malloc_trim(0);
                const int count = ::epoll_wait(epoll_fd, events.data(), kMaxEvents, timeout);
                const int error = errno;
                lock.lock();
                poll_deadline = Clock::time_point::min();  // not waiting: nobody to wake
                if (count < 0 && error != EINTR) {
                    fail(std::string("Waiting for connection events failed: ") + std::strerror(error));
                    return;
                }
                for (int index = 0; index < count; ++index) {
                    const auto id = events[index].data.u64;
                    if (id == kWakeId) {
                        std::uint64_t value = 0;
                        [[maybe_unused]] const auto read = ::read(wake_fd, &value, sizeof value);
                        continue;
                    }
                    if ((events[index].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
                        if (const auto found = sessions.find(id); found != sessions.end()) {
                            found->second->client_closed = true;
                        }
                    }
                    ready.push_back(id);
                }
                batch = ready.size();
                continue;
            }
            --batch;
            const auto found = sessions.find(ready.front());
            ready.pop_front();
            if (found == sessions.end()) continue;  // closed meanwhile
            if (!found->second->parked) {
                found->second->woken_while_busy = true;
                continue;
            }
            const auto session = found->second;
            // Once the stop has come only replies under way go on.
            if (shared.stopping && session->parked_for != Next::What::WAIT_TO_WRITE) {
                finish(session);
                continue;
            }
            unlink(*session);
            if (session->handshaking() && !handshake_threads.empty()) {
                handshakes.push_back(session);
                handshake_wake.notify_one();
                continue;
            }
            processing = true;
            ++processed;
            if (monitor_asleep) monitor_wake.notify_one();

            serve(session, lock);
        }
    }

    // Serves the session's ready work without the lock, then parks or closes it.
    void serve(const std::shared_ptr<Session>& session, std::unique_lock<std::mutex>& lock) {
        ++serving;
        lock.unlock();
        const Next next = session->serve();
        lock.lock();
        --serving;
        const bool ends = next.what == Next::What::CLOSE ||
                          (shared.stopping && next.what != Next::What::WAIT_TO_WRITE) || session->evicted();
        if (ends || !park(*session, next)) finish(session);
        if (shared.stopping) closed.notify_all();
    }

    // Hands the waiting for events over when the thread holding it is kept by one connection.
    void run_monitor() {
        std::unique_lock lock(mutex);
        while (!finishing) {
            if (!processing) {
                monitor_asleep = true;
                monitor_wake.wait(lock);
                monitor_asleep = false;
                continue;
            }
            const auto seen = processed;
            const auto holder = role;
            const auto until = Clock::now() + kStallLimit;
            monitor_wake.wait_until(lock, until, [&] { return finishing || Clock::now() >= until; });
            if (finishing || !processing || processed != seen || role != holder) continue;
            ++role;
            role_taken = false;
            processing = false;
            if (spare > 0) {
                followers.notify_one();
            } else {
                start_thread();
            }
        }
    }

    // TLS handshakes, on threads of their own: a flood of them must not hold up the waiting for
    // events. Once done, the connection is ready again and its requests are served as any others.
    void run_handshakes() {
        std::unique_lock lock(mutex);
        while (!shared.stopping) {
            if (handshakes.empty()) {
                handshake_wake.wait(lock);
                continue;
            }
            const auto session = std::move(handshakes.front());
            handshakes.pop_front();
            serve(session, lock);
        }
    }

    void start() {
        if (started) return;
        started = true;
        start_thread();
        monitor = std::make_unique<ConnectionThread>([this] { run_monitor(); });
    }

    // On the first TLS connection: a plain HTTP server needs none of these threads.
    void start_handshake_threads() {
        if (!handshake_threads.empty()) return;
        const std::size_t count = std::max(1U, std::thread::hardware_concurrency());
        for (std::size_t i = 0; i < count; ++i) {
            try {
                handshake_threads.push_back(std::make_unique<ConnectionThread>([this] { run_handshakes(); }));
            } catch (const std::exception&) {
                break;  // fewer threads do the same work
            }
        }
    }

    Shared shared;
    const int epoll_fd;
    const int wake_fd;  // ends a wait for events early

    std::mutex mutex;
    std::condition_variable closed;  // a connection has been closed
    std::unordered_map<std::uint64_t, std::shared_ptr<Session>> sessions;
    std::uint64_t next_id = kWakeId + 1;
    WaitList idle;     // parked, waiting for a request; by deadline
    WaitList reading;  // parked with a request, handshake or close under way; by deadline
    WaitList writing;  // parked with a reply that waits for its client; by deadline
    std::deque<std::uint64_t> ready;  // polled, not yet served
    // The deadline of the poll under way (max: none; min: nobody is polling).
    Clock::time_point poll_deadline = Clock::time_point::min();
    Clock::time_point next_look_at_replies{};

    bool started = false;
    // Connections held at the most since memory was last handed back, and whether that is due now.
    std::size_t held_high = 0;
    bool trim_due = false;
    // After the stop's grace: every thread ends. Until then replies under way go on being sent.
    bool finishing = false;
    std::size_t serving = 0;  // connections a thread serves right now
    std::optional<std::string> failure;  // why the loop ended before the stop
    std::function<void(const std::string&)> on_failure;
    bool role_taken = false;     // a thread waits for events or serves what they named
    std::uint64_t role = 0;      // changes when the role passes to another thread
    bool processing = false;     // the role's thread serves a connection
    std::uint64_t processed = 0;  // connections served by role holders
    bool monitor_asleep = false;
    std::condition_variable followers;     // threads that wait for the role
    std::condition_variable monitor_wake;
    std::size_t spare = 0;
    std::list<PoolThread> threads;
    std::unique_ptr<ConnectionThread> monitor;
    std::deque<std::shared_ptr<Session>> handshakes;  // ready, for the handshake threads
    std::condition_variable handshake_wake;
    std::vector<std::unique_ptr<ConnectionThread>> handshake_threads;
};

ConnectionHandler::ConnectionHandler(std::shared_ptr<const HttpRouter> router, ConnectionOptions options)
    : impl_(std::make_unique<Impl>(std::move(router), options)) {}

ConnectionHandler::~ConnectionHandler() { stop(); }

void ConnectionHandler::handle(Connection&& connection) {
    auto& impl = *impl_;
    std::lock_guard lock(impl.mutex);
    std::size_t held = 0;
    std::size_t refusing = 0;
    for (const auto& [id, session] : impl.sessions) {
        if (session->refusing()) {
            ++refusing;
        } else if (!session->evicted()) {
            ++held;
        }
    }
    const bool refuse = held >= impl.shared.options.max_connections && impl.evict_oldest() == nullptr;
    if (impl.shared.stopping || (refuse && refusing >= kMaxRefusingSessions)) {
        ::close(connection.fd);
        return;
    }
    try {
        impl.start();
        if (connection.tls) impl.start_handshake_threads();
        const std::uint64_t id = impl.next_id++;
        auto session = std::make_shared<Session>(std::move(connection), impl.shared, refuse, id);
        impl.sessions.emplace(id, session);
        impl.held_high = std::max(impl.held_high, impl.sessions.size());
        if (!impl.park(*session, session->first_wait())) impl.finish(session);
    } catch (const std::exception&) {
        // Out of memory or threads: this connection is dropped (its socket closed), the service goes on.
    }
}

void ConnectionHandler::on_failure(std::function<void(const std::string&)> report) {
    std::lock_guard lock(impl_->mutex);
    impl_->on_failure = std::move(report);
}

bool ConnectionHandler::make_room() {
    std::unique_lock lock(impl_->mutex);
    const auto evicted = impl_->evict_oldest();
    if (!evicted) return false;
    impl_->closed.wait_for(lock, kMakeRoomWait, [&] { return evicted->finished; });
    return true;
}

void ConnectionHandler::stop() {
    auto& impl = *impl_;
    std::unique_ptr<ConnectionThread> monitor;
    std::vector<std::unique_ptr<ConnectionThread>> handshake_threads;
    {
        std::unique_lock lock(impl.mutex);
        impl.shared.stopping = true;
        // Connections that wait for their client end now; a request under way gets its reply, and a
        // reply under way goes on being sent.
        std::vector<std::shared_ptr<Session>> waiting;
        for (const auto& [id, session] : impl.sessions) {
            if (session->parked) {
                if (session->parked_for != Next::What::WAIT_TO_WRITE) waiting.push_back(session);
            } else if (!session->stalled()) {
                session->evict();
            }
        }
        for (auto& session : waiting) impl.finish(std::move(session));
        impl.wake_poller();
        impl.handshake_wake.notify_all();
        handshake_threads.swap(impl.handshake_threads);
        // As long as their clients take them in time.
        impl.closed.wait_for(lock, kStopGrace, [&] { return impl.serving == 0 && impl.writing.empty(); });
        impl.finishing = true;
        for (const auto& [id, session] : impl.sessions) {
            if (!session->parked) session->reset_connection();
        }
        impl.wake_poller();
        impl.followers.notify_all();
        impl.monitor_wake.notify_all();
        monitor = std::move(impl.monitor);
    }
    monitor.reset();  // joins; no thread is started after this
    handshake_threads.clear();
    std::list<Impl::PoolThread> threads;
    {
        std::lock_guard lock(impl.mutex);
        threads.swap(impl.threads);
    }
    threads.clear();  // joins
    std::lock_guard lock(impl.mutex);
    while (!impl.sessions.empty()) impl.finish(impl.sessions.begin()->second);
}

std::shared_ptr<ConnectionHandler> create_connection_handler(std::shared_ptr<const HttpRouter> router,
                                                             ConnectionOptions options) {
    return std::make_shared<ConnectionHandler>(std::move(router), options);
}

}  // namespace vantaro::control_unit
