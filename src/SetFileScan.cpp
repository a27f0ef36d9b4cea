/*
 * Reads a set file in large chunks and sorts each whole record into one of four kinds, so that
 * callers can count, print or copy records by kind. scan_set_file lays the overlay's patches over
 * each chunk, classifies the records through a map of the key texts already met, adds to the
 * counts, then hands each record to the visitor. The patches must have gone through pending_writes
 * first, because the scan walks them once, in record order.
 */
#include "SetFileScan.h"

#include "Journal.h"
#include "KVMessageFormat.h"
#include "StorageHandler.h"

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <unordered_map>
#include <vector>

int64_t unreachable_records(const set_file_stats &st)
{
    return st.empty_key + st.duplicate + st.other_set;
}

std::string set_file_name(unsigned set)
{
    char name[32];
    snprintf(name, sizeof name, "File%u.txt", set);
    return name;
}

std::string set_file_path(const char *dir, unsigned set)
{
    return std::string(dir) + "/" + set_file_name(set);
}

static bool all_zero(const char *p, size_t len)
{
    for (size_t i = 0; i < len; i++)
        if (p[i] != 0)
            return false;
    return true;
}

// The text and its terminator take len + 1 bytes: for a 3-byte text the check starts at byte 4. A
// terminator in the field's last byte leaves nothing to check and gives false.
static bool bytes_after_terminator(const char *field)
{
    size_t len = (size_t)field_len(field);
    return len + 1 < FIELD_SIZE && !all_zero(field + len + 1, FIELD_SIZE - len - 1);
}

int scan_set_file(int fd, unsigned set, set_file_stats &st, const record_visitor &visit, const set_overlay *overlay)
{
    st = set_file_stats{};
    std::vector<char> buf((size_t)SCAN_RECORDS * RECORD_SIZE);
    // Key text -> its first record in this file: the one every lookup finds.
    std::unordered_map<std::string, int64_t> first_of;
    size_t next_patch = 0;
    for (int64_t offset = 0;;) {
        ssize_t n = fd >= 0 ? read_full(fd, buf.data(), buf.size(), offset) : 0;
        if (n < 0)
            return -1;
        size_t whole = (size_t)n / RECORD_SIZE, count = whole;
        // Only a short read ends the scan, so a file that exactly fills the buffer takes one more
        // read, of 0 bytes.
        bool file_ends = (size_t)n < buf.size();
        if (overlay != nullptr) {
            const std::vector<record_patch> &p = overlay->patches;
            int64_t first = offset / RECORD_SIZE;
            for (; next_patch < p.size(); next_patch++) {
                int64_t rec = p[next_patch].record;
                if (rec >= first + (int64_t)count) {
                    // Past the file's end: an append, right after the last record.
                    if (!file_ends || rec != first + (int64_t)count || count == SCAN_RECORDS)
                        break;
                    count++;
                }
                ssize_t got = read_full(overlay->fd, buf.data() + (rec - first) * RECORD_SIZE, RECORD_SIZE,
                                        p[next_patch].at);
                if (got != RECORD_SIZE) {
                    if (got >= 0)
                        errno = EIO; // the journal shrank under us
                    return -1;
                }
            }
            if (count > whole)
                n = (ssize_t)(count * RECORD_SIZE); // the torn tail, if any, was overwritten
            // Appends that filled the buffer may go on: with 2047 records in the file and 3
            // appends, this round holds 2048 records, and the next reads nothing and takes the
            // other 2.
            file_ends = file_ends && count < SCAN_RECORDS;
        }
        for (size_t k = 0; k < count; k++, st.records++) {
            const char *rec = buf.data() + k * RECORD_SIZE;
            record_info info{rec, st.records, RECORD_REACHABLE, -1, all_zero(rec, RECORD_SIZE),
                             bytes_after_terminator(rec), bytes_after_terminator(rec + FIELD_SIZE)};
            size_t len = (size_t)field_len(rec);
            if (set_of(rec) != set) {
                // An all-zero record here is what a delete leaves in a file that is not the empty
                // key's; an empty key with other bytes set counts as the other set's.
                info.kind = len == 0 && info.zeroed ? RECORD_EMPTY_KEY : RECORD_OTHER_SET;
            } else {
                // try_emplace keeps the index already stored, so it->second stays the first record
                // however many repeats follow.
                auto [it, fresh] = first_of.try_emplace(std::string(rec, len), st.records);
                if (!fresh) {
                    info.kind = len == 0 ? RECORD_EMPTY_KEY : RECORD_DUPLICATE;
                    info.first = it->second;
                }
            }
            switch (info.kind) {
            case RECORD_REACHABLE:
                st.reachable++;
                st.live += !info.zeroed;
                break;
            case RECORD_EMPTY_KEY: st.empty_key++; break;
            case RECORD_DUPLICATE: st.duplicate++; break;
            case RECORD_OTHER_SET: st.other_set++; break;
            }
            st.zeroed += info.zeroed;
            st.after_terminator += info.key_after_terminator || info.value_after_terminator;
            if (visit) {
                int r = visit(info);
                if (r != 0)
                    return r;
            }
        }
        offset += (int64_t)(count * RECORD_SIZE);
        if (file_ends) {
            // With 512-byte records, 1300 bytes read make 2 records and a torn tail of 276.
            st.torn_tail = n - (ssize_t)(count * RECORD_SIZE);
            st.bytes = offset + st.torn_tail;
            return 0;
        }
    }
}

// The pending entries of set s as a dump reads them: for each record they
// write, the offset in the journal of the image its last entry leaves. 16
// bytes per entry, so bounded by the journal's ring, whatever the set files'
// size.
void pending_writes(std::vector<record_patch> &patches)
{
    // Stable: of several entries for one record, the last one counts.
    std::stable_sort(patches.begin(), patches.end(),
                     [](const record_patch &a, const record_patch &b) { return a.record < b.record; });
    // Entries for records 3, 1, 3 sort to 1, 3, 3 and leave two patches, the second from the later
    // entry. kept never passes i, so no patch is overwritten before it is read.
    size_t kept = 0;
    for (size_t i = 0; i < patches.size(); i++) {
        if (kept > 0 && patches[kept - 1].record == patches[i].record)
            patches[kept - 1] = patches[i];
        else
            patches[kept++] = patches[i];
    }
    patches.resize(kept);
}
