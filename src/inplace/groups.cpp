// The new files of a run in place, and their commit in groups.
//
// Each conversion writes its result to a new file of the tool's own beside
// its output name and stays pending, its source untouched. A group of
// pending conversions is committed in this order:
//   1. the data of every new file is made durable (durability.cpp);
//   2. each new file is renamed over its output name;
//   3. each directory involved is synced once;
//   4. each source is removed (moved aside, checked, unlinked), unless it
//      is kept on purpose; the check for a source changed while it was read
//      comes just before, so what was appended while the group waited stays.
// So every operand keeps the guarantee it had alone: its source goes only
// after its output's data and name are on disk. A crash at any moment
// leaves, for each operand, its source or its complete output or both.
//
// A group grows until the work it holds (the time since the last commit
// ended) is 20 times what that commit cost, so that the syncs take about a
// twentieth of a run at most, or to a bound: the descriptors, 1,024
// conversions, 64 MiB of new data, one second since its first conversion
// was done. It is also committed at the end of the operands, before a
// failure is reported (the failing conversion is rolled back first), and
// before an operand that could see a pending conversion: so the end state
// of a run is that of its operands converted one after another. The new
// files' registry and the signals that remove them are registry.cpp's.

#include "inplace/pending.h"

#include "common/common.h"
#include "common/messages.h"
#include "inplace/durability.h"
#include "inplace/inplace.h"
#include "inplace/registry.h"
#include "pools/pool.h"
#include "stream/member.h"
#include "stream/stream.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

// The bounds of a group besides its descriptors (see the head comment).
constexpr off_t most_pending_bytes = off_t{64} << 20;
constexpr long long most_waiting_ns = 1000000000;
constexpr long long work_per_commit = 20;
// From this size a new file's write-back is started as its copy ends, to go
// on while the next files are converted. A smaller one is left to the
// commit's sync, which writes a thousand of them in the time that starting
// their write-back one by one takes.
constexpr off_t early_write_back = 128 << 10;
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
constexpr std::size_t names_each = 2 * name_size + NAME_MAX + 1;

// How many of the entries are pending, and how many after them under way.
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

// A copy of name at store, which moves past it; *base, which points into
// name, moves into the copy with it.
const char *store_name(char *&store, const char *name, const char **base)
{
	std::size_t length = std::strlen(name) + 1;
	std::memcpy(store, name, length);
	if (base != nullptr)
		*base = store + (*base - name);
	const char *copy = store;
	store += length;
	return copy;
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
	group g = {count, pending_bytes, group_limit};
	make_data_durable(g);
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
			fatal_about_errno(e.c.output_name);
	}
	sync_directories(g);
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
			report_about(e.c.source_name, source_changed);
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
		entries[i] = entries[committed + i];
		entries[committed + i].state = unused;
	}
	forget_committed();
}

} // namespace

// Those under way first, as they come before the end of the operands or the
// operand whose conflict asks for the commit.
void commit_in_place(run_state &run)
{
	if (under_way > 0)
		finish_under_way(run);
	commit_between(run);
}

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
				commit_in_place(run);
				return;
			}
	}
}

namespace {

// At most what a conversion's output can take: compressed, its source's
// size and a few bytes a block; decompressed, what deflate's largest ratio
// gives, and the source's size, which data that is not gzip decodes to.
unsigned long long output_bound(const conversion &c, bool decompressing)
{
	auto size = static_cast<unsigned long long>(c.read.st_size);
	return decompressing ? size * 1032 + size : size + size / 64;
}

// Closer, once room is short: decompressed, what the last member's trailer
// says (all of it for one member under 4 GiB), or the source's size.
unsigned long long output_estimate(const conversion &c, bool decompressing)
{
	auto size = static_cast<unsigned long long>(c.read.st_size);
	unsigned char trailer[4] = {};
	if (!decompressing)
		return output_bound(c, false);
	if (size >= 18 &&
	    pread(c.source, trailer, sizeof trailer, c.read.st_size - 4) == 4) {
		unsigned long long last = gzip::get32(trailer);
		size = last > size ? last : size;
	}
	return size + size / 64;
}

// What c and those under way still have to write, as one of the two.
unsigned long long still_to_write(const conversion &c, bool decompressing,
				  bool close)
{
	auto of = close ? output_estimate : output_bound;
	unsigned long long wanted = of(c, decompressing);
	for (int i = count; i < count + under_way; i++)
		wanted += of(entries[i].c, decompressing);
	return wanted;
}

} // namespace

void make_way_for_data(const conversion &c, run_state &run)
{
	bool freed_by_commit = false;
	for (int i = 0; i < count + under_way && !freed_by_commit; i++)
		freed_by_commit =
			entries[i].c.read.st_dev == c.directory_device;
	struct statvfs fs = {};
	if (!freed_by_commit || fstatvfs(c.directory, &fs) != 0)
		return;
	// Room for the file system's own blocks and pages besides the data.
	constexpr unsigned long long margin = 1 << 20;
	auto room = static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize;
	if (room >= margin + still_to_write(c, run.decompressing, false) ||
	    room >= margin + still_to_write(c, run.decompressing, true))
		return;
	commit_in_place(run);
}

bool commit_frees_room(int fd)
{
	struct stat output = {};
	if (fstat(fd, &output) != 0)
		return false;
	for (int i = 0; i < count; i++)
		if (!entries[i].keep_source &&
		    entries[i].c.read.st_dev == output.st_dev)
			return true;
	return false;
}

void make_way_for_file(const conversion &c, run_state &run)
{
	for (int i = 0; i < count + under_way; i++) {
		const struct stat &p = entries[i].c.read;
		if (p.st_dev == c.read.st_dev && p.st_ino == c.read.st_ino) {
			commit_in_place(run);
			return;
		}
	}
}

void start_conversion(run_state &run)
{
	static bool watching = false;
	if (!watching) {
		watching = true;
		group_began = monotonic_ns();
		watch_ending_signals();
	}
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
			e.c.source_name = store_name(rest, c.source_name,
						     &e.c.source_base);
			e.c.output_name = store_name(rest, c.output_name,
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
		fatal_about_errno(c.output_name);
	}
	// Its store is taken again by a later conversion under way. The old
	// copy stays whole until then, whichever the signal handler reads.
	char *store = names + names_used;
	e.temporary = store_name(store, e.temporary, nullptr);
	e.c.source_name = store_name(store, c.source_name, &e.c.source_base);
	e.c.output_name = store_name(store, c.output_name, &e.c.output_base);
	names_used = static_cast<std::size_t>(store - names);
	e.keep_source = keep_source;
	count++;
	under_way--;
	pending_bytes += written_size.st_size;
	long long now = monotonic_ns();
	if (count == 1)
		first_held = now;
	if (count >= group_limit || pending_bytes >= most_pending_bytes ||
	    (last_commit >= 0 &&
	     now - group_began >= work_per_commit * last_commit) ||
	    now - first_held >= most_waiting_ns)
		commit_between(run);
}
