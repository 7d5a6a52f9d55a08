// Several operands decompressed at once.
//
// Each small input is a task, an entry of the ordered ring (pool.h): a
// worker reads it whole and decodes it into a buffer of the task's own (in
// place, into the new file too), and the main thread finishes the tasks in
// operand order, doing what the single stream does after the decoding. A
// worker never reports, and settles only what is certain: an input that is
// no gzip member (copied as it is), or members that decode and check,
// followed by nothing, zeros or bytes that begin no member. Anything else is
// given back, and at its turn the single stream (stream/decompress.cpp)
// decodes it again and says what it always says. zlib reads each header
// here as there, and ISA-L, where it is, the rest (stream/member.h): a
// member taken here is one the single stream takes. An input large enough
// for pools/decode_one.cpp waits for its turn and is decoded as alone.
//
// Memory is the tasks': each holds at most input_limit of input and
// output_limit of output, and buffers grown past keep_limit are given back
// once the task is done.

#include "common/common.h"
#include "common/messages.h"
#include "pools/pool.h"
#include "pools/pools.h"
#include "stream/member.h"
#include "stream/stream.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zlib.h>

namespace {

constexpr std::size_t name_size = 1024;
constexpr std::size_t input_limit = std::size_t{4} << 20;
constexpr std::size_t output_limit = std::size_t{6} << 20;
constexpr std::size_t keep_limit = std::size_t{1} << 20;
// For the file system's own blocks beside the data.
constexpr std::uint64_t room_margin = std::uint64_t{1} << 20;

enum class verdict : unsigned char { clean, garbage, again };

struct task {
	// Set by the main thread before the task is handed over. In place,
	// both descriptors are the conversion's and output is the new file,
	// which the worker writes; to standard output, output is -1 and the
	// input's descriptor is the task's own.
	int input;
	int output;
	// In place, the free space below which the worker leaves the output
	// to be written at the task's turn.
	std::uint64_t room_wanted;
	// What the messages call the input, and in place the operand.
	char name[name_size];
	char operand[name_size];
	// Called at the task's turn, once its output is complete.
	void (*complete)(void *, bool);
	void *context;
	// The worker's until done.
	unsigned char *in;
	std::size_t in_room;
	unsigned char *out;
	std::size_t out_room;
	std::size_t out_length;
	verdict result;
};

// The decoders of one worker, made in its own thread.
struct decoders {
	gzip::member_decoder member;
	bool made;
};

} // namespace

struct many_engine {
	// The workers, and the ring of tasks: task n, counted over the run,
	// uses tasks[n % task_count].
	pool threads;
	task *tasks;
	std::size_t task_count;
	// Tasks handed over at once: all of them, unless each holds a
	// descriptor of its own and fewer are free.
	std::size_t in_flight;
	bool descriptors_counted;
	decoders *workers;
	// What a task given back is decoded with at its turn.
	decode_pool *alone;
	// The main thread is finishing a task: a failure there is that task's,
	// and nothing after it may be finished before the message.
	bool finishing;
	bool all_clean;
};

namespace {

// Grows a buffer to room bytes at least; false when there is no memory.
bool have_room(unsigned char *&buffer, std::size_t &room, std::size_t want)
{
	if (room >= want)
		return true;
	std::free(buffer);
	room = 0;
	buffer = static_cast<unsigned char *>(std::malloc(want));
	if (buffer == nullptr)
		return false;
	room = want;
	return true;
}

// Doubles the input's buffer, for an input that grew while being read.
bool grow_input(task &t)
{
	std::size_t room = 2 * t.in_room + 1;
	if (t.in_room >= input_limit)
		return false;
	auto *more = static_cast<unsigned char *>(std::realloc(t.in, room));
	if (more == nullptr)
		return false;
	t.in = more;
	t.in_room = room;
	return true;
}

// The whole input, read from its start without moving its offset, which
// the single stream reads from if the task is given back.
bool read_whole(task &t, std::size_t &length)
{
	length = 0;
	struct stat st = {};
	if (fstat(t.input, &st) != 0 ||
	    static_cast<std::uint64_t>(st.st_size) >= input_limit ||
	    !have_room(t.in, t.in_room,
		       static_cast<std::size_t>(st.st_size) + 1))
		return false;
	for (;;) {
		if (length == t.in_room && !grow_input(t))
			return false;
		ssize_t n = pread(t.input, t.in + length, t.in_room - length,
				  static_cast<off_t>(length));
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			return false;
		if (n == 0)
			return true;
		length += static_cast<std::size_t>(n);
	}
}

// A first guess at the output: the last member's length from its trailer,
// exact for one member, or four times the input.
std::size_t first_guess(const unsigned char *in, std::size_t n)
{
	std::size_t guess = 4 * n;
	if (n >= 18 + gzip::trailer_size) {
		std::uint32_t last =
			gzip::read_trailer(in + n - gzip::trailer_size).length;
		if (last >= guess && last <= output_limit)
			guess = last + 1;
	}
	return guess < output_limit ? guess : output_limit;
}

// The members of the task's n bytes of input into its output, grown as they
// need, and what follows the last one.
verdict decode_into(decoders &d, task &t, std::size_t n)
{
	std::size_t want = first_guess(t.in, n);
	for (;;) {
		if (!have_room(t.out, t.out_room, want))
			return verdict::again;
		gzip::members_result r = gzip::decode_members(
			d.member, t.in, n, t.out, t.out_room);
		t.out_length = r.length;
		if (r.end == gzip::decoded::complete)
			return r.tail == gzip::follows::garbage
				       ? verdict::garbage
				       : verdict::clean;
		if (r.end == gzip::decoded::again || want >= output_limit)
			return verdict::again;
		want = 2 * want < output_limit ? 2 * want : output_limit;
	}
}

bool write_whole(int fd, const unsigned char *data, std::size_t length)
{
	std::size_t done = 0;
	while (done < length) {
		ssize_t n = pwrite(fd, data + done, length - done,
				   static_cast<off_t>(done));
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return false;
		done += static_cast<std::size_t>(n);
	}
	return true;
}

// Whether the file system of fd has the room wanted; unknown, it has not.
bool has_room(int fd, std::uint64_t wanted)
{
	struct statvfs fs = {};
	return fstatvfs(fd, &fs) == 0 &&
	       std::uint64_t{fs.f_bavail} * fs.f_frsize >= wanted;
}

std::uint64_t room_for(std::size_t tasks)
{
	return tasks * std::uint64_t{output_limit} + room_margin;
}

verdict decode_task(decoders &d, task &t)
{
	std::size_t n = 0;
	if (!d.made || !read_whole(t, n))
		return verdict::again;
	verdict result = verdict::clean;
	if (gzip::starts_member(t.in, n)) {
		result = decode_into(d, t, n);
	} else if (have_room(t.out, t.out_room, n + 1)) {
		// Copied as it is.
		std::memcpy(t.out, t.in, n);
		t.out_length = n;
	} else {
		return verdict::again;
	}
	if (result == verdict::again)
		return verdict::again;
	if (t.output >= 0 && (!has_room(t.output, t.room_wanted) ||
			      !write_whole(t.output, t.out, t.out_length)))
		return verdict::again;
	return result;
}

void make_decoders(void *scheduler, int index)
{
	decoders &d = static_cast<many_engine *>(scheduler)->workers[index];
	d.made = gzip::start_decoder(d.member);
}

void end_decoders(void *scheduler, int index)
{
	gzip::end_decoder(
		static_cast<many_engine *>(scheduler)->workers[index].member);
}

void run_task(void *scheduler, int index, unsigned long long n)
{
	auto &e = *static_cast<many_engine *>(scheduler);
	task &t = e.tasks[n % e.task_count];
	t.result = decode_task(e.workers[index], t);
}

void free_engine(many_engine *e)
{
	if (e == nullptr)
		return;
	// The workers first: they use everything below.
	stop_pool(e->threads);
	for (std::size_t i = 0; e->tasks != nullptr && i < e->task_count; i++) {
		std::free(e->tasks[i].in);
		std::free(e->tasks[i].out);
	}
	std::free(e->tasks);
	std::free(e->workers);
	std::free(e);
}

// At the first input handed over: the tasks and the workers, for the run,
// the one place the pool gets them. Null where the memory is short.
many_engine *make_engine(int threads, decode_pool &alone)
{
	auto *e = pool_memory_for<many_engine>();
	if (e == nullptr)
		return nullptr;
	e->all_clean = true;
	e->alone = &alone;
	e->task_count = static_cast<std::size_t>(threads) * 3 / 2 + 2;
	e->in_flight = e->task_count;
	e->tasks = pool_memory_for<task>(e->task_count);
	// The main thread is one of them, and the busiest: it opens, checks,
	// finishes and commits every operand, and a worker that takes its
	// processor holds up all the others. The workers take a commit's
	// tasks too: decompressing several operands in place, theirs are the
	// threads there are.
	int workers = threads - 1;
	e->workers =
		pool_memory_for<decoders>(static_cast<std::size_t>(workers));
	if (e->tasks == nullptr || e->workers == nullptr) {
		free_engine(e);
		return nullptr;
	}
	start_pool(e->threads, workers,
		   {e, nullptr, run_task, make_decoders, end_decoders}, true,
		   e->task_count);
	return e;
}

task &task_of(const many_engine &e, unsigned long long n)
{
	// An engine that was made has at least two tasks.
	// NOLINTNEXTLINE(clang-analyzer-core.DivideZero)
	return e.tasks[n % e.task_count];
}

// In place, a task given back: the new file emptied of what the worker may
// have written, then the input decoded again from start as the single
// stream decodes it, with its words for what fails.
bool decode_from_start(const many_engine &e, const task &t, off_t start)
{
	int input = dup(t.input);
	if (input < 0)
		fatal_cant_gzopen(t.name);
	if (ftruncate(t.output, 0) != 0 || lseek(t.output, 0, SEEK_SET) != 0 ||
	    lseek(input, start, SEEK_SET) != start)
		fatal_about_errno(t.name);
	int output = dup(t.output);
	std::FILE *stream = output < 0 ? nullptr : fdopen(output, "wb");
	if (stream == nullptr)
		fatal_errno(t.operand);
	return decompress_with(*e.alone, input, stream, t.name);
}

// The worker's own write may have failed for room: the single stream's
// copy tries once more once the pending conversions are committed, as it
// does for an operand decoded at its turn.
bool decode_again_in_place(const many_engine &e, const task &t)
{
	off_t start = lseek(t.input, 0, SEEK_CUR);
	bool retry = arm_room_retry(t.output);
	bool clean = decode_from_start(e, t, start);
	if (retry && room_retry_ended())
		clean = decode_from_start(e, t, start);
	return clean;
}

std::FILE *standard_output()
{
	std::FILE *stream = fdopen(dup(STDOUT_FILENO), "wb");
	if (stream == nullptr)
		fatal(cant_fdopen_stdout);
	return stream;
}

// To standard output, as the single stream's copy writes and closes it.
void write_out(const task &t)
{
	std::FILE *stream = standard_output();
	if (t.out_length != 0 &&
	    std::fwrite(t.out, 1, t.out_length, stream) != t.out_length)
		fatal(failed_fwrite);
	if (std::fclose(stream) != 0)
		fatal(failed_fclose);
	if (close(t.input) != 0)
		fatal(failed_gzclose);
}

void give_back_memory(task &t)
{
	if (t.in_room > keep_limit) {
		std::free(t.in);
		t.in = nullptr;
		t.in_room = 0;
	}
	if (t.out_room > keep_limit) {
		std::free(t.out);
		t.out = nullptr;
		t.out_room = 0;
	}
}

// The oldest task, at its turn: waits for it, unless must_wait is false
// and it is not done. Returns whether one was finished.
bool finish_oldest(many_engine &e, bool must_wait)
{
	unsigned long long n = 0;
	if (e.finishing || !ring_wait_oldest(e.threads, must_wait, n))
		return false;
	task &t = task_of(e, n);
	e.finishing = true;
	bool in_place = t.output >= 0;
	bool clean = t.result == verdict::clean;
	if (t.result == verdict::again)
		clean = in_place ? decode_again_in_place(e, t)
				 : decompress_with(*e.alone, t.input,
						   standard_output(), t.name);
	else if (!in_place)
		write_out(t);
	give_back_memory(t);
	ring_retire(e.threads);
	if (t.complete != nullptr)
		t.complete(t.context, clean);
	if (!clean)
		report_trailing_garbage(t.name,
					in_place ? "; not removed" : "");
	e.all_clean = e.all_clean && clean;
	e.finishing = false;
	return true;
}

// Descriptors free below the limit, counted up to wanted: those a caller
// left open take room too.
std::size_t free_descriptors(std::size_t wanted)
{
	struct rlimit limit = {};
	if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
		return 0;
	std::size_t free = 0;
	for (rlim_t fd = 0; fd < limit.rlim_cur && free < wanted; fd++)
		if (fcntl(static_cast<int>(fd), F_GETFD) < 0 && errno == EBADF)
			free++;
	return free;
}

} // namespace

many_decode_pool::many_decode_pool(int threads, decode_pool &one)
    : asked(threads), alone(one), engine(nullptr)
{
}

many_decode_pool::~many_decode_pool()
{
	free_engine(engine);
}

bool decoding_later(many_decode_pool &pool, std::uint64_t size, bool own_input)
{
	if (pool.asked < 2 || decoding_in_parallel(pool.alone, size))
		return false;
	if (pool.engine == nullptr)
		pool.engine = make_engine(pool.asked, pool.alone);
	// Without its memory, each input on the single stream at its turn.
	if (pool.engine == nullptr)
		return false;
	many_engine *e = pool.engine;
	if (own_input && !e->descriptors_counted) {
		// Room besides for the next operand's input and a copy of
		// standard output for the oldest task's turn.
		constexpr std::size_t spare = 2;
		e->descriptors_counted = true;
		std::size_t free = free_descriptors(e->task_count + spare);
		e->in_flight = free > spare ? free - spare : 0;
	}
	return e->threads.started > 0 && e->in_flight > 0;
}

void decode_later(many_decode_pool &pool, int input, int output,
		  const char *input_name, const char *operand,
		  void (*done)(void *, bool), void *context)
{
	many_engine &e = *pool.engine;
	while (finish_oldest(e, false)) {
	}
	while (ring_in_flight(e.threads) >= e.in_flight)
		finish_oldest(e, true);
	task &t = task_of(e, ring_next(e.threads));
	t.input = input;
	t.output = output;
	// Room for every output in flight at its largest: a later operand's
	// then never takes the room an earlier one needs, as it cannot one
	// operand after another. Short of it, the outputs are written at their
	// turn, by the single stream.
	t.room_wanted = room_for(e.in_flight);
	(void)std::snprintf(t.name, sizeof t.name, "%s", input_name);
	(void)std::snprintf(t.operand, sizeof t.operand, "%s", operand);
	t.complete = done;
	t.context = context;
	ring_submit(e.threads, false);
}

void finish_decoding(many_decode_pool &pool)
{
	while (finish_one_decoding(pool)) {
	}
}

bool finish_one_decoding(many_decode_pool &pool)
{
	return pool.engine != nullptr && finish_oldest(*pool.engine, true);
}

bool decoded_clean(const many_decode_pool &pool)
{
	return pool.engine == nullptr || pool.engine->all_clean;
}

pool *commit_workers(many_decode_pool &pool)
{
	bool started =
		pool.engine != nullptr && pool.engine->threads.started > 0;
	return started ? &pool.engine->threads : nullptr;
}
