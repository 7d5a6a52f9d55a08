// Parallel compression: gzip members, one per input, several at once.
//
// The main thread reads each input in blocks of exactly 128 KiB into a ring
// of slots, hands each block to the workers, and writes the compressed
// blocks strictly in order, joining their check values; it alone reads,
// writes and reports, so a worker never has anything that can fail. Each
// block is a raw deflate stream primed with the last 32 KiB of the previous
// block's input and ended with a sync flush (the last one with a finish), so
// the bytes depend only on the input, the level and the strategy, never on
// how many workers run or when they finish. A slot is read into again only
// once its block was written: a slow output stops the reader, nothing grows.
//
// With several operands the ring holds the blocks of several members: the
// next input is read as soon as the last block of the one before it is
// handed over, so a small file is one task beside the blocks of a large one,
// and the read-ahead is what the ring holds, whatever the number of
// operands. Members are written in the order they were started, and the
// caller hears of each as it is complete. Alone, an input of one block is
// compressed by the main thread itself, the very bytes the single stream
// writes, and so is everything when no worker could start; a worker given
// that block writes the same bytes.
//
// Between blocks the workers also take tasks that the main thread hands
// them and waits for (a commit's closing of removed sources, whose blocks
// the last close frees); a task reports nothing and cannot fail the run.

#include "common/common.h"
#include "convert/convert.h"
#include "convert/hold.h"
#include "convert/pending.h"
#include "convert/tasks.h"
#include "stream/member.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

constexpr std::size_t block_size = std::size_t{128} * 1024;
constexpr std::size_t window_size = std::size_t{32} * 1024;
constexpr std::size_t header_size = gzip::header_size;
constexpr std::size_t trailer_size = gzip::trailer_size;
// A sync flush may add an empty stored block after what deflateBound allows
// for a finish.
constexpr std::size_t flush_margin = 64;
constexpr std::size_t name_size = 1024;

struct slot {
	// The previous block's last window_size bytes, then the block, then
	// one byte more: reading past the block tells whether another one
	// follows, and that byte begins the next block.
	unsigned char *input;
	std::size_t dictionary_length;
	std::size_t length;
	bool last;
	// Room for the header, the compressed block, and the trailer.
	unsigned char *output;
	std::size_t compressed;
	unsigned long check;
	bool failed;
	// Guarded by the engine's mutex.
	bool done;
	// The member the block belongs to, and whether it is its first.
	unsigned long long member;
	bool first;
};

struct member;

struct worker {
	parallel_engine *engine;
	z_stream stream;
	pthread_t thread;
	bool started;
};

} // namespace

struct parallel_engine {
	pthread_mutex_t mutex;
	pthread_cond_t work;
	pthread_cond_t finished;
	slot *slots;
	std::size_t slot_count;
	worker *workers;
	int worker_count;
	int started;
	std::size_t output_room;
	unsigned long full_block_op;
	// Block sequence numbers, counted over the whole run; block n uses slot
	// n % slot_count. Guarded by mutex.
	unsigned long long submitted;
	unsigned long long taken;
	bool stopping;
	unsigned char header[header_size];
	// The main thread's alone: the members, as many as slots; the blocks
	// filled and written, and the members begun and finished, over the run.
	member *members;
	unsigned long long next;
	unsigned long long written;
	unsigned long long members_begun;
	unsigned long long members_done;
	// The newest member is still being read; a block is being written.
	bool reading;
	bool writing;
	// Tasks that run_tasks hands out, taken before blocks: the main thread
	// waits for them. Guarded by mutex.
	task_list tasks;
};

namespace {

void *allocate(std::size_t size)
{
	void *p = std::malloc(size);
	if (p == nullptr)
		fatal("out of memory");
	return p;
}

void compress_slot(slot &s, z_stream &z, std::size_t room)
{
	unsigned char *data = s.input + window_size;
	s.check =
		crc32(crc32(0L, Z_NULL, 0), data, static_cast<uInt>(s.length));
	deflateReset(&z);
	int primed = Z_OK;
	if (s.dictionary_length > 0)
		primed = deflateSetDictionary(
			&z, data - s.dictionary_length,
			static_cast<uInt>(s.dictionary_length));
	z.next_in = data;
	z.avail_in = static_cast<uInt>(s.length);
	z.next_out = s.output + header_size;
	z.avail_out = static_cast<uInt>(room);
	int ret = deflate(&z, s.last ? Z_FINISH : Z_SYNC_FLUSH);
	s.failed = primed != Z_OK || (s.last ? ret != Z_STREAM_END
					     : ret != Z_OK || z.avail_in != 0 ||
						       z.avail_out == 0);
	s.compressed = room - z.avail_out;
}

void *work(void *argument)
{
	auto *self = static_cast<worker *>(argument);
	parallel_engine &e = *self->engine;
	for (;;) {
		slot *s = nullptr;
		int task = -1;
		{
			hold h(e.mutex);
			while (e.taken == e.submitted &&
			       !task_waiting(e.tasks) && !e.stopping)
				pthread_cond_wait(&e.work, &e.mutex);
			if (task_waiting(e.tasks))
				task = e.tasks.next++;
			else if (e.taken == e.submitted)
				return nullptr;
			else
				s = &e.slots[e.taken++ % e.slot_count];
		}
		if (s == nullptr) {
			run_task(e.tasks, task, e.mutex, e.finished);
			continue;
		}
		compress_slot(*s, self->stream, e.output_room);
		{
			hold h(e.mutex);
			s->done = true;
		}
		pthread_cond_signal(&e.finished);
	}
}

// Returns false with errno set when the descriptor takes no more.
bool write_all(int fd, const unsigned char *data, std::size_t length)
{
	while (length > 0) {
		ssize_t n = write(fd, data, length);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			return false;
		data += n;
		length -= static_cast<std::size_t>(n);
	}
	return true;
}

// What the main thread keeps about a member from its first block read to its
// last written. A member is recorded in the slot ring's order, so at most
// one per slot is unfinished.
struct member {
	int output;
	void (*done)();
	unsigned long check;
	unsigned long total;
	char name[name_size];
};

slot &slot_of(const parallel_engine &e, unsigned long long n)
{
	// A pool that exists has at least five slots.
	// NOLINTNEXTLINE(clang-analyzer-core.DivideZero)
	return e.slots[n % e.slot_count];
}

member &member_of(const parallel_engine &e, unsigned long long n)
{
	// NOLINTNEXTLINE(clang-analyzer-core.DivideZero)
	return e.members[n % e.slot_count];
}

// A member's input: a stream, or else a descriptor read as it is.
struct input_file {
	std::FILE *stream;
	int fd;
};

// As fread reads: until want bytes came or the end; a failure ends the run
// in its words.
std::size_t read_up_to(int fd, unsigned char *data, std::size_t want)
{
	std::size_t got = 0;
	while (got < want) {
		ssize_t n = read(fd, data + got, want - got);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			fatal_errno("fread");
		if (n == 0)
			break;
		got += static_cast<std::size_t>(n);
	}
	return got;
}

// Fills a slot with the next block: the byte read past the previous block,
// if carried, then as much as a full block and one byte more want.
void read_block(const input_file &input, slot &s, std::size_t carried)
{
	unsigned char *data = s.input + window_size;
	std::size_t want = block_size + 1 - carried;
	std::size_t n = 0;
	if (input.stream == nullptr) {
		n = read_up_to(input.fd, data + carried, want);
	} else {
		n = std::fread(data + carried, 1, want, input.stream);
		// Bytes from a read that also failed are not trusted.
		if (std::ferror(input.stream) != 0)
			fatal_errno("fread");
	}
	std::size_t length = carried + n;
	s.last = length <= block_size;
	s.length = s.last ? length : block_size;
	s.done = false;
}

// While a block is written, a failure is its member's: the oldest one
// unfinished, so no member before it is left to write.
void write_block(parallel_engine &e, slot &s)
{
	member &m = member_of(e, s.member);
	e.writing = true;
	unsigned char *start = s.output + header_size;
	std::size_t length = s.compressed;
	if (s.failed) {
		char message[1100];
		(void)std::snprintf(
			message, sizeof message,
			"%s: internal error: deflate stream corrupt", m.name);
		fatal(message);
	}
	if (s.first) {
		start -= header_size;
		length += header_size;
		std::memcpy(start, e.header, header_size);
	}
	m.check = s.length == block_size
			  ? crc32_combine_op(m.check, s.check, e.full_block_op)
			  : crc32_combine(m.check, s.check,
					  static_cast<z_off_t>(s.length));
	m.total += s.length;
	if (s.last) {
		gzip::write_trailer(start + length, m.check, m.total);
		length += trailer_size;
	}
	if (!write_all(m.output, start, length)) {
		// The single stream writes its last data and the trailer in
		// gzclose; a failure there is reported as that close.
		if (s.last)
			fatal("failed gzclose");
		char message[1100];
		(void)std::snprintf(message, sizeof message, "%s: %s", m.name,
				    std::strerror(errno));
		fatal(message);
	}
	e.written++;
	if (s.last) {
		if (m.done != nullptr)
			m.done();
		e.members_done++;
	}
	e.writing = false;
}

// Writes the oldest unwritten block, waiting for it if must_wait; returns
// whether it wrote one.
bool write_oldest(parallel_engine &e, bool must_wait)
{
	if (e.written == e.next)
		return false;
	slot &s = slot_of(e, e.written);
	{
		hold h(e.mutex);
		while (!s.done) {
			if (!must_wait)
				return false;
			pthread_cond_wait(&e.finished, &e.mutex);
		}
	}
	write_block(e, s);
	return true;
}

// Without a worker, the main thread compresses the block itself; counted
// as submitted and taken all the same, so that block n stays in slot n.
void compress_here(parallel_engine &e, slot &s)
{
	compress_slot(s, e.workers[0].stream, e.output_room);
	s.done = true;
	e.next++;
	hold h(e.mutex);
	e.submitted++;
	e.taken++;
}

void submit(parallel_engine &e, slot &s)
{
	if (e.started == 0) {
		compress_here(e, s);
		return;
	}
	e.next++;
	{
		hold h(e.mutex);
		e.submitted++;
	}
	pthread_cond_signal(&e.work);
}

// The slot for the next block, free once the block that used it before was
// written.
slot &free_slot(parallel_engine &e)
{
	while (write_oldest(e, false))
		;
	if (e.next - e.written == e.slot_count)
		write_oldest(e, true);
	return slot_of(e, e.next);
}

void finish_until(parallel_engine &e, unsigned long long members)
{
	while (e.members_done < members)
		write_oldest(e, true);
}

// The engine that members were started on, for the failure hook, which
// takes no arguments.
parallel_engine *overlapping = nullptr;

} // namespace

namespace {

void start_member_from(const input_file &input, int output,
		       const char *output_name, void (*done)(),
		       compress_pool &pool)
{
	parallel_engine &e = *pool.engine;
	overlapping = &e;
	slot *s = &free_slot(e);
	member &m = member_of(e, e.members_begun);
	m.output = output;
	m.done = done;
	m.check = crc32(0L, Z_NULL, 0);
	m.total = 0;
	(void)std::snprintf(m.name, sizeof m.name, "%s", output_name);
	s->member = e.members_begun++;
	s->first = true;
	s->dictionary_length = 0;
	e.reading = true;
	read_block(input, *s, 0);
	// Alone, an input of one block is the single stream's member, made
	// here: no worker is busy between members.
	if (s->last && !pool.overlapping && e.written == e.next) {
		compress_here(e, *s);
	} else {
		for (;;) {
			submit(e, *s);
			if (s->last)
				break;
			slot *previous = s;
			s = &free_slot(e);
			unsigned char *previous_data =
				previous->input + window_size;
			std::memcpy(s->input,
				    previous_data + block_size - window_size,
				    window_size);
			s->dictionary_length = window_size;
			s->input[window_size] = previous_data[block_size];
			s->member = previous->member;
			s->first = false;
			read_block(input, *s, 1);
		}
	}
	e.reading = false;
}

} // namespace

void start_member(std::FILE *input, int output, const char *output_name,
		  void (*done)(), compress_pool &pool)
{
	start_member_from({input, -1}, output, output_name, done, pool);
	// Everything was read; a failed close of the input loses nothing.
	(void)std::fclose(input);
}

void start_member(int input, int output, const char *output_name,
		  void (*done)(), compress_pool &pool)
{
	start_member_from({nullptr, input}, output, output_name, done, pool);
}

void finish_members(compress_pool &pool, unsigned long long unfinished)
{
	parallel_engine &e = *pool.engine;
	if (e.members_begun - e.members_done > unfinished)
		finish_until(e, e.members_begun - unfinished);
}

unsigned long long unfinished_members(const compress_pool &pool)
{
	const parallel_engine &e = *pool.engine;
	return e.members_begun - e.members_done;
}

void finish_started_members()
{
	parallel_engine *e = overlapping;
	if (e == nullptr || e->writing)
		return;
	finish_until(*e, e->members_begun - (e->reading ? 1 : 0));
}

void begin_tasks(compress_pool &pool, void (*task)(int))
{
	parallel_engine &e = *pool.engine;
	begin_task_list(e.tasks, e.mutex, task);
}

void add_task(compress_pool &pool)
{
	parallel_engine &e = *pool.engine;
	add_to_task_list(e.tasks, e.mutex, e.work);
}

void end_tasks(compress_pool &pool)
{
	parallel_engine &e = *pool.engine;
	end_task_list(e.tasks, e.mutex, e.finished);
}

// The table of a process's descriptors grows by doubling, and while other
// threads share it each growth waits for the kernel's RCU grace period
// (milliseconds here, five times in a run of 1,000 files in place). Grown
// once while the process has one thread, to what a run in place may hold
// open: three descriptors for each of 1,024 pending conversions and those
// under way, within the limit.
void grow_descriptor_table()
{
	constexpr rlim_t enough = 4096;
	struct rlimit limit = {};
	if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
		return;
	rlim_t highest = limit.rlim_cur < enough ? limit.rlim_cur : enough;
	for (int fd = 0; fd <= 2 && highest > 0; fd++) {
		int copy = fcntl(fd, F_DUPFD_CLOEXEC,
				 static_cast<int>(highest) - 1);
		// Failing, it leaves a descriptor open and costs no data.
		if (copy >= 0) {
			(void)close_range(static_cast<unsigned>(copy),
					  static_cast<unsigned>(copy), 0);
			return;
		}
		if (errno != EBADF)
			return;
	}
}

compress_pool::compress_pool(int threads, const char *mode)
    : engine(nullptr), overlapping(false)
{
	if (threads < 2)
		return;
	int level = mode[2] - '0';
	int strategy = Z_DEFAULT_STRATEGY;
	if (mode[3] == 'f')
		strategy = Z_FILTERED;
	else if (mode[3] == 'h')
		strategy = Z_HUFFMAN_ONLY;
	else if (mode[3] == 'R')
		strategy = Z_RLE;

	auto *e = static_cast<parallel_engine *>(
		allocate(sizeof(parallel_engine)));
	std::memset(static_cast<void *>(e), 0, sizeof *e);
	engine = e;
	pthread_mutex_init(&e->mutex, nullptr);
	pthread_cond_init(&e->work, nullptr);
	pthread_cond_init(&e->finished, nullptr);
	gzip::write_header(e->header, level, strategy);
	e->full_block_op = crc32_combine_gen(static_cast<z_off_t>(block_size));

	e->worker_count = threads;
	e->workers = static_cast<worker *>(
		allocate(sizeof(worker) * static_cast<std::size_t>(threads)));
	std::memset(static_cast<void *>(e->workers), 0,
		    sizeof(worker) * static_cast<std::size_t>(threads));
	for (int i = 0; i < threads; i++) {
		worker &w = e->workers[i];
		w.engine = e;
		int ret = deflateInit2(&w.stream, level, Z_DEFLATED, -15, 8,
				       strategy);
		if (ret != Z_OK)
			fatal("out of memory");
	}
	e->output_room =
		deflateBound(&e->workers[0].stream, block_size) + flush_margin;

	// Blocks in flight, two and a half per worker: a worker that the
	// system holds up leaves the others enough to do, and each slot is
	// what a block holds in memory, so this stays within 1 MiB a thread.
	e->slot_count = static_cast<std::size_t>(threads) * 5 / 2;
	e->slots = static_cast<slot *>(allocate(sizeof(slot) * e->slot_count));
	std::memset(static_cast<void *>(e->slots), 0,
		    sizeof(slot) * e->slot_count);
	e->members =
		static_cast<member *>(allocate(sizeof(member) * e->slot_count));
	for (std::size_t i = 0; i < e->slot_count; i++) {
		e->slots[i].input = static_cast<unsigned char *>(
			allocate(window_size + block_size + 1));
		e->slots[i].output = static_cast<unsigned char *>(
			allocate(header_size + e->output_room + trailer_size));
	}

	// A worker that cannot start leaves its share to the others, or, when
	// none started, to the main thread: the output stays the same. The
	// workers take no signal: those that end a run remove its new file in
	// place, and that must not race the main thread, which holds them back
	// while the file comes and goes.
	grow_descriptor_table();
	sigset_t all;
	sigset_t previous;
	sigfillset(&all);
	pthread_sigmask(SIG_SETMASK, &all, &previous);
	for (int i = 0; i < threads; i++) {
		worker &w = e->workers[i];
		w.started = pthread_create(&w.thread, nullptr, work, &w) == 0;
		e->started += w.started ? 1 : 0;
	}
	pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

compress_pool::~compress_pool()
{
	parallel_engine *e = engine;
	if (e == nullptr)
		return;
	{
		hold h(e->mutex);
		e->stopping = true;
	}
	pthread_cond_broadcast(&e->work);
	for (int i = 0; i < e->worker_count; i++) {
		if (e->workers[i].started)
			pthread_join(e->workers[i].thread, nullptr);
		deflateEnd(&e->workers[i].stream);
	}
	for (std::size_t i = 0; i < e->slot_count; i++) {
		std::free(e->slots[i].input);
		std::free(e->slots[i].output);
	}
	std::free(e->slots);
	std::free(e->members);
	std::free(e->workers);
	pthread_cond_destroy(&e->work);
	pthread_cond_destroy(&e->finished);
	pthread_mutex_destroy(&e->mutex);
	std::free(e);
}

void copy_compress_parallel(std::FILE *input, int output,
			    const char *output_name, compress_pool &pool)
{
	start_member(input, output, output_name, nullptr, pool);
	finish_members(pool, 0);
	if (close(output) != 0)
		fatal("failed gzclose");
}
