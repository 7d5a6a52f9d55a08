// Durability, by what the run measures. One syncfs makes a group durable
// with one journal commit, but waits for every other process's dirty data
// on the file system; an fsync of a file waits for no one else's data, but
// fsyncs in turn cost a journal commit each. Submitted all at once through
// the kernel's asynchronous I/O, a group's fsyncs are taken by one or a few
// commits. Measured on this kind of disk, shared and busy, making 1,000 new
// files of 4 KiB durable beside dd rewriting 1.5 GB that stays dirty (runs
// taken in turn, their median and range): fsyncs in turn 8.8 s (0.3 to
// 38), one syncfs 4.4 s (2.5 to 7.2), the fsyncs at once 0.15 s (0.11 to
// 0.55). Idle, a group keeps its one syncfs, which the fsyncs at once were
// not measured to beat.
// So:
//   - a group of one: an fsync;
//   - little else dirty (dirty and writeback in /proc/meminfo no more than
//     the group's own data plus 8 MiB): one syncfs of each file system;
//   - otherwise the fsyncs of all its files at once. Where the kernel has
//     no asynchronous I/O, or refuses some of them, those left are fsynced
//     in turn, and the rest get one syncfs as soon as the fsyncs spent, or
//     those left at the cheapest of the first four, would cost more than a
//     syncfs is expected to: the last one the run measured or, before any,
//     the others' dirty data at 1 GiB/s.
//   A group whose files the last group's fsyncs foretell to cost more than
//   that starts with syncfs.
// The fsync, not fdatasync: the output's owner, mode and times are part of
// it, and fdatasync leaves them out of its promise.

#include "inplace/durability.h"

#include "common/messages.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <linux/aio_abi.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace {

// What a syncfs is taken to cost, before one is measured, while others'
// data waits to be written: their dirty and writeback bytes at this rate.
constexpr long long guessed_bytes_per_ms = 1 << 20;
// Unknown counts as much.
constexpr long long unknown_dirty_bytes = 1LL << 30;
// How many fsyncs of a group foretell what the rest will cost.
constexpr int foreseen_after = 4;

// What this run measured of the two ways of making data durable: its last
// syncfs of a group, and its last mean fsync of one file; -1 until then.
long long syncfs_cost = -1;
long long fsync_cost = -1;

// The data the rest of the system has yet to write: dirty and writeback in
// /proc/meminfo, less what the group itself wrote. Unknown counts as much.
long long other_dirty_bytes(const group &g)
{
	char text[4096];
	int fd = open("/proc/meminfo", O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return unknown_dirty_bytes;
	ssize_t length = read(fd, text, sizeof text - 1);
	(void)close(fd);
	if (length <= 0)
		return unknown_dirty_bytes;
	text[length] = '\0';
	long long kib = 0;
	constexpr const char *fields[] = {"\nDirty:", "\nWriteback:"};
	for (const char *field : fields) {
		const char *at = std::strstr(text, field);
		if (at == nullptr)
			return unknown_dirty_bytes;
		kib += std::strtoll(at + std::strlen(field), nullptr, 10);
	}
	long long others = (kib << 10) - g.bytes;
	return others > 0 ? others : 0;
}

// One syncfs of each file system among the entries from first on; false if
// one fails.
bool sync_file_systems(const group &g, int first)
{
	for (int i = first; i < g.count; i++) {
		bool seen = false;
		for (int j = first; j < i && !seen; j++)
			seen = entries[j].c.directory_device ==
			       entries[i].c.directory_device;
		if (!seen && syncfs(entries[i].c.output) != 0)
			return false;
	}
	return true;
}

// The fsyncs of a group in flight together, one control block each.
iocb fsync_blocks[most_pending];
iocb *fsync_list[most_pending];
io_event fsync_events[most_pending];
bool fsync_answered[most_pending];

// The run's context of the kernel's asynchronous I/O, which the C library
// does not wrap: set up once, for as many fsyncs as a group can hold, and
// left to the exit, since taking one down waits for a grace period of the
// kernel's (tens of milliseconds here). 0 where there is none.
aio_context_t io_context(int capacity)
{
	static bool tried = false;
	static aio_context_t context = 0;
	if (!tried) {
		tried = true;
		if (syscall(SYS_io_setup, capacity, &context) != 0)
			context = 0;
	}
	return context;
}

// Fsyncs every entry at once through the kernel's asynchronous I/O, so that
// the journal commits them in one or a few transactions where fsyncs in turn
// cost one each. Returns how many entries, from the first, it made durable;
// those after them were never submitted (no asynchronous I/O here, or not
// for this file system) and are left to the plain calls. A failed fsync ends
// the run as in fsync_while_cheaper, and so does a failed wait, after which
// what the submitted fsyncs found is unknown: asking again could miss an
// error that the first one already took.
int fsync_together(const group &g)
{
	aio_context_t context = io_context(g.capacity);
	if (context == 0)
		return 0;
	for (int i = 0; i < g.count; i++) {
		fsync_blocks[i] = {};
		fsync_blocks[i].aio_data = static_cast<__u64>(i);
		fsync_blocks[i].aio_lio_opcode = IOCB_CMD_FSYNC;
		fsync_blocks[i].aio_fildes =
			static_cast<__u32>(entries[i].c.output);
		fsync_list[i] = &fsync_blocks[i];
		fsync_answered[i] = false;
	}
	long long started = monotonic_ns();
	int submitted = 0;
	while (submitted < g.count) {
		long taken =
			syscall(SYS_io_submit, context, g.count - submitted,
				fsync_list + submitted);
		if (taken <= 0)
			break;
		submitted += static_cast<int>(taken);
	}
	int done = 0;
	int first_failed = g.count;
	int failure = 0;
	while (done < submitted) {
		long got = syscall(SYS_io_getevents, context, submitted - done,
				   submitted - done, fsync_events, nullptr);
		if (got < 0 && errno == EINTR)
			continue;
		if (got <= 0) {
			if (got == 0)
				errno = EIO;
			int unknown = 0;
			while (fsync_answered[unknown])
				unknown++;
			fatal_about_errno(entries[unknown].c.output_name);
		}
		for (long k = 0; k < got; k++) {
			const io_event &event = fsync_events[k];
			int i = static_cast<int>(event.data);
			fsync_answered[i] = true;
			if (event.res < 0 && i < first_failed) {
				first_failed = i;
				failure = static_cast<int>(-event.res);
			}
		}
		done += static_cast<int>(got);
	}
	if (first_failed < g.count) {
		errno = failure;
		fatal_about_errno(entries[first_failed].c.output_name);
	}
	if (submitted > 0)
		fsync_cost = (monotonic_ns() - started) / submitted;
	return submitted;
}

// Fsyncs the entries in turn, from first, while that costs less than a
// syncfs at price; returns where it stopped, after which syncfs takes over.
int fsync_while_cheaper(const group &g, int first, long long price)
{
	long long spent = 0;
	long long cheapest = -1;
	int fsynced = first;
	while (fsynced < g.count) {
		const entry &e = entries[fsynced];
		long long started = monotonic_ns();
		if (fsync(e.c.output) != 0)
			fatal_about_errno(e.c.output_name);
		long long took = monotonic_ns() - started;
		spent += took;
		// The first fsyncs also wait for the write-back started early
		// of the files after them, so the rest are foreseen from the
		// cheapest of a few.
		if (cheapest < 0 || took < cheapest)
			cheapest = took;
		fsynced++;
		bool dearer = spent >= price ||
			      (fsynced - first >= foreseen_after &&
			       (g.count - fsynced) * cheapest > price);
		if (g.count > 1 && dearer)
			break;
	}
	if (fsynced > first)
		fsync_cost = spent / (fsynced - first);
	return fsynced;
}

// A new file in a directory that cannot be synced itself stays open for the
// syncfs that makes the directory's entries durable.
void close_new_files(const group &g)
{
	for (int i = 0; i < g.count; i++) {
		entry &e = entries[i];
		if (e.c.directory_unreadable)
			continue;
		int fd = e.c.output;
		e.c.output = -1;
		if (close(fd) != 0)
			fatal_about_errno(e.c.output_name);
	}
}

} // namespace

long long monotonic_ns()
{
	struct timespec now = {};
	(void)clock_gettime(CLOCK_MONOTONIC, &now);
	return now.tv_sec * 1000000000LL + now.tv_nsec;
}

// Step 1, by the rule of the head comment. A failed syncfs is then found
// file by file: an fsync that succeeds says that file's data is durable,
// whatever else failed.
void make_data_durable(const group &g)
{
	long long others = g.count > 1 ? other_dirty_bytes(g) : 0;
	bool quiet = g.count > 1 && others <= g.bytes + (8 << 20);
	long long syncfs_price =
		syncfs_cost >= 0 ? syncfs_cost
				 : others / guessed_bytes_per_ms * 1000000;
	bool syncfs_first = quiet || (g.count > 1 && fsync_cost >= 0 &&
				      g.count * fsync_cost > syncfs_price);
	// Entries from here on are made durable by syncfs.
	int by_file_system = 0;
	if (!syncfs_first) {
		int together = g.count > 1 ? fsync_together(g) : 0;
		by_file_system =
			together < g.count
				? fsync_while_cheaper(g, together, syncfs_price)
				: g.count;
	}
	if (by_file_system < g.count) {
		long long started = monotonic_ns();
		bool synced = sync_file_systems(g, by_file_system);
		syncfs_cost = monotonic_ns() - started;
		for (int i = by_file_system; !synced && i < g.count; i++)
			if (fsync(entries[i].c.output) != 0)
				fatal_about_errno(entries[i].c.output_name);
	}
	close_new_files(g);
}

// Step 3. A directory that cannot be read (write and search permission
// only) was opened as a path alone; its entries are made durable with the
// file system of a new file in it.
void sync_directories(const group &g)
{
	for (int i = 0; i < g.count; i++) {
		const entry &e = entries[i];
		bool seen = false;
		for (int j = 0; j < i && !seen; j++)
			seen = same_directory(entries[j].c, e.c);
		if (seen)
			continue;
		int status = e.c.directory_unreadable ? syncfs(e.c.output)
						      : fsync(e.c.directory);
		if (status != 0)
			fatal_about_errno(e.c.output_name);
	}
}
