// The new files of a run in place, and their commit in groups.
//
// Each conversion writes its result to a new file of the tool's own beside
// its output name and stays pending, its source untouched; a new file of
// 128 KiB or more has its write-back started at once, to go on while the
// next files are converted. A group of pending conversions is committed in
// this order:
//   1. the data of every new file is made durable;
//   2. each new file is renamed over its output name;
//   3. each directory involved is synced once;
//   4. each source is removed (moved aside, checked, unlinked), unless it
//      is kept on purpose; the check for a source changed while it was read
//      comes just before, so what was appended while the group waited stays.
// So every operand keeps the guarantee it had alone: its source goes only
// after its output's data and name are on disk. A crash at any moment
// leaves, for each operand, its source or its complete output or both.
//
// The size of a group, by time. Each commit is timed, and the next group
// grows until the work it holds (the time since that commit ended) is 20
// times what the commit cost, so that the syncs take about a twentieth of
// a run at most; the first group of a run, with nothing measured yet, grows
// to the bounds alone. The bounds: the descriptors (three for each pending
// conversion: its directory, source and new file), counted as free when the
// second conversion of the run starts, those a caller left open included,
// with room for one more under way; 1,024 conversions; 64 MiB of new data;
// one second since the group's first conversion was done. A group is also
// committed at the end of the operands, before a failure is reported (the
// failing conversion is rolled back first), and before an operand that could
// see a pending conversion: so the end state of a run is that of its
// operands converted one after another.
//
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

// Until it is renamed, a new file is removed at exit and at every signal
// whose default action ends the process, which then ends it by that signal.
// The signals are held back while a file and its record come or go together:
// at its creation, its rename and the whole removal of its source. Those
// that a fault raises (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGABRT) are
// held too, since another process can send them as well: a kernel that finds
// one of them blocked when the thread itself faults ends the process at once,
// without the clean-up, as SIGKILL would. That is sound because the windows
// hold nothing but system calls on descriptors and names formed before them,
// and a system call given a bad address fails with EFAULT rather than
// faulting: the program cannot raise a fault of its own inside a window.
// Signals 32 and 33 belong to the C library and cannot be held or caught.

#include "convert/pending.h"

#include "common/common.h"
#include "convert/convert.h"
#include "convert/run.h"
#include "pools/pool.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <linux/aio_abi.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace {

// The bounds of a group besides its descriptors (see the head comment).
constexpr int most_pending = 1024;
constexpr off_t most_pending_bytes = off_t{64} << 20;
constexpr long long most_waiting_ns = 1000000000;
constexpr long long work_per_commit = 20;
// From this size a new file's write-back is started as its copy ends, to go
// on while the next files are converted. A smaller one is left to the
// commit's sync, which writes a thousand of them in the time that starting
// their write-back one by one takes.
constexpr off_t early_write_back = 128 << 10;
// What a syncfs is taken to cost, before one is measured, while others'
// data waits to be written: their dirty and writeback bytes at this rate.
constexpr long long guessed_bytes_per_ms = 1 << 20;
// Unknown counts as much.
constexpr long long unknown_dirty_bytes = 1LL << 30;
// How many fsyncs of a group foretell what the rest will cost.
constexpr int foreseen_after = 4;
// Descriptors a pending conversion holds: its directory, source, new file.
constexpr int descriptors_each = 3;
// Beyond the pending conversions: the conversion under way (its directory,
// source, new file and a copy of each of the last two for the streams),
// /proc/meminfo during a commit, and two for the C library (a message
// catalogue) or a sanitizer's runtime.
constexpr int descriptors_spare = 8;
// One under way: its directory, source, new file and the source's stream.
constexpr int descriptors_under_way = 4;
constexpr std::size_t name_size = 1024;
// Conversions under way at once: created, their copies not yet complete.
constexpr int most_under_way = 64;
constexpr std::size_t names_each = 2 * name_size + NAME_MAX + 1;

enum : int { unused = 0, written = 1, renamed = 2 };

struct entry {
	conversion c;
	// The new file's name in the names below, set before state says
	// written.
	const char *temporary;
	off_t size;
	bool keep_source;
	bool source_changed;
	// Read by the signal handler: the new file is there to remove while
	// it is written.
	volatile std::sig_atomic_t state;
};

// The pending conversions, then those under way from index count, oldest
// first. Global because a signal handler has to reach them.
entry entries[most_pending + most_under_way];
int count = 0;
int under_way = 0;
// A group is being committed: a failure then commits nothing more.
bool committing = false;
off_t pending_bytes = 0;
// Until the descriptors are counted, as the second conversion of a run
// starts: a run of one operand needs no more than it opens.
int group_limit = most_pending;
// The names of the entries (source, output, new file), packed, so that only
// what is used is touched.
char names[std::size_t{most_pending + 1} * names_each];
std::size_t names_used = 0;
// Those of the conversions under way, one store each, taken in turn.
char under_way_names[most_under_way][names_each];
unsigned next_under_way = 0;

// The clock of the group: when it began (the end of the last commit, or the
// start of the run's first conversion), when its first conversion was done,
// and what the last commit cost; until the first commit, nothing bounds the
// group's work but its waiting.
long long group_began = 0;
long long first_held = 0;
long long last_commit = -1;
// What this run measured of the two ways of making data durable: its last
// syncfs of a group, and its last mean fsync of one file; -1 until then.
long long syncfs_cost = -1;
long long fsync_cost = -1;

long long monotonic_ns()
{
	struct timespec now = {};
	(void)clock_gettime(CLOCK_MONOTONIC, &now);
	return now.tv_sec * 1000000000LL + now.tv_nsec;
}

// Every signal whose default action ends the process, but for the real-time
// ones, which are added by their range.
constexpr int ending_signals[] = {
	SIGHUP,    SIGINT,  SIGQUIT, SIGUSR1, SIGUSR2,   SIGPIPE,
	SIGALRM,   SIGTERM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF,
	SIGSTKFLT, SIGIO,   SIGPWR,  SIGSYS,  SIGILL,    SIGTRAP,
	SIGABRT,   SIGBUS,  SIGFPE,  SIGSEGV,
};

sigset_t ending_set()
{
	sigset_t set;
	sigemptyset(&set);
	for (int number : ending_signals)
		sigaddset(&set, number);
	for (int number = SIGRTMIN; number <= SIGRTMAX; number++)
		sigaddset(&set, number);
	return set;
}

void remove_written()
{
	for (entry &e : entries) {
		if (e.state == written) {
			e.state = unused;
			(void)unlinkat(e.c.directory, e.temporary, 0);
		}
	}
}

// A write past the file-size limit raises SIGXFSZ in the writing process
// itself; ignored, the write fails with EFBIG and is reported as any failed
// write is, with the conversions before it committed. The same signal sent
// by another process ends the run as every other ending signal does.
bool raised_by_the_limit(int number, const siginfo_t *info)
{
	return number == SIGXFSZ && info != nullptr &&
	       info->si_code == SI_USER && info->si_pid == getpid();
}

// Installed with SA_NODEFER: once the handler is taken off, the raise ends
// the process by the same signal, as if the tool had never caught it.
extern "C" void end_by_signal(int number, siginfo_t *info, void * /*context*/)
{
	if (raised_by_the_limit(number, info))
		return;
	struct sigaction action = {};
	action.sa_handler = SIG_DFL;
	sigemptyset(&action.sa_mask);
	(void)sigaction(number, &action, nullptr);
	remove_written();
	(void)raise(number);
}

void catch_signal(int number)
{
	struct sigaction action = {};
	// One ignored or handled when the run started stays so (a run under
	// nohup keeps ignoring the hangup).
	if (sigaction(number, nullptr, &action) != 0 ||
	    action.sa_handler != SIG_DFL)
		return;
	action = {};
	action.sa_sigaction = end_by_signal;
	action.sa_flags = static_cast<int>(SA_SIGINFO | SA_NODEFER);
	sigemptyset(&action.sa_mask);
	(void)sigaction(number, &action, nullptr);
}

bool commit_group(run_state &run);

} // namespace

// A failure ends the run: the conversion under way is rolled back, and those
// finished before it are committed, as if each had been done alone. A source
// the commit keeps because it changed is reported there, and the failure's
// own message still follows. A failure in a commit leaves its new files to
// be removed at exit.
void commit_before_failure(run_state &run)
{
	if (committing)
		return;
	// Those before the failing one are done first, as they would have
	// been alone; a failure among them is reported instead, once this
	// hook has rolled back and committed for it.
	arm_failure(run);
	finish_under_way(run);
	on_failure(nullptr, nullptr);
	for (int i = count; i < count + under_way; i++) {
		entry &e = entries[i];
		if (e.state == written) {
			e.state = unused;
			(void)unlinkat(e.c.directory, e.temporary, 0);
		}
	}
	under_way = 0;
	(void)commit_group(run);
}

namespace {

// Whether fd is open: only a free number makes fcntl fail with EBADF.
bool is_open(long fd)
{
	return fcntl(static_cast<int>(fd), F_GETFD) >= 0 || errno != EBADF;
}

// The descriptor numbers below the limit that are free now, counted up to
// wanted. A new descriptor takes the lowest free number and fails once that
// would be the limit, so descriptors a caller left open, however high,
// take room from the run.
long free_descriptors(long limit, long wanted)
{
	int listing = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (listing >= 0) {
		long open_below = 0;
		alignas(dirent64) char buffer[4096];
		ssize_t length = 0;
		while ((length = getdents64(listing, buffer, sizeof buffer)) >
		       0) {
			for (ssize_t at = 0; at < length;) {
				const auto *d =
					reinterpret_cast<const dirent64 *>(
						buffer + at);
				at += d->d_reclen;
				char *end = nullptr;
				long fd = std::strtol(d->d_name, &end, 10);
				if (end != d->d_name && *end == '\0' &&
				    fd != listing && fd < limit)
					open_below++;
			}
		}
		(void)close(listing);
		if (length == 0)
			return limit - open_below;
	}
	// Without /proc: probed one by one, as far as needed.
	long free = 0;
	for (long fd = 0; fd < limit && free < wanted; fd++)
		if (!is_open(fd))
			free++;
	return free;
}

// As many conversions as the descriptors can hold while one more is under
// way: those free now and those the pending ones and those under way hold,
// which nothing else of the run keeps open between two conversions. At
// least one.
int limit_from_descriptors()
{
	long held = long{count} * descriptors_each;
	held += long{under_way} * descriptors_under_way;
	constexpr long wanted =
		long{most_pending} * descriptors_each + descriptors_spare;
	struct rlimit limit = {};
	if (getrlimit(RLIMIT_NOFILE, &limit) != 0 ||
	    limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > LONG_MAX)
		return most_pending;
	long room = (free_descriptors(static_cast<long>(limit.rlim_cur),
				      wanted - held) +
		     held - descriptors_spare) /
		    descriptors_each;
	if (room < 1)
		return 1;
	return room < most_pending ? static_cast<int>(room) : most_pending;
}

void start_watching()
{
	static bool watching = false;
	if (watching)
		return;
	watching = true;
	group_began = monotonic_ns();
	(void)std::atexit(remove_written);
	for (int number : ending_signals)
		catch_signal(number);
	for (int number = SIGRTMIN; number <= SIGRTMAX; number++)
		catch_signal(number);
}

// Holds the ending signals back while a file and its record come or go
// together.
struct signals_held {
	signals_held() : previous()
	{
		sigset_t set = ending_set();
		pthread_sigmask(SIG_BLOCK, &set, &previous);
	}
	~signals_held()
	{
		pthread_sigmask(SIG_SETMASK, &previous, nullptr);
	}
	signals_held(const signals_held &) = delete;
	signals_held &operator=(const signals_held &) = delete;

private:
	sigset_t previous;
};

// A name of the tool's own beside base: ".notes.gz.gzc-tmp-k3x9qa". Hidden
// from the usual patterns, it still says what it is if SIGKILL leaves it
// behind, and it fits NAME_MAX whatever the length of base.
bool private_name(char *name, const char *base, const char *marker)
{
	constexpr std::size_t random_length = 6;
	constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz234567";
	// Asked for 32 names at a time: a run of many files needs two names
	// for each.
	static unsigned char bytes[32 * random_length];
	static std::size_t used = sizeof bytes;
	if (used == sizeof bytes) {
		if (getrandom(bytes, sizeof bytes, 0) !=
		    static_cast<ssize_t>(sizeof bytes))
			return false;
		used = 0;
	}
	char tail[random_length + 1];
	for (std::size_t i = 0; i < random_length; i++)
		tail[i] = letters[bytes[used + i] % (sizeof letters - 1)];
	used += random_length;
	tail[random_length] = '\0';
	int room = static_cast<int>(NAME_MAX - 1 - std::strlen(marker) -
				    random_length);
	(void)std::snprintf(name, NAME_MAX + 1, ".%.*s%s%s", room, base, marker,
			    tail);
	return true;
}

// A copy of name in the entries' store, and where its base begins in it.
const char *keep_name(const char *name, const char *base, const char **kept)
{
	std::size_t length = std::strlen(name) + 1;
	char *copy = names + names_used;
	std::memcpy(copy, name, length);
	names_used += length;
	*kept = copy + (base - name);
	return copy;
}

// "PROG: NAME: what", without ending the run.
void report(const char *name, const char *what)
{
	(void)std::fprintf(stderr, "%s: %s: %s\n", program_name, name, what);
}

[[noreturn]] void commit_failed(const entry &e)
{
	char message[name_size + 128];
	(void)std::snprintf(message, sizeof message, "%s: %s", e.c.output_name,
			    std::strerror(errno));
	fatal(message);
}

bool same_directory(const conversion &a, const conversion &b)
{
	return a.directory_device == b.directory_device &&
	       a.directory_inode == b.directory_inode;
}

// The names of the conversions pending and under way, by directory, in a
// filter that says which certainly are not among them: an operand's names
// are compared with theirs only when the filter lets them through, not
// with every one of a group of a thousand.
constexpr std::size_t seen_bits = std::size_t{1} << 16;
unsigned char names_seen[seen_bits / 8];

std::size_t seen_bit(const conversion &c, const char *base)
{
	// FNV-1a over the directory's identity and the name.
	unsigned long long h = 14695981039346656037ULL;
	auto mix = [&h](unsigned long long byte) {
		h = (h ^ byte) * 1099511628211ULL;
	};
	for (int i = 0; i < 8; i++) {
		mix((c.directory_inode >> (8 * i)) & 0xff);
		mix((c.directory_device >> (8 * i)) & 0xff);
	}
	for (const char *p = base; *p != '\0'; p++)
		mix(static_cast<unsigned char>(*p));
	return static_cast<std::size_t>(h % seen_bits);
}

void mark_seen(const conversion &c)
{
	const char *bases[] = {c.source_base, c.output_base};
	for (const char *base : bases) {
		std::size_t bit = seen_bit(c, base);
		names_seen[bit / 8] = static_cast<unsigned char>(
			names_seen[bit / 8] | (1U << (bit % 8)));
	}
}

bool maybe_seen(const conversion &c, const char *base)
{
	std::size_t bit = seen_bit(c, base);
	return (names_seen[bit / 8] & (1U << (bit % 8))) != 0;
}

// After a commit: only those still under way, at the front.
void forget_committed()
{
	std::memset(names_seen, 0, sizeof names_seen);
	for (int i = 0; i < under_way; i++)
		mark_seen(entries[i].c);
}

// The data the rest of the system has yet to write: dirty and writeback in
// /proc/meminfo, less what the group itself wrote. Unknown counts as much.
long long other_dirty_bytes()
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
	long long others = (kib << 10) - pending_bytes;
	return others > 0 ? others : 0;
}

// One syncfs of each file system among the entries from first on; false if
// one fails.
bool sync_file_systems(int first)
{
	for (int i = first; i < count; i++) {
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
aio_context_t run_context()
{
	static bool tried = false;
	static aio_context_t context = 0;
	if (!tried) {
		tried = true;
		if (syscall(SYS_io_setup, group_limit, &context) != 0)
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
int fsync_together()
{
	aio_context_t context = run_context();
	if (context == 0)
		return 0;
	for (int i = 0; i < count; i++) {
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
	while (submitted < count) {
		long taken = syscall(SYS_io_submit, context, count - submitted,
				     fsync_list + submitted);
		if (taken <= 0)
			break;
		submitted += static_cast<int>(taken);
	}
	int done = 0;
	int first_failed = count;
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
			commit_failed(entries[unknown]);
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
	if (first_failed < count) {
		errno = failure;
		commit_failed(entries[first_failed]);
	}
	if (submitted > 0)
		fsync_cost = (monotonic_ns() - started) / submitted;
	return submitted;
}

// Fsyncs the entries in turn, from first, while that costs less than a
// syncfs at price; returns where it stopped, after which syncfs takes over.
int fsync_while_cheaper(int first, long long price)
{
	long long spent = 0;
	long long cheapest = -1;
	int fsynced = first;
	while (fsynced < count) {
		const entry &e = entries[fsynced];
		long long started = monotonic_ns();
		if (fsync(e.c.output) != 0)
			commit_failed(e);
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
			       (count - fsynced) * cheapest > price);
		if (count > 1 && dearer)
			break;
	}
	if (fsynced > first)
		fsync_cost = spent / (fsynced - first);
	return fsynced;
}

// A new file in a directory that cannot be synced itself stays open for the
// syncfs that makes the directory's entries durable.
void close_new_files()
{
	for (int i = 0; i < count; i++) {
		entry &e = entries[i];
		if (e.c.directory_unreadable)
			continue;
		int fd = e.c.output;
		e.c.output = -1;
		if (close(fd) != 0)
			commit_failed(e);
	}
}

// Step 1, by the rule of the head comment. A failed syncfs is then found
// file by file: an fsync that succeeds says that file's data is durable,
// whatever else failed.
void make_data_durable()
{
	long long others = count > 1 ? other_dirty_bytes() : 0;
	bool quiet = count > 1 && others <= pending_bytes + (8 << 20);
	long long syncfs_price =
		syncfs_cost >= 0 ? syncfs_cost
				 : others / guessed_bytes_per_ms * 1000000;
	bool syncfs_first = quiet || (count > 1 && fsync_cost >= 0 &&
				      count * fsync_cost > syncfs_price);
	// Entries from here on are made durable by syncfs.
	int by_file_system = 0;
	if (!syncfs_first) {
		int together = count > 1 ? fsync_together() : 0;
		by_file_system =
			together < count
				? fsync_while_cheaper(together, syncfs_price)
				: count;
	}
	if (by_file_system < count) {
		long long started = monotonic_ns();
		bool synced = sync_file_systems(by_file_system);
		syncfs_cost = monotonic_ns() - started;
		for (int i = by_file_system; !synced && i < count; i++)
			if (fsync(entries[i].c.output) != 0)
				commit_failed(entries[i]);
	}
	close_new_files();
}

// Step 3. A directory that cannot be read (write and search permission
// only) was opened as a path alone; its entries are made durable with the
// file system of a new file in it.
void sync_directories()
{
	for (int i = 0; i < count; i++) {
		const entry &e = entries[i];
		bool seen = false;
		for (int j = 0; j < i && !seen; j++)
			seen = same_directory(entries[j].c, e.c);
		if (seen)
			continue;
		int status = e.c.directory_unreadable ? syncfs(e.c.output)
						      : fsync(e.c.directory);
		if (status != 0)
			commit_failed(e);
	}
}

// Gives a file moved aside its name back, unless the name was taken again
// meanwhile; where the file system cannot say, it is given back regardless.
void put_back(int directory, const char *aside, const char *base)
{
	if (renameat2(directory, aside, directory, base, RENAME_NOREPLACE) !=
		    0 &&
	    errno == EINVAL)
		(void)renameat(directory, aside, directory, base);
}

// Data appended or rewritten while the source was read, or while its group
// waited, is in the source alone, so it stays.
bool unchanged(const conversion &c)
{
	struct stat after = {};
	return fstat(c.source, &after) == 0 &&
	       after.st_size == c.read.st_size &&
	       after.st_mtim.tv_sec == c.read.st_mtim.tv_sec &&
	       after.st_mtim.tv_nsec == c.read.st_mtim.tv_nsec;
}

// Step 4 for one source: removed only if it is unchanged and its name still
// leads to the file that was read. It is first moved to a name of the
// tool's own, so that what is checked is what is removed, however the names
// around it change meanwhile. A failed removal leaves the source and is not
// reported. Returns false when the source was kept because it changed.
// The caller holds the signals back.
bool remove_source(const conversion &c)
{
	char aside[NAME_MAX + 1];
	bool named = private_name(aside, c.source_base, ".gzc-rm-");
	if (!unchanged(c))
		return false;
	if (!named ||
	    renameat(c.directory, c.source_base, c.directory, aside) != 0)
		return true;
	struct stat found = {};
	bool same = fstatat(c.directory, aside, &found, 0) == 0 &&
		    found.st_dev == c.read.st_dev &&
		    found.st_ino == c.read.st_ino;
	if (same && unlinkat(c.directory, aside, 0) == 0)
		return true;
	put_back(c.directory, aside, c.source_base);
	// Another file took the name while this one was read.
	return same;
}

// The last close of a removed source frees its blocks, which costs more
// than the rest of its removal.
void close_entry(int i)
{
	entry &e = entries[i];
	if (e.c.output >= 0)
		(void)close(e.c.output);
	(void)close(e.c.source);
	(void)close(e.c.directory);
}

// Returns false when a source was kept because it changed, which was
// reported.
bool commit_group(run_state &run)
{
	if (count == 0)
		return true;
	long long started = monotonic_ns();
	committing = true;
	make_data_durable();
	for (int i = 0; i < count; i++) {
		entry &e = entries[i];
		bool moved = false;
		{
			signals_held held;
			moved = renameat(e.c.directory, e.temporary,
					 e.c.directory, e.c.output_base) == 0;
			if (moved)
				e.state = renamed;
		}
		if (!moved)
			commit_failed(e);
	}
	sync_directories();
	// Each close goes to another thread as soon as its source is removed,
	// so that freeing the blocks of one goes on beside the next removal.
	pool *workers = count > 1 ? commit_workers(run) : nullptr;
	bool spreading = workers != nullptr;
	if (spreading)
		begin_pool_tasks(*workers, close_entry);
	for (int i = 0; i < count; i++) {
		{
			signals_held held;
			entry &e = entries[i];
			e.source_changed =
				!e.keep_source && !remove_source(e.c);
		}
		if (spreading)
			add_pool_task(*workers);
		else
			close_entry(i);
	}
	if (spreading)
		end_pool_tasks(*workers);
	bool all_removed = true;
	for (int i = 0; i < count; i++) {
		entry &e = entries[i];
		if (e.source_changed) {
			report(e.c.source_name,
			       "changed while being read; not removed");
			all_removed = false;
		}
		e.state = unused;
	}
	count = 0;
	pending_bytes = 0;
	names_used = 0;
	group_began = monotonic_ns();
	last_commit = group_began - started;
	committing = false;
	return all_removed;
}

// Between conversions: a source kept because it changed ends the run there.
// Those under way move to the front, and a failure still rolls them back.
void commit_between(run_state &run)
{
	int committed = count;
	if (!commit_group(run))
		std::exit(1);
	if (committed == 0)
		return;
	if (under_way == 0) {
		forget_committed();
		return;
	}
	signals_held held;
	for (int i = 0; i < under_way; i++) {
		entry &from = entries[committed + i];
		entry &to = entries[i];
		to.c = from.c;
		to.temporary = from.temporary;
		to.size = from.size;
		to.keep_source = from.keep_source;
		to.state = from.state;
		from.state = unused;
	}
	forget_committed();
}

// Before a commit that an operand's conflict asks for: those under way
// first, as they come before it.
void commit_for_conflict(run_state &run)
{
	if (under_way > 0)
		finish_under_way(run);
	commit_between(run);
}

} // namespace

void make_way_for_names(const conversion &c, run_state &run)
{
	if (!maybe_seen(c, c.source_base) && !maybe_seen(c, c.output_base))
		return;
	for (int i = 0; i < count + under_way; i++) {
		const conversion &p = entries[i].c;
		if (!same_directory(p, c))
			continue;
		const char *taken[] = {p.source_base, p.output_base};
		for (const char *name : taken)
			if (std::strcmp(name, c.source_base) == 0 ||
			    std::strcmp(name, c.output_base) == 0) {
				commit_for_conflict(run);
				return;
			}
	}
}

void make_way_for_file(const conversion &c, run_state &run)
{
	for (int i = 0; i < count + under_way; i++) {
		const struct stat &p = entries[i].c.read;
		if (p.st_dev == c.read.st_dev && p.st_ino == c.read.st_ino) {
			commit_for_conflict(run);
			return;
		}
	}
}

void start_conversion(run_state &run)
{
	start_watching();
	static bool counted = false;
	if (count + under_way == 0 || counted)
		return;
	counted = true;
	group_limit = limit_from_descriptors();
	if (count >= group_limit)
		commit_between(run);
}

int conversions_under_way()
{
	return under_way;
}

bool room_under_way()
{
	// Each one under way holds more descriptors than a pending one.
	return under_way < most_under_way &&
	       count + 2 * (under_way + 1) <= group_limit;
}

namespace {

// A copy of name in store, and where its base begins in it.
const char *store_name(char *&store, const char *name, const char *base,
		       const char **kept)
{
	std::size_t length = std::strlen(name) + 1;
	std::memcpy(store, name, length);
	const char *copy = store;
	store += length;
	*kept = copy + (base - name);
	return copy;
}

} // namespace

bool create_new_file(conversion &c, mode_t mode)
{
	entry &e = entries[count + under_way];
	// Kept with the conversion's names once the file is there.
	char *store = under_way_names[next_under_way % most_under_way];
	char *temporary = store;
	// Marked before it is there: a name marked in vain costs a comparison.
	mark_seen(c);
	for (int attempt = 0; attempt < 100; attempt++) {
		if (!private_name(temporary, c.output_base, ".gzc-tmp-"))
			return false;
		signals_held held;
		int fd = openat(c.directory, temporary,
				O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW |
					O_CLOEXEC,
				mode);
		if (fd >= 0) {
			c.output = fd;
			char *rest = store + std::strlen(temporary) + 1;
			e.c = c;
			e.c.source_name =
				store_name(rest, c.source_name, c.source_base,
					   &e.c.source_base);
			e.c.output_name =
				store_name(rest, c.output_name, c.output_base,
					   &e.c.output_base);
			e.temporary = temporary;
			e.state = written;
			next_under_way++;
			under_way++;
			return true;
		}
		if (errno != EEXIST)
			return false;
	}
	return false;
}

void hold_conversion(bool keep_source, run_state &run)
{
	entry &e = entries[count];
	const conversion &c = e.c;
	struct stat written_size = {};
	if (fstat(c.output, &written_size) != 0 ||
	    (written_size.st_size >= early_write_back &&
	     sync_file_range(c.output, 0, 0, SYNC_FILE_RANGE_WRITE) != 0)) {
		char message[name_size + 128];
		(void)std::snprintf(message, sizeof message, "%s: %s",
				    c.output_name, std::strerror(errno));
		fatal(message);
	}
	// Its store is taken again by a later conversion under way. The old
	// copy stays whole until then, whichever the signal handler reads.
	const char *unused_base = nullptr;
	e.temporary = keep_name(e.temporary, e.temporary, &unused_base);
	e.c.source_name =
		keep_name(c.source_name, c.source_base, &e.c.source_base);
	e.c.output_name =
		keep_name(c.output_name, c.output_base, &e.c.output_base);
	e.keep_source = keep_source;
	e.size = written_size.st_size;
	count++;
	under_way--;
	pending_bytes += e.size;
	long long now = monotonic_ns();
	if (count == 1)
		first_held = now;
	if (count >= group_limit || pending_bytes >= most_pending_bytes ||
	    (last_commit >= 0 &&
	     now - group_began >= work_per_commit * last_commit) ||
	    now - first_held >= most_waiting_ns)
		commit_between(run);
}

void commit_in_place(run_state &run)
{
	if (under_way > 0)
		finish_under_way(run);
	commit_between(run);
}
