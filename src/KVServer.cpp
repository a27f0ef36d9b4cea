#include "KVServer.h"

#include "Connection.h"
#include "Dispatch.h"
#include "KVMetrics.h"
#include "KVStats.h"
#include "LRU.h"
#include "ProcessExit.h"
#include "ProcessLimits.h"
#include "RequestLog.h"
#include "ServerStop.h"
#include "StorageHandler.h"
#include "TlsContext.h"
#include "TlsTransport.h"
#include "WorkerTurns.h"

#include <algorithm>
#include <atomic>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

enum {
    MAX_EVENTS = 10, // ready events per wait
    // Marks a hand-off from the TLS port: descriptors stay far below it.
    TLS_HANDOFF = 1 << 30,
};

static_assert((int)MAX_WORKERS <= (int)STATS_WORKER_SLOTS);

static config settings;
// stats_port set: each worker counts into its own figures (my_stats); set
// before the workers start.
static bool stats_on;
static pthread_t worker_threads[MAX_WORKERS];
static int pipes[MAX_WORKERS][2];
static worker_start starts[MAX_WORKERS];
static int next_thread_to_assign; // main thread only
// More workers than CPUs: workers serve their batches in turns (see
// take_turn); set before the workers start.
static bool share_cpus;
// tls_port set: a second listener, whose connections speak TLS; set before
// the workers start.
static bool tls_on;
// SIGHUP with tls_port set: raised by the handler (taken only in the main
// thread's ppoll), one per signal; the accept loop reloads the certificates.
static volatile sig_atomic_t reload_signals;

static void on_reload_signal(int)
{
    reload_signals = reload_signals + 1;
}

static error_limiter accept_errors;

static char sync_marker; // the epoll entry of a worker's sync eventfd

void *worker(void *args)
{
    int me = (int)((worker_start *)args - starts);
    int read_pipe = ((worker_start *)args)->read_pipe;
    int epfd = ((worker_start *)args)->epfd;
    if (stats_on)
        my_stats = stats_worker(me);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr; // the pipe; every other entry is a connection or sync_marker
    if (epoll_ctl(epfd, EPOLL_CTL_ADD, read_pipe, &ev) != 0) {
        perror("epoll_ctl: read_pipe");
        fatal_exit(EXIT_FATAL);
    }
    int sync_fd = -1, slot = -1;
    if (sync_writes_on) {
        sync_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        ev.data.ptr = &sync_marker;
        if (sync_fd < 0 || epoll_ctl(epfd, EPOLL_CTL_ADD, sync_fd, &ev) != 0 ||
            (slot = storage_sync_listen(sync_fd)) < 0) {
            perror("eventfd: sync");
            fatal_exit(EXIT_FATAL);
        }
    }
    epoll_event events[MAX_EVENTS];
    bool stopping = false, stop_seen = false;
    for (;;) {
        int timeout = -1;
        if (tls_on) {
            // A handshake that stalls is dropped at its bound: the wait ends then.
            int64_t next = expire_handshakes(epfd);
            if (next >= 0)
                timeout = (int)next;
        }
        if (stopping) {
            int64_t left = stop_deadline_ns.load(std::memory_order_relaxed) - now_ns();
            if (conns.empty() || left <= 0)
                break;
            if (timeout < 0 || left / 1000000 + 1 < timeout)
                timeout = (int)(left / 1000000 + 1);
            if (!lingering.empty() && timeout > LINGER_POLL_MS)
                timeout = LINGER_POLL_MS;
        }
        // Waiting for events, a worker holds no turn: one with nothing to
        // do sleeps and keeps no other worker from its batch.
        int n = epoll_wait(epfd, events, MAX_EVENTS, timeout);
        if (n < 0) {
            if (errno == EINTR)
                continue; // stopped and continued, or another signal
            perror("epoll_wait");
            fatal_exit(EXIT_FATAL);
        }
        if (share_cpus)
            take_turn(me);
        for (int i = 0; i < n; i++) {
            if (events[i].data.ptr == nullptr) {
                // Every hand-off waiting, not one per wake-up, so a burst of
                // connects is taken in at once. Each is one atomic 4-byte
                // write, so a read of a multiple of 4 bytes never splits one.
                int32_t handed[64];
                ssize_t got = read(read_pipe, handed, sizeof handed);
                for (ssize_t k = 0; k < got / (ssize_t)sizeof(int32_t); k++) {
                    if (handed[k] >= 0 && (handed[k] & TLS_HANDOFF))
                        add_tls_connection(epfd, handed[k] & ~TLS_HANDOFF);
                    else if (handed[k] >= 0)
                        add_connection(epfd, handed[k]);
                    else
                        stop_seen = true;
                }
            } else if (events[i].data.ptr == &sync_marker) {
#ifdef KV_JOURNAL_PROFILE
                storage_profile_woken(i);
#endif
                uint64_t rounds;
                ssize_t r = read(sync_fd, &rounds, sizeof rounds); // served after the batch
                (void)r;
            } else {
                handle_connection(epfd, (connection *)events[i].data.ptr, events[i].events);
            }
        }
        // After the batch: the stop may close any connection, and a later
        // event of the batch may name one.
        if (stop_seen && !stopping)
            stopping = begin_stop(epfd);
        if (stopping && !lingering.empty())
            close_delivered(epfd);
        if (!waiting.empty())
            serve_waiting(epfd, slot);
        log_flush();
        if (share_cpus)
            end_turn(me);
    }
    if (share_cpus)
        leave_turns(me, epfd);
    stop_unfinished.fetch_add((int)conns.size());
    log_flush();
    return nullptr;
}

// ---- the hand-off to the workers, and the main thread's stop ----

// Hands value (a descriptor, or -1: the stop) to worker i: one 4-byte record
// in its pipe, whose write end is non-blocking. While the pipe is full it
// waits for room in ppoll under the signal mask mask, until deadline
// (CLOCK_MONOTONIC ns; -1: none). 1 when written; 0 when a stop signal was
// taken or the deadline passed meanwhile; -1 when the write failed (reported).
static int hand_off(int i, int32_t value, const sigset_t *mask, int64_t deadline)
{
    int signals = stop_signals;
    for (;;) {
        ssize_t n = write(pipes[i][1], &value, sizeof value);
        if (n == (ssize_t)sizeof value)
            return 1;
        if (n < 0 && errno == EINTR)
            continue;
        if (n >= 0 || errno != EAGAIN) {
            perror("write: pipe");
            return -1;
        }
        timespec wait{0, 0}, *timeout = nullptr;
        if (deadline >= 0) {
            int64_t left = deadline - now_ns();
            if (left <= 0)
                return 0;
            wait = timespec{(time_t)(left / 1000000000), (long)(left % 1000000000)};
            timeout = &wait;
        }
        pollfd room{pipes[i][1], POLLOUT, 0};
        if (ppoll(&room, 1, timeout, mask) < 0 && errno != EINTR) {
            perror("ppoll: pipe");
            return -1;
        }
        if (stop_signals != signals)
            return 0;
    }
}

// The descriptor a stop signal interrupted the hand-off of: noted open,
// handed to no worker yet (main thread only); as handed, with TLS_HANDOFF
// for one from the TLS port.
static int held_fd = -1;

// Accepts one connection and hands it to the next worker in rotation, the
// pipe waited for as hand_off does (a stop signal meanwhile leaves the
// connection in held_fd). 1 when the accept may go on at once (a connection
// taken, or one that its client had already reset), 0 when none is waiting,
// -1 when accept failed otherwise (reported, at most once a second; errno
// tells why).
static int take_connection(int listen_fd, bool tls, const sigset_t *mask, int64_t deadline)
{
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK)
            return 0;
        if (err == EINTR || err == ECONNABORTED)
            return 1;
        if (stats_on && (err == EMFILE || err == ENFILE))
            stats_descriptor_limit();
        report_limited(accept_errors, "ERROR on accept", err);
        errno = err;
        return -1;
    }
    note_open(fd);
    int handed = hand_off(next_thread_to_assign, tls ? fd | TLS_HANDOFF : fd, mask, deadline);
    if (handed == 0 && stop_signals > 0 && held_fd < 0 && deadline < 0) {
        held_fd = tls ? fd | TLS_HANDOFF : fd;
        return 1;
    }
    if (handed != 1) {
        note_closed(fd);
        close(fd);
        if (deadline >= 0)
            stop_unfinished++; // the stop could not hand it on: its request goes unanswered
        return 1;
    }
    next_thread_to_assign = (next_thread_to_assign + 1) % settings.thread_pool_size;
    if (stats_on) {
        stats_accepted();
        if (tls)
            stats_tls_accepted();
    }
    return 1;
}

// At the stop: accepts what listen_fd's queue holds now, each connection
// given its limit and handed on, then closes it.
static void take_queued(int listen_fd, bool tls, const sigset_t *run_mask, int64_t deadline)
{
    int queued = queued_connections(listen_fd), taken = 1;
    for (int k = 0; k < queued && taken == 1; k++)
        taken = take_connection(listen_fd, tls, run_mask, deadline);
    if (taken < 0)
        stop_unfinished++; // out of descriptors: the close resets what is left queued, unanswered
    close(listen_fd);
}

// Ends the process once the workers have answered what they had read, or at
// the deadline: status 0 when every connection was finished and the log
// written, else 1. The connections the kernel had queued by now are accepted
// and served like the others (closing the listening socket would reset
// them), but no more than that: a stream of new connects cannot hold the
// stop up; a connect after that is refused. run_mask is the main thread's
// signal mask with SIGTERM and SIGINT open, so a second one ends the process.
[[noreturn]] static void stop_server(int listen_fd, int tls_fd, const sigset_t *run_mask)
{
    pthread_sigmask(SIG_SETMASK, run_mask, nullptr);
    int64_t deadline = now_ns() + (int64_t)STOP_BOUND_MS * 1000000;
    stop_deadline_ns.store(deadline);
    timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += STOP_BOUND_MS / 1000 + 1; // a worker stuck in a write is not waited for
    // Before the accepts below, which may take a while (a long queue, a full
    // pipe): what arrives on an open connection meanwhile is not read. Before
    // the -1s too: a worker reads its limits on seeing one.
    take_stop_limits();
    if (held_fd >= 0) {
        int fd = held_fd & ~TLS_HANDOFF;
        int handed = hand_off(next_thread_to_assign, held_fd, run_mask, deadline);
        if (handed == 1) {
            next_thread_to_assign = (next_thread_to_assign + 1) % settings.thread_pool_size;
        } else {
            note_closed(fd);
            close(fd);
            stop_unfinished++;
        }
    }
    take_queued(listen_fd, false, run_mask, deadline);
    if (tls_fd >= 0)
        take_queued(tls_fd, true, run_mask, deadline);
    for (int i = 0; i < settings.thread_pool_size; i++)
        hand_off(i, -1, run_mask, deadline);
    bool joined = true;
    for (int i = 0; i < settings.thread_pool_size; i++)
        joined = pthread_timedjoin_np(worker_threads[i], nullptr, &until) == 0 && joined;
    bool logged = joined && log_drain(stop_deadline_ns.load() + 1000000000);
    int status = 0;
    if (!joined || !logged || stop_unfinished.load() > 0) {
        fprintf(stderr, "stop: replies still unsent after %d s; exiting anyway\n", STOP_BOUND_MS / 1000);
        status = 1;
    }
    fflush(stdout);
    fflush(stderr);
    _exit(status);
}

// ---- start-up ----

// The settings this server added take a number and nothing else: "yes",
// "true" or "256M" must not read as 0 or 256 and quietly turn durability off
// or open the port. A setting with no line keeps its default.
static bool number_or_absent(const config *s, int which)
{
    return !s->written[which] || s->whole_number[which];
}

// The TLS port's settings; as check_server_settings, after its own checks.
// The files themselves are read by tls_context_load.
static int check_tls_settings(const config *s)
{
    char shown[SETTING_SHOWN_SIZE];
    auto show = [&](int which) {
        setting_shown(s, which, shown);
        return shown;
    };
    for (int which : {SETTING_TLS_CERT_FILE, SETTING_TLS_KEY_FILE, SETTING_TLS_CA_FILE}) {
        int i = which - SETTING_FIRST_PATH;
        if (s->path_cut[i] || s->path_long[i]) {
            printf("Invalid %s %s: %s\n", setting_name(which), show(which),
                   s->path_cut[i] ? "a path cannot hold '='" : "a path is at most 4095 bytes, with no zero byte");
            fflush(stdout);
            return -1;
        }
    }
    int port = s->tls_port;
    if (!number_or_absent(s, SETTING_TLS_PORT) || port < 0 || port > 65535) {
        printf("Invalid tls_port %s: allowed range is 0 (off) to 65535\n", show(SETTING_TLS_PORT));
    } else if (port != 0 && port == (s->listening_port & 0xffff)) {
        printf("Invalid tls_port %s: it is the listening_port\n", show(SETTING_TLS_PORT));
    } else if (port != 0 && port == s->stats_port) {
        printf("Invalid tls_port %s: it is the stats_port\n", show(SETTING_TLS_PORT));
    } else if (!number_or_absent(s, SETTING_TLS_AUTH_CLIENTS) || (s->tls_auth_clients != 0 && s->tls_auth_clients != 1)) {
        printf("Invalid tls_auth_clients %s: allowed values are 0 and 1\n", show(SETTING_TLS_AUTH_CLIENTS));
    } else if (!number_or_absent(s, SETTING_TLS_KTLS) || (s->tls_ktls != 0 && s->tls_ktls != 1)) {
        printf("Invalid tls_ktls %s: allowed values are 0 and 1\n", show(SETTING_TLS_KTLS));
    } else if (!number_or_absent(s, SETTING_TLS_HANDSHAKE_TIMEOUT) ||
               (s->tls_handshake_timeout != 0 && (s->tls_handshake_timeout < TLS_HANDSHAKE_MIN_MS ||
                                                  s->tls_handshake_timeout > TLS_HANDSHAKE_MAX_MS))) {
        printf("Invalid tls_handshake_timeout %s: allowed range is %d to %d (ms); 0: the default, %d\n",
               show(SETTING_TLS_HANDSHAKE_TIMEOUT), TLS_HANDSHAKE_MIN_MS, TLS_HANDSHAKE_MAX_MS,
               TLS_HANDSHAKE_DEFAULT_MS);
    } else if (port != 0 && setting_path(s, SETTING_TLS_CERT_FILE)[0] == '\0') {
        printf("Invalid tls_port %s: it needs tls_cert_file, which is not set\n", show(SETTING_TLS_PORT));
    } else if (port != 0 && setting_path(s, SETTING_TLS_KEY_FILE)[0] == '\0') {
        printf("Invalid tls_port %s: it needs tls_key_file, which is not set\n", show(SETTING_TLS_PORT));
    } else if (port != 0 && s->tls_auth_clients == 1 && setting_path(s, SETTING_TLS_CA_FILE)[0] == '\0') {
        printf("Invalid tls_port %s: with tls_auth_clients=1 it needs tls_ca_file, which is not set\n",
               show(SETTING_TLS_PORT));
    } else {
        return 0;
    }
    fflush(stdout);
    return -1;
}

int check_server_settings(const config *s)
{
    char shown[SETTING_SHOWN_SIZE];
    auto show = [&](int which) {
        setting_shown(s, which, shown);
        return shown;
    };
    if (s->cache_size < 1) {
        printf("Invalid cache_size %s: allowed range is 1 to 2147483647\n", show(SETTING_CACHE_SIZE));
    } else if (s->thread_pool_size < 0 || s->thread_pool_size > MAX_WORKERS) {
        printf("Invalid thread_pool_size %s: allowed range is 0 to %d\n", show(SETTING_THREAD_POOL_SIZE),
               MAX_WORKERS);
    } else if (s->thread_pool_size == 0 && s->pool_per_cpu != 1) {
        printf("Invalid thread_pool_size %s: missing or not a number; allowed range is 0 (one worker per CPU) to %d\n",
               show(SETTING_THREAD_POOL_SIZE), MAX_WORKERS);
    } else if ((s->listening_port & 0xffff) == 0) {
        printf("Invalid listening_port %s: allowed range is 1 to 65535 (taken modulo 65536)\n",
               show(SETTING_LISTENING_PORT));
    } else if (!number_or_absent(s, SETTING_SYNC_WRITES) || (s->sync_writes != 0 && s->sync_writes != 1)) {
        printf("Invalid sync_writes %s: allowed values are 0 and 1\n", show(SETTING_SYNC_WRITES));
    } else if (!number_or_absent(s, SETTING_BIND_LOOPBACK) || (s->bind_loopback != 0 && s->bind_loopback != 1)) {
        printf("Invalid bind_loopback %s: allowed values are 0 and 1\n", show(SETTING_BIND_LOOPBACK));
    } else if (!number_or_absent(s, SETTING_LOG_REQUESTS) || (s->log_requests != 0 && s->log_requests != 1)) {
        printf("Invalid log_requests %s: allowed values are 0 and 1\n", show(SETTING_LOG_REQUESTS));
    } else if (number_or_absent(s, SETTING_STATS_PORT) && s->stats_port != 0 && !metrics_available()) {
        printf("Invalid stats_port %s: this server was built without metrics (prometheus-cpp); allowed value is 0\n",
               show(SETTING_STATS_PORT));
    } else if (!number_or_absent(s, SETTING_STATS_PORT) || s->stats_port < 0 || s->stats_port > 65535) {
        printf("Invalid stats_port %s: allowed range is 0 (off) to 65535\n", show(SETTING_STATS_PORT));
    } else if (s->stats_port != 0 && s->stats_port == (s->listening_port & 0xffff)) {
        printf("Invalid stats_port %s: it is the listening_port\n", show(SETTING_STATS_PORT));
    } else if (!number_or_absent(s, SETTING_JOURNAL_KIB) ||
               (s->journal_kib != 0 && (s->journal_kib < JOURNAL_MIN_KIB || s->journal_kib > JOURNAL_MAX_KIB))) {
        printf("Invalid journal_kib %s: allowed range is %d to %d\n", show(SETTING_JOURNAL_KIB), JOURNAL_MIN_KIB,
               JOURNAL_MAX_KIB);
    } else {
        return check_tls_settings(s);
    }
    fflush(stdout);
    return -1;
}

// Descriptors 0, 1 and 2 that are closed are opened on /dev/null, as daemons
// do: otherwise the first pipe or socket made would take one of them, and the
// log or a perror line would be written into it.
static void open_standard_descriptors()
{
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // The lowest free descriptor: fd, since every one below it is open.
        int null = open("/dev/null", O_RDWR);
        if (null < 0)
            _exit(1); // nowhere to report it
        if (null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
}

// thread_pool_size=0 becomes one worker per CPU this process may run on; a
// larger pool than that runs as asked, with a warning, since its workers
// then wait for each other's CPU time.
static void size_pool(config *s)
{
    int cpus = cpu_count();
    if (s->thread_pool_size == 0)
        s->thread_pool_size = std::min(cpus, (int)MAX_WORKERS);
    share_cpus = s->thread_pool_size > cpus;
    if (share_cpus) {
        fprintf(stderr, "thread_pool_size %d is more than the %d CPUs this server may run on; workers will share CPUs\n",
                s->thread_pool_size, cpus);
        start_turns(cpus, s->thread_pool_size);
    }
}

int server_main()
{
    open_standard_descriptors();
    // Warns on stderr of each line it ignores: a misspelt name reads as no line at all.
    if (read_config_warning("settings.conf", &settings, stderr) < 0) {
        printf("Invalid config file!\n");
        fflush(stdout);
        return -1;
    }
    if (check_server_settings(&settings) < 0)
        return -1;
    tls_on = settings.tls_port != 0;
    if (tls_on) {
        static char why[TLS_WHY_SIZE];
        if (tls_context_load(&settings, why) < 0) {
            printf("Invalid %s\n", why);
            fflush(stdout);
            return -1;
        }
        tls_transport_init(settings.tls_handshake_timeout != 0 ? settings.tls_handshake_timeout
                                                               : (int)TLS_HANDSHAKE_DEFAULT_MS);
    }
    size_pool(&settings);
    // A peer that resets while replies are pending must not end the server,
    // and a file-size limit must fail the write (status 249), not kill it.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    // A terminal hang-up, or an administrator who expects SIGHUP to reload as
    // it does for other daemons, must not end a serving store undrained.
    // With a TLS port it reloads the certificates (in the accept loop; like
    // the stop signals it is blocked in every thread but there); without,
    // there is nothing to reload.
    sigset_t reload_set;
    sigemptyset(&reload_set);
    sigaddset(&reload_set, SIGHUP);
    if (tls_on) {
        pthread_sigmask(SIG_BLOCK, &reload_set, nullptr);
        struct sigaction reload_action{};
        reload_action.sa_handler = on_reload_signal;
        sigaction(SIGHUP, &reload_action, nullptr);
    } else {
        signal(SIGHUP, SIG_IGN);
    }
    // SIGTERM and SIGINT reach the main thread alone, once it accepts, and
    // only while it waits in ppoll: every other thread inherits them blocked.
    // Until then the start-up watcher takes them (see watch_start).
    sigset_t stop_set;
    sigemptyset(&stop_set);
    sigaddset(&stop_set, SIGTERM);
    sigaddset(&stop_set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_set, nullptr);
    struct sigaction stop_action{};
    stop_action.sa_handler = on_stop_signal;
    stop_action.sa_mask = stop_set;
    sigaction(SIGTERM, &stop_action, nullptr);
    sigaction(SIGINT, &stop_action, nullptr);
    fatal_exit_flush(flush_log_at_exit); // before any other thread starts
    pthread_t watcher;
    if (pthread_create(&watcher, nullptr, watch_start, &stop_set) != 0) {
        perror("start-up signals");
        fatal_exit(EXIT_FATAL);
    }
    // Before the workers start: they register with the journal if it is on.
    sync_writes_on = settings.sync_writes == 1;
    log_requests_on = settings.log_requests == 1;
    stats_on = settings.stats_port != 0;
    stats_set_workers(settings.thread_pool_size);
    storage_set_sync(settings.sync_writes);
    storage_set_journal_size(settings.journal_kib);

    start_log_writer();
    for (int i = 0; i < settings.thread_pool_size; i++) {
        // The write end is non-blocking: the main thread waits for room in a
        // full pipe where a stop signal can reach it (see hand_off).
        if (pipe2(pipes[i], O_CLOEXEC) != 0 || fcntl(pipes[i][1], F_SETFL, O_NONBLOCK) != 0) {
            perror("worker");
            fatal_exit(EXIT_FATAL);
        }
        starts[i].read_pipe = pipes[i][0];
        if ((starts[i].epfd = epoll_create1(EPOLL_CLOEXEC)) < 0) {
            perror("epoll_create1");
            fatal_exit(EXIT_FATAL);
        }
        if (share_cpus) {
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u32 = (uint32_t)i;
            if (epoll_ctl(turns_epfd, EPOLL_CTL_ADD, starts[i].epfd, &ev) != 0) {
                perror("epoll_ctl: turns");
                fatal_exit(EXIT_FATAL);
            }
        }
        if (pthread_create(&worker_threads[i], nullptr, worker, &starts[i]) != 0) {
            perror("worker");
            fatal_exit(EXIT_FATAL);
        }
    }

    int listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listen_fd < 0) {
        perror("ERROR opening socket");
        fatal_exit(EXIT_FATAL);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(settings.bind_loopback ? INADDR_LOOPBACK : INADDR_ANY);
    addr.sin_port = htons((uint16_t)settings.listening_port);
    int one = 1;
    setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(listen_fd, (sockaddr *)&addr, sizeof addr) < 0) {
        perror("ERROR on binding");
        fatal_exit(EXIT_FATAL);
    }
    // The TLS port listens on every interface, bind_loopback or not: the
    // plain port on 127.0.0.1 and TLS for the network is the setup it is for.
    int tls_fd = -1;
    if (tls_on) {
        tls_fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in tls_addr{};
        tls_addr.sin_family = AF_INET;
        tls_addr.sin_addr.s_addr = htonl(INADDR_ANY);
        tls_addr.sin_port = htons((uint16_t)settings.tls_port);
        if (tls_fd < 0 || setsockopt(tls_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
            bind(tls_fd, (sockaddr *)&tls_addr, sizeof tls_addr) < 0) {
            fprintf(stderr, "ERROR on binding tls_port %d: %s\n", settings.tls_port, strerror(errno));
            fatal_exit(EXIT_FATAL);
        }
    }

    init_cache(settings.cache_size);
    storage_init();
    // Only now: a client that connects is served from set files that are
    // open, locked and (with sync_writes=1) synced, never reset by a start
    // that fails. The bind above still refuses a busy port first.
    if (listen(listen_fd, SOMAXCONN) != 0 || (tls_fd >= 0 && listen(tls_fd, SOMAXCONN) != 0)) {
        perror("ERROR on listen");
        fatal_exit(EXIT_FATAL);
    }
    if (stats_on && metrics_start(&settings) != 0)
        fatal_exit(EXIT_FATAL);

    start_over.store(true);
    pthread_join(watcher, nullptr);
    // SIGTERM and SIGINT stay blocked but while the main thread waits in
    // ppoll: a signal that comes at any other moment is taken at the next
    // wait, so none is lost between a look at stop_signals and a blocking call.
    sigset_t run_mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &run_mask);
    sigdelset(&run_mask, SIGTERM);
    sigdelset(&run_mask, SIGINT);
    if (tls_on)
        sigdelset(&run_mask, SIGHUP);
    sig_atomic_t reloads = 0;
    while (stop_signals == 0 && held_fd < 0) {
        if (reload_signals != reloads) {
            reloads = reload_signals; // signals during the reload ask for one more
            tls_context_reload();
        }
        pollfd ready[2] = {{listen_fd, POLLIN, 0}, {tls_fd, POLLIN, 0}};
        if (ppoll(ready, tls_on ? 2 : 1, nullptr, &run_mask) < 0) {
            if (errno != EINTR) {
                report_limited(accept_errors, "ERROR on accept", errno);
                usleep(10000);
            }
            continue;
        }
        // A burst is taken in one go, but a bounded one: a signal waits for
        // its end. With two ports, each its own; r is -1 when either failed,
        // else 1 when either may have more queued.
        int r = 0, err = 0;
        for (int l = 0; l < (tls_on ? 2 : 1); l++) {
            if (tls_on && ready[l].revents == 0)
                continue;
            int rl = 1;
            for (int k = 0; k < ACCEPT_BURST && rl == 1 && stop_signals == 0 && held_fd < 0; k++)
                rl = take_connection(ready[l].fd, l == 1, &run_mask, -1);
            if (rl < 0 || (rl > 0 && r == 0)) {
                err = errno;
                r = rl;
            }
        }
        // Out of descriptors: let the workers close some instead of spinning.
        if (r < 0 && (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM))
            usleep(10000);
        // ppoll delivers a pending signal only when no descriptor is ready.
        // A burst that left connections queued (its bound reached, or accept
        // failing) would find the socket ready at every wait, so it looks for
        // a signal without waiting; one that emptied the queue needs no look.
        if (r != 0) {
            const timespec none{0, 0};
            ppoll(nullptr, 0, &none, &run_mask);
        }
    }
    stop_server(listen_fd, tls_fd, &run_mask);
}
