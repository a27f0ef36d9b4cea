#include "KVMetrics.h"

#include "Connection.h"
#include "Journal.h"
#include "KVStats.h"
#include "LRU.h"
#include "StorageHandler.h"
#include "TlsContext.h"
#include "TlsTransport.h"

#include <civetweb.h>
#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>
#include <vector>

#ifndef KV_VERSION
#define KV_VERSION "unknown"
#endif

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

const char *const op_names[STATS_OPS] = {"get", "put", "del", "other"};
const char *const status_names[STATS_STATUSES] = {"200", "240", "249", "other"};
const char *const set_names[setSize] = {"File0.txt", "File1.txt"};
const char *const tls_reason_names[STATS_TLS_REASONS] = {"no_certificate", "unknown_ca", "expired", "protocol", "other"};
// The statuses each op is answered with, always shown; others only once seen.
const bool answers[STATS_OPS][STATS_STATUSES] = {
    {true, true, true, false}, {true, false, true, false}, {true, true, true, false}, {false, false, false, true}};

MetricFamily family(const char *name, const char *help, MetricType type)
{
    MetricFamily f;
    f.name = name;
    f.help = help;
    f.type = type;
    return f;
}

// Fills only the member that belongs to type, because the serializer reads the one matching the
// family's type. Anything but a Counter lands in the gauge, so histograms need the function below.
// Labels are taken by value, which lets a caller reuse its own vector.
ClientMetric sample(double value, MetricType type, std::vector<ClientMetric::Label> labels = {})
{
    ClientMetric m;
    m.label = std::move(labels);
    if (type == MetricType::Counter)
        m.counter.value = value;
    else
        m.gauge.value = value;
    return m;
}

void add_one(std::vector<MetricFamily> &out, const char *name, const char *help, MetricType type, double value)
{
    MetricFamily f = family(name, help, type);
    f.metric.push_back(sample(value, type));
    out.push_back(std::move(f));
}

// Turns separate bucket counts into the cumulative ones Prometheus expects. counts must hold
// bounds + 1 entries, the last for values above the highest bound. With two bounds and counts 3,
// 2, 1 the buckets read 3, 5 and, for infinity, 6.
ClientMetric histogram(const uint64_t *counts, const uint64_t *bounds_ns, int bounds, uint64_t sum_ns,
                       std::vector<ClientMetric::Label> labels)
{
    ClientMetric m;
    m.label = std::move(labels);
    uint64_t cumulative = 0;
    for (int b = 0; b < bounds; b++) {
        cumulative += counts[b];
        // Bounds are kept in nanoseconds but exported in seconds: 1000000 becomes 0.001.
        m.histogram.bucket.push_back({cumulative, (double)bounds_ns[b] / 1e9});
    }
    cumulative += counts[bounds];
    m.histogram.bucket.push_back({cumulative, std::numeric_limits<double>::infinity()});
    // Taken from the same running sum as the infinity bucket, so the two agree, as the format
    // demands.
    m.histogram.sample_count = cumulative;
    m.histogram.sample_sum = (double)sum_ns / 1e9;
    return m;
}

// The process's own figures, under the names Prometheus clients use for them.
void add_process(std::vector<MetricFamily> &out)
{
    // The kernel gives CPU and start times in clock ticks and resident memory in pages. At 100
    // ticks a second, utime 250 and stime 50 make 3 seconds.
    long ticks = sysconf(_SC_CLK_TCK), page = sysconf(_SC_PAGESIZE);
    // Without a readable /proc the families below are left out rather than reported as zero.
    FILE *f = fopen("/proc/self/stat", "r");
    if (f != nullptr) {
        char text[1024];
        size_t n = fread(text, 1, sizeof text - 1, f);
        fclose(f);
        text[n] = '\0';
        // The fields after the command name, which ends at the last ')'.
        const char *p = strrchr(text, ')');
        // The scan starts two characters past the ')', at the state field, and skips eleven fields
        // to reach utime. Starred conversions are not counted in sscanf's result, so 5 means that
        // all the wanted fields were read; with fewer, none is exported.
        unsigned long long utime = 0, stime = 0, start = 0, vsize = 0;
        long long rss = 0;
        if (p != nullptr &&
            sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu %*d %*d %*d %*d %*d %*d %llu %llu %lld",
                   &utime, &stime, &start, &vsize, &rss) == 5) {
            add_one(out, "process_cpu_seconds_total", "User and system CPU time spent, in seconds.",
                    MetricType::Counter, (double)(utime + stime) / (double)ticks);
            add_one(out, "process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge,
                    (double)rss * (double)page);
            add_one(out, "process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge,
                    (double)vsize);
            // start counts ticks since boot, so the boot time in epoch seconds is added. With
            // btime 1000 and start 500 at 100 ticks a second, the result is 1005.
            double boot = 0;
            FILE *st = fopen("/proc/stat", "r");
            if (st != nullptr) {
                char line[256];
                while (fgets(line, sizeof line, st) != nullptr)
                    if (sscanf(line, "btime %lf", &boot) == 1)
                        break;
                fclose(st);
            }
            add_one(out, "process_start_time_seconds", "Start time of the process since the epoch, in seconds.",
                    MetricType::Gauge, boot + (double)start / (double)ticks);
        }
    }
    DIR *d = opendir("/proc/self/fd");
    if (d != nullptr) {
        int fds = 0;
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                fds++;
        closedir(d);
        add_one(out, "process_open_fds", "Open file descriptors.", MetricType::Gauge, fds - 1); // less this listing's
    }
    // rlim_cur is the soft limit, the one at which accept begins to fail with EMFILE.
    rlimit r;
    if (getrlimit(RLIMIT_NOFILE, &r) == 0)
        add_one(out, "process_max_fds", "The limit on open file descriptors.", MetricType::Gauge, (double)r.rlim_cur);
}

class server_collectable : public prometheus::Collectable {
  public:
    server_collectable(const config &settings, double started) : settings_(settings), started_(started) {}

    std::vector<MetricFamily> Collect() const override
    {
        stats_totals t;
        stats_collect(&t);
        t.cache_evictions = cache_evictions();
        std::vector<MetricFamily> out;

        MetricFamily requests = family("kvstore_requests_total",
                                       "Requests answered (reply handed to the socket), by op and reply status.",
                                       MetricType::Counter);
        MetricFamily latency = family("kvstore_request_duration_seconds",
                                      "From the last byte of a request read to its reply handed to the socket.",
                                      MetricType::Histogram);
        for (int op = 0; op < STATS_OPS; op++) {
            for (int st = 0; st < STATS_STATUSES; st++)
                if (t.replies[op][st] > 0 || answers[op][st])
                    requests.metric.push_back(sample((double)t.replies[op][st], MetricType::Counter,
                                                     {{"op", op_names[op]}, {"status", status_names[st]}}));
            latency.metric.push_back(histogram(t.latency_counts[op], latency_bounds_ns, LATENCY_BOUNDS,
                                               t.latency_sum_ns[op], {{"op", op_names[op]}}));
        }
        out.push_back(std::move(requests));
        out.push_back(std::move(latency));

        add_one(out, "kvstore_cache_hits_total", "GETs answered from the cache.", MetricType::Counter,
                (double)t.cache_hits);
        add_one(out, "kvstore_cache_misses_total", "GETs the cache could not answer.", MetricType::Counter,
                (double)t.cache_misses);
        add_one(out, "kvstore_cache_evictions_total", "Cache entries evicted to make room.", MetricType::Counter,
                (double)t.cache_evictions);
        add_one(out, "kvstore_cache_slots", "The cache's capacity in entries (cache_size).", MetricType::Gauge,
                settings_.cache_size);
        add_one(out, "kvstore_storage_reads_total", "Lookups in the set files (GETs the cache missed).",
                MetricType::Counter, (double)t.storage_reads);
        add_one(out, "kvstore_storage_writes_total", "Records written to the set files by PUT and DEL.",
                MetricType::Counter, (double)t.storage_writes);
        add_one(out, "kvstore_storage_write_failures_total", "Set file writes that failed (answered 249).",
                MetricType::Counter, (double)t.storage_write_failures);

        add_one(out, "kvstore_connections_open", "Client connections open now.", MetricType::Gauge,
                (double)(t.connections_opened - t.connections_closed));
        add_one(out, "kvstore_connections_accepted_total", "Client connections accepted.", MetricType::Counter,
                (double)t.connections_accepted);
        add_one(out, "kvstore_connections_dropped_total",
                "Accepted connections closed because their worker could not register them.", MetricType::Counter,
                (double)connections_dropped());
        add_one(out, "kvstore_connections_refused_total",
                "Accepts that failed for want of a descriptor (EMFILE, ENFILE).", MetricType::Counter,
                (double)t.descriptor_limit);

        MetricFamily bytes = family("kvstore_set_file_bytes", "Size of the set file.", MetricType::Gauge);
        MetricFamily records = family("kvstore_set_file_records", "Whole records in the set file.", MetricType::Gauge);
        MetricFamily live = family("kvstore_set_file_live_keys", "Records a lookup of their non-empty key finds.",
                                   MetricType::Gauge);
        MetricFamily reusable = family("kvstore_set_file_reusable_records",
                                       "Records no lookup reaches, reused before the file grows.", MetricType::Gauge);
        for (unsigned s = 0; s < setSize; s++) {
            storage_figures fig;
            storage_figures_of(s, &fig);
            std::vector<ClientMetric::Label> file = {{"file", set_names[s]}};
            bytes.metric.push_back(sample((double)fig.bytes, MetricType::Gauge, file));
            if (fig.records < 0)
                continue; // served by the linear scan: not counted
            records.metric.push_back(sample((double)fig.records, MetricType::Gauge, file));
            live.metric.push_back(sample((double)fig.live_keys, MetricType::Gauge, file));
            reusable.metric.push_back(sample((double)fig.reusable, MetricType::Gauge, file));
        }
        out.push_back(std::move(bytes));
        out.push_back(std::move(records));
        out.push_back(std::move(live));
        out.push_back(std::move(reusable));
        add_one(out, "kvstore_index_memory_bytes", "Memory the set files' indexes hold.", MetricType::Gauge,
                (double)storage_index_bytes());

        if (settings_.sync_writes == 1) {
            // One journal makes every write durable: its commit rounds.
            std::vector<ClientMetric::Label> file = {{"file", JOURNAL_NAME}};
            MetricFamily rounds = family("kvstore_sync_rounds_total",
                                         "Commit rounds of the journal (one write and one fdatasync each).",
                                         MetricType::Counter);
            rounds.metric.push_back(sample((double)t.sync_rounds, MetricType::Counter, file));
            MetricFamily failures = family(
                "kvstore_sync_failures_total",
                "Failed commit rounds of the journal (every request is then answered 249 until a restart).",
                MetricType::Counter);
            failures.metric.push_back(sample((double)t.sync_failures, MetricType::Counter, file));
            MetricFamily duration = family("kvstore_sync_duration_seconds", "Duration of one commit round of the journal.",
                                           MetricType::Histogram);
            duration.metric.push_back(histogram(t.sync_counts, sync_bounds_ns, SYNC_BOUNDS, t.sync_sum_ns, file));
            out.push_back(std::move(rounds));
            out.push_back(std::move(failures));
            out.push_back(std::move(duration));
            add_one(out, "kvstore_journal_checkpoints_total",
                    "Checkpoints: both set files and the journal's header synced, the ring's used slots freed.",
                    MetricType::Counter, (double)t.checkpoints);
            add_one(out, "kvstore_journal_checkpoint_failures_total",
                    "Failed checkpoints (every request is then answered 249 until a restart).", MetricType::Counter,
                    (double)t.checkpoint_failures);
            add_one(out, "kvstore_journal_bytes_in_use",
                    "Bytes of the journal's ring holding entries a replay would redo.", MetricType::Gauge,
                    (double)journal_bytes_in_use());
        }

        if (settings_.tls_port != 0) {
            add_one(out, "kvstore_tls_connections_accepted_total", "Client connections accepted on the TLS port.",
                    MetricType::Counter, (double)t.tls_accepted);
            add_one(out, "kvstore_tls_connections_open",
                    "TLS connections open now, those still in their handshake included.", MetricType::Gauge,
                    (double)(t.tls_opened - t.tls_closed));
            MetricFamily failures = family("kvstore_tls_handshake_failures_total",
                                           "TLS handshakes that failed (the connection closed, nothing served), by reason.",
                                           MetricType::Counter);
            for (int r = 0; r < STATS_TLS_REASONS; r++)
                failures.metric.push_back(
                    sample((double)t.tls_failures[r], MetricType::Counter, {{"reason", tls_reason_names[r]}}));
            out.push_back(std::move(failures));
            add_one(out, "kvstore_tls_certificate_expiry_timestamp_seconds",
                    "The served certificate's notAfter, since the epoch (as of the last load).", MetricType::Gauge,
                    (double)tls_certificate_expiry());
            MetricFamily ktls = family("kvstore_tls_ktls_connections_total",
                                       "TLS connections whose kernel TLS took over a direction.", MetricType::Counter);
            ktls.metric.push_back(sample((double)tls_ktls_sending(), MetricType::Counter, {{"direction", "send"}}));
            ktls.metric.push_back(sample((double)tls_ktls_receiving(), MetricType::Counter, {{"direction", "receive"}}));
            out.push_back(std::move(ktls));
        }

        add_one(out, "kvstore_start_time_seconds", "When the server started, since the epoch.", MetricType::Gauge,
                started_);
        MetricFamily build = family("kvstore_build_info", "The server's version, in its label.", MetricType::Gauge);
        build.metric.push_back(sample(1, MetricType::Gauge, {{"version", KV_VERSION}}));
        out.push_back(std::move(build));
        add_process(out);
        return out;
    }

  private:
    config settings_;
    double started_;
};

// Made once before the listener starts, never destroyed (the process ends by _exit).
server_collectable *collectable;
std::mutex start_lock;   // civetweb's threads may log while it starts
bool starting;           // guarded by start_lock
std::string start_error; // guarded by start_lock: the first message while starting

int log_message(const mg_connection *, const char *message)
{
    std::lock_guard<std::mutex> guard(start_lock);
    // A copy that cannot be made only loses the reason: no exception may
    // unwind through civetweb's C frames.
    try {
        if (starting && start_error.empty())
            start_error = message;
    } catch (...) {
    }
    return 1; // nothing on stderr for each malformed request
}

// The reply's headers, formatted here rather than by mg_printf: civetweb's
// threads have small stacks (see render_thread).
std::string reply_header(int status, const char *reason, const char *extra, size_t body_size)
{
    char header[256];
    int n = snprintf(header, sizeof header,
                     "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\n%sConnection: close\r\n\r\n",
                     status, reason, status == 200 ? "text/plain; version=0.0.4" : "text/plain", body_size, extra);
    return std::string(header, (size_t)n);
}

// Headers and body in one write.
void send_text(mg_connection *conn, int status, const char *reason, const char *extra, const std::string &body,
               bool head)
{
    std::string reply = reply_header(status, reason, extra, body.size());
    if (!head)
        reply += body;
    mg_write(conn, reply.data(), reply.size());
}

// Scrapes are collected and serialized on one thread of ordinary stack size,
// made at start-up: civetweb's own threads have small stacks, which the
// families' temporaries and the formatting overflow in sanitizer builds, and a
// thread made per scrape could fail to start (RLIMIT_NPROC), with nothing to
// answer it. Civetweb's threads hand their scrapes over one at a time.
std::mutex render_turn;       // held by the civetweb thread whose scrape is rendered
std::mutex render_lock;       // guards the three fields below
std::condition_variable render_wake;
bool render_asked;            // a scrape waits for render_thread
bool render_done;             // its text is in render_text (or render_failed is set)
bool render_failed;
std::string render_text;

void *render_thread(void *)
{
    std::unique_lock<std::mutex> guard(render_lock);
    for (;;) {
        render_wake.wait(guard, [] { return render_asked; });
        render_asked = false;
        guard.unlock();
        std::string text;
        bool failed = false;
        try {
            std::ostringstream out;
            prometheus::TextSerializer().Serialize(out, collectable->Collect());
            text = out.str();
        } catch (const std::exception &) { // out of memory: the scrape is answered 503
            failed = true;
        }
        guard.lock();
        render_text.swap(text);
        render_failed = failed;
        render_done = true;
        render_wake.notify_all();
    }
}

// The exposition into *text: 0, or -1 when it could not be made.
int render(std::string *text)
{
    std::lock_guard<std::mutex> turn(render_turn);
    std::unique_lock<std::mutex> guard(render_lock);
    render_asked = true;
    render_done = false;
    render_wake.notify_all();
    render_wake.wait(guard, [] { return render_done; });
    text->swap(render_text);
    render_text.clear();
    return render_failed ? -1 : 0;
}

int handle_request(mg_connection *conn, void *)
{
    const mg_request_info *ri = mg_get_request_info(conn);
    bool head = strcmp(ri->request_method, "HEAD") == 0;
    if (strcmp(ri->local_uri, "/metrics") != 0) {
        send_text(conn, 404, "Not Found", "", "Not found: the metrics are at /metrics\n", head);
        return 404;
    }
    if (!head && strcmp(ri->request_method, "GET") != 0) {
        send_text(conn, 405, "Method Not Allowed", "Allow: GET, HEAD\r\n", "Only GET and HEAD\n", false);
        return 405;
    }
    std::string text;
    if (render(&text) != 0) {
        send_text(conn, 503, "Service Unavailable", "", "The metrics could not be rendered: out of memory\n", head);
        return 503;
    }
    send_text(conn, 200, "OK", "", text, head);
    return 200;
}

// Every request, from the listener's first one on: a handler registered with
// mg_set_request_handler only after mg_start would leave a window in which
// civetweb answers 404 itself. The status returned marks the request handled.
int begin_request(mg_connection *conn)
{
    try {
        return handle_request(conn, nullptr);
    } catch (const std::exception &) {
        return 500; // out of memory while replying: the connection is closed; no exception crosses civetweb
    }
}

// Civetweb (1.15) accepts in a loop that polls its listening socket and, when
// accept fails, polls again at once: with the process out of descriptors, one
// connection waiting on stats_port keeps it at 100 % of a core. The guard
// looks at that socket when it is readable, every GUARD_MS at most; when a
// connection still waits and the process has no descriptor to spare, it takes
// the connection with the descriptor it holds in reserve, answers 503 and
// closes it, so civetweb's poll waits again. With descriptors to spare it does
// nothing: civetweb takes the connection, or its queue is full and it waits
// without spinning.
enum { GUARD_MS = 10 };
int stats_listen_fd = -1; // civetweb's listening socket, found once at start
int reserve_fd = -1;      // /dev/null, kept for the guard's accept; used by the guard alone

void refuse_waiting_connection()
{
    if (reserve_fd >= 0) {
        close(reserve_fd);
        reserve_fd = -1;
    }
    int fd = accept4(stats_listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
        static const std::string body = "Out of file descriptors: try again later\n";
        std::string reply = reply_header(503, "Service Unavailable", "", body.size()) + body;
        send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        close(fd);
    }
    reserve_fd = open("/dev/null", O_RDONLY | O_CLOEXEC); // when another thread took it first: next time
}

void *guard_listener(void *)
{
    for (;;) {
        // The reserve given up for the last connection often goes to
        // civetweb's accept, which is retrying at that moment: without it
        // the guard could not answer the next one, so it takes a descriptor
        // back as soon as one is free, looking every GUARD_MS.
        if (reserve_fd < 0)
            reserve_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        pollfd p{stats_listen_fd, POLLIN, 0};
        if (poll(&p, 1, reserve_fd < 0 ? GUARD_MS : -1) <= 0)
            continue;
        usleep(GUARD_MS * 1000); // civetweb takes a connection in microseconds when it can
        p.revents = 0;
        if (poll(&p, 1, 0) <= 0 || (p.revents & POLLIN) == 0)
            continue;
        int probe = fcntl(reserve_fd >= 0 ? reserve_fd : 2, F_DUPFD_CLOEXEC, 0);
        if (probe >= 0) {
            close(probe);
            continue;
        }
        if (errno == EMFILE || errno == ENFILE)
            refuse_waiting_connection();
    }
}

// Civetweb's listening socket on port: the one listening socket bound to it.
int find_listening_socket(int port)
{
    int found = -1;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr)
        return -1;
    while (dirent *e = readdir(d)) {
        int fd = atoi(e->d_name);
        int listening = 0;
        socklen_t len = sizeof listening;
        sockaddr_in a{};
        socklen_t alen = sizeof a;
        if (e->d_name[0] == '.' || getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening ||
            getsockname(fd, (sockaddr *)&a, &alen) != 0 || a.sin_family != AF_INET || ntohs(a.sin_port) != port)
            continue;
        found = fd;
    }
    closedir(d);
    return found;
}

} // namespace

// check_server_settings asks this first, to refuse a non-zero stats_port in a build without the
// listener.
bool metrics_available()
{
    return true;
}

// ThreadSanitizer builds: civetweb 1.15 formats the Date header of its own
// error replies with gmtime() on each of its request threads, a race inside
// the library that TSan reports through its interceptor. Only calls made from
// that library are exempted.
#if defined(__SANITIZE_THREAD__)
#define KV_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
// GCC defines __SANITIZE_THREAD__, while Clang answers through __has_feature. The test is nested
// because a preprocessor without __has_feature could not parse the call.
#define KV_TSAN 1
#endif
#endif
#ifdef KV_TSAN
// The sanitizer runtime looks this function up by its exact name, hence the C linkage and the
// place outside the unnamed namespace.
extern "C" const char *__tsan_default_suppressions()
{
    return "called_from_lib:libcivetweb.so\n";
}
#endif

int metrics_start(const config *settings)
{
    collectable = new server_collectable(*settings, (double)time(nullptr));
    char ports[32];
    snprintf(ports, sizeof ports, "%s:%d", settings->bind_loopback == 1 ? "127.0.0.1" : "0.0.0.0",
             settings->stats_port);
    // Eight requests at once, each bounded in size and time; no files served.
    // A connection that sends nothing holds a thread for the request timeout,
    // so N idle connections ahead of a scrape delay it by about N / 8 x 300 ms
    // (a real scrape takes milliseconds): a few hundred that keep coming back
    // can still push it past a 10 s scrape timeout, which is why the port is
    // for a trusted network (bind_loopback). civetweb's queue of accepted
    // connections (20) bounds the descriptors held besides the threads'.
    const char *options[] = {"listening_ports", ports, "num_threads", "8", "request_timeout_ms", "300",
                             "max_request_size", "8192", "enable_keep_alive", "no", nullptr};
    mg_callbacks callbacks{};
    callbacks.log_message = log_message;
    callbacks.begin_request = begin_request;
    mg_init_library(0);
    {
        std::lock_guard<std::mutex> guard(start_lock);
        starting = true;
    }
    mg_context *ctx = mg_start(&callbacks, nullptr, options);
    std::lock_guard<std::mutex> guard(start_lock);
    starting = false;
    if (ctx == nullptr) {
        fprintf(stderr, "ERROR on binding stats_port %d: %s\n", settings->stats_port,
                start_error.empty() ? "the metrics listener could not start" : start_error.c_str());
        return -1;
    }
    stats_listen_fd = find_listening_socket(settings->stats_port);
    reserve_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (stats_listen_fd < 0 || reserve_fd < 0) {
        fprintf(stderr, "ERROR on binding stats_port %d: %s\n", settings->stats_port,
                reserve_fd < 0 ? strerror(errno) : "the metrics listener's socket was not found");
        return -1;
    }
    pthread_t thread;
    int err = pthread_create(&thread, nullptr, render_thread, nullptr);
    if (err == 0)
        err = pthread_create(&thread, nullptr, guard_listener, nullptr);
    if (err != 0) {
        fprintf(stderr, "metrics listener: %s\n", strerror(err));
        return -1;
    }
    return 0;
}
