#include "StorageHandler.h"

#include "KVMessageFormat.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <unistd.h>

// Per set, all created by storage_init and alive until the process ends.
static int *fds;            // set file descriptors
static sem_t *mutex;        // held by one writer or by the group of current readers
static sem_t *readerLocks;  // guards readCounters
static int *readCounters;   // readers inside the set; guarded by readerLocks

unsigned modulus(const unsigned char *num, int size, unsigned divisor)
{
    (void)size; // only the first divisor bytes decide, whatever the length
    unsigned rem = 0;
    for (unsigned i = 0; i < divisor; i++)
        rem += num[i] % divisor;
    return rem % divisor;
}

// Bytes past the key's terminator are not part of the key, so they count as
// zero: otherwise the empty key sent with leftover bytes after its terminator
// would land in a set chosen by those bytes and be found there only by chance.
// Every key of one character or more reads exactly the raw bytes.
unsigned set_of(const char *key)
{
    unsigned char head[setSize] = {};
    for (int i = 0; i < setSize && key[i] != '\0'; i++)
        head[i] = (unsigned char)key[i];
    return modulus(head, FIELD_SIZE, setSize);
}

static void sem_wait_retry(sem_t *s)
{
    while (sem_wait(s) != 0 && errno == EINTR) {
    }
}

// Reader-preferring: the first reader in takes mutex for the whole group and
// the last one out releases it, so mutex has no owner.
static void enter_reader(unsigned s)
{
    sem_wait_retry(&readerLocks[s]);
    if (++readCounters[s] == 1)
        sem_wait_retry(&mutex[s]);
    sem_post(&readerLocks[s]);
}

static void leave_reader(unsigned s)
{
    sem_wait_retry(&readerLocks[s]);
    if (--readCounters[s] == 0)
        sem_post(&mutex[s]);
    sem_post(&readerLocks[s]);
}

int storage_init()
{
    return storage_init_in(".");
}

int storage_init_in(const char *dir)
{
    if (fds == nullptr) {
        fds = (int *)calloc(setSize, sizeof *fds);
        mutex = (sem_t *)calloc(setSize, sizeof *mutex);
        readerLocks = (sem_t *)calloc(setSize, sizeof *readerLocks);
        readCounters = (int *)calloc(setSize, sizeof *readCounters);
    } else {
        for (int i = 0; i < setSize; i++) {
            close(fds[i]);
            sem_destroy(&mutex[i]);
            sem_destroy(&readerLocks[i]);
        }
    }
    for (int i = 0; i < setSize; i++) {
        char name[setSize + 20];
        snprintf(name, sizeof name, "File%d.txt", i);
        char path[4096];
        snprintf(path, sizeof path, "%s/%s", dir, name);
        fds[i] = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0700);
        if (fds[i] < 0) {
            // Running on without the set would silently lose every write to it.
            printf("\n[Unable to Open File%d.txt]\n", i);
            fflush(stdout);
            exit(1);
        }
        sem_init(&readerLocks[i], 0, 1);
        sem_init(&mutex[i], 0, 1);
        readCounters[i] = 0;
    }
    return 0;
}

int64_t file_search(const char *key, char *value, int index)
{
    char record[RECORD_SIZE];
    for (int64_t offset = 0;; offset += RECORD_SIZE) {
        // Positional reads: the scan shares no file position with other threads.
        ssize_t n = pread(fds[index], record, RECORD_SIZE, offset);
        if (n < RECORD_SIZE)
            return -1; // end of file, error, or a torn trailing record
        if (field_equal(record, key)) {
            if (value != nullptr)
                memcpy(value, record + FIELD_SIZE, FIELD_SIZE);
            return offset;
        }
    }
}

// Writes all of one record at offset; 0, or -1 (reported) on failure.
static int write_record(int fd, const char *record, int64_t offset, const char *what)
{
    size_t done = 0;
    while (done < RECORD_SIZE) {
        ssize_t n = pwrite(fd, record + done, RECORD_SIZE - done, offset + (int64_t)done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC;
            perror(what);
            return -1;
        }
        done += (size_t)n;
    }
    return 0;
}

// Appends go after the last whole record, so a torn tail gets overwritten.
static int64_t append_offset(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return 0;
    return (int64_t)st.st_size / RECORD_SIZE * RECORD_SIZE;
}

int file_get(const char *key, char *value)
{
    unsigned s = set_of(key);
    enter_reader(s);
    int64_t offset = file_search(key, value, (int)s);
    leave_reader(s);
    return offset >= 0 ? 1 : 0;
}

int file_put(const char *key, const char *value)
{
    unsigned s = set_of(key);
    sem_wait_retry(&mutex[s]);
    int64_t offset = file_search(key, nullptr, (int)s);
    if (offset < 0)
        offset = append_offset(fds[s]);
    char record[RECORD_SIZE];
    memcpy(record, key, FIELD_SIZE);
    memcpy(record + FIELD_SIZE, value, FIELD_SIZE);
    int result = write_record(fds[s], record, offset, "file_put: write");
    sem_post(&mutex[s]);
    return result;
}

int file_del(const char *key)
{
    unsigned s = set_of(key);
    sem_wait_retry(&mutex[s]);
    int result = 0;
    int64_t offset = file_search(key, nullptr, (int)s);
    if (offset >= 0) {
        static const char zeros[RECORD_SIZE] = {};
        result = write_record(fds[s], zeros, offset, "file_del: write") == 0 ? 1 : -1;
    }
    sem_post(&mutex[s]);
    return result;
}
