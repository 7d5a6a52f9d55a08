// Parallel compression: gzip members, one per input, several at once.
//
// The main thread alone reads, writes and reports, so a worker has nothing
// that can fail. At the default strategy each block is one of libdeflate's
// pieces (pieces.h); at the strategies libdeflate lacks, each 128 KiB block
// is a raw zlib deflate stream primed with the 32 KiB of input before it and
// ended with a sync flush (the last one with a finish). Either way the bytes
// depend only on the input, the level and the strategy, never on how many
// workers run or when they finish. The blocks
// are the ordered ring's entries (pool.h), with several operands those of
// several members at once, written strictly in order. A slot is read into
// again only once its block was written: a slow output stops the reader,
// and the read-ahead is what the ring holds, whatever the operands. Alone,
// an input of one block is compressed by the main thread (with zlib's
// blocks, the very bytes the single stream writes), and so is everything
// when no worker started.
// Between blocks the workers take a commit's tasks (closing removed
// sources), which report nothing and cannot fail the run.

#include "common/common.h"
#include "common/messages.h"
#include "pools/pieces.h"
#include "pools/pool.h"
#include "pools/pools.h"
#include "stream/member.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>
#include <zlib.h>

namespace {

constexpr std::size_t zlib_block_size = std::size_t{128} * 1024;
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
	std::size_t length;
	bool last;
	// Room for the header, the compressed block, and the trailer.
	unsigned char *output;
	std::size_t compressed;
	unsigned long check;
	bool failed;
	// The member the block belongs to, and whether it is its first (not
	// primed).
	unsigned long long member;
	bool first;
};

struct piece_compressor {
	libdeflate_compressor *c;
};

// What the main thread keeps about a member from its first block read to its
// last written. A member is recorded in the slot ring's order, so at most
// one per slot is unfinished.
struct member {
	int output;
	void (*done)(void *);
	void *context;
	unsigned long check;
	unsigned long total;
	char name[name_size];
};

} // namespace

struct parallel_engine {
	// The workers, and the ring of blocks: block n, counted over the
	// whole run, uses slot n % slot_count.
	pool threads;
	slot *slots;
	std::size_t slot_count;
	// Each worker's, the first also the main thread's: libdeflate's
	// compressors for pieces, or else zlib's streams.
	piece_compressor *compressors;
	z_stream *streams;
	bool pieces;
	std::size_t block_size;
	std::size_t output_room;
	unsigned long full_block_op;
	unsigned char header[header_size];
	// The main thread's alone: the members, as many as slots; the members
	// begun and finished over the run.
	member *members;
	unsigned long long members_begun;
	unsigned long long members_done;
	// The newest member is still being read; a block is being written.
	bool reading;
	bool writing;
};

namespace {

void compress_slot(const parallel_engine &e, slot &s, int index)
{
	unsigned char *data = s.input + window_size;
	std::size_t room = e.output_room;
	if (e.pieces) {
		s.check = piece_check(data, s.length);
		s.compressed =
			compress_piece(e.compressors[index].c, data, s.length,
				       s.last, s.output + header_size, room);
		s.failed = s.compressed == 0;
		return;
	}
	z_stream &z = e.streams[index];
	s.check =
		crc32(crc32(0L, Z_NULL, 0), data, static_cast<uInt>(s.length));
	deflateReset(&z);
	int primed = Z_OK;
	if (!s.first)
		primed = deflateSetDictionary(&z, data - window_size,
					      static_cast<uInt>(window_size));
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

void compress_block(void *scheduler, int index, unsigned long long block)
{
	auto &e = *static_cast<parallel_engine *>(scheduler);
	compress_slot(e, e.slots[block % e.slot_count], index);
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
void read_block(const parallel_engine &e, const input_file &input, slot &s,
		std::size_t carried)
{
	unsigned char *data = s.input + window_size;
	std::size_t want = e.block_size + 1 - carried;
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
	s.last = length <= e.block_size;
	s.length = s.last ? length : e.block_size;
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
		fatal_about(m.name, deflate_corrupt);
	}
	if (s.first) {
		start -= header_size;
		length += header_size;
		std::memcpy(start, e.header, header_size);
	}
	m.check = s.length == e.block_size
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
			fatal(failed_gzclose);
		fatal_about_errno(m.name);
	}
	ring_retire(e.threads);
	if (s.last) {
		if (m.done != nullptr)
			m.done(m.context);
		e.members_done++;
	}
	e.writing = false;
}

// Writes the oldest unwritten block, waiting for it if must_wait; returns
// whether it wrote one.
bool write_oldest(parallel_engine &e, bool must_wait)
{
	unsigned long long n = 0;
	if (!ring_wait_oldest(e.threads, must_wait, n))
		return false;
	write_block(e, slot_of(e, n));
	return true;
}

// Hands the block over, or, here or without a worker, compresses it on the
// main thread: counted as handed over all the same, so that block n stays
// in slot n.
void submit(parallel_engine &e, slot &s, bool here)
{
	here = here || e.threads.started == 0;
	if (here)
		compress_slot(e, s, 0);
	ring_submit(e.threads, here);
}

// The slot for the next block, free once the block that used it before was
// written.
slot &free_slot(parallel_engine &e)
{
	while (write_oldest(e, false))
		;
	if (ring_in_flight(e.threads) == e.slot_count)
		write_oldest(e, true);
	return slot_of(e, ring_next(e.threads));
}

// alone: the input is the run's only member on the pool, as
// copy_compress_parallel writes it.
void start_member_from(const input_file &input, int output,
		       const char *output_name, void (*done)(void *),
		       void *context, bool alone, parallel_engine &e)
{
	slot *s = &free_slot(e);
	member &m = member_of(e, e.members_begun);
	m.output = output;
	m.done = done;
	m.context = context;
	m.check = crc32(0L, Z_NULL, 0);
	m.total = 0;
	(void)std::snprintf(m.name, sizeof m.name, "%s", output_name);
	s->member = e.members_begun++;
	s->first = true;
	e.reading = true;
	read_block(e, input, *s, 0);
	// Alone, an input of one block is the single stream's member, made
	// here: no worker is busy between members.
	bool here = s->last && alone && ring_in_flight(e.threads) == 0;
	for (;;) {
		submit(e, *s, here);
		if (s->last)
			break;
		slot *previous = s;
		s = &free_slot(e);
		unsigned char *previous_data = previous->input + window_size;
		// A piece needs no dictionary.
		if (!e.pieces)
			std::memcpy(s->input,
				    previous_data + e.block_size - window_size,
				    window_size);
		s->input[window_size] = previous_data[e.block_size];
		s->member = previous->member;
		s->first = false;
		read_block(e, input, *s, 1);
	}
	e.reading = false;
}

void read_and_close(std::FILE *input, int output, const char *output_name,
		    void (*done)(void *), void *context, bool alone,
		    parallel_engine &e)
{
	start_member_from({input, -1}, output, output_name, done, context,
			  alone, e);
	// Everything was read; a failed close of the input loses nothing.
	(void)std::fclose(input);
}

int strategy_of(const char *mode)
{
	if (mode[3] == 'f')
		return Z_FILTERED;
	if (mode[3] == 'h')
		return Z_HUFFMAN_ONLY;
	if (mode[3] == 'R')
		return Z_RLE;
	return Z_DEFAULT_STRATEGY;
}

// What make_engine got, streams (or compressors) of them made.
void free_engine(parallel_engine *e, int streams)
{
	if (e == nullptr)
		return;
	// The workers first: they use everything below.
	stop_pool(e->threads);
	for (int i = 0; e->compressors != nullptr && i < streams; i++)
		free_piece_compressor(e->compressors[i].c);
	for (int i = 0; e->streams != nullptr && i < streams; i++)
		deflateEnd(&e->streams[i]);
	for (std::size_t i = 0; e->slots != nullptr && i < e->slot_count; i++) {
		if (!e->pieces)
			std::free(e->slots[i].input);
		else if (e->slots[i].input != nullptr)
			free_piece_input(e->slots[i].input, window_size,
					 e->block_size);
		std::free(e->slots[i].output);
	}
	std::free(e->slots);
	std::free(e->members);
	std::free(e->compressors);
	std::free(e->streams);
	std::free(e);
}

// Each worker's compressor, libdeflate's or zlib's, and the output room a
// block needs; returns how many were made, short of threads where the memory
// is.
int make_compressors(parallel_engine &e, int threads, int level, int strategy)
{
	auto count = static_cast<std::size_t>(threads);
	if (e.pieces) {
		e.compressors = pool_memory_for<piece_compressor>(count);
		for (int i = 0; i < threads; i++) {
			if (e.compressors == nullptr)
				return i;
			e.compressors[i].c = new_piece_compressor(level);
			if (e.compressors[i].c == nullptr)
				return i;
		}
		e.output_room = piece_room(e.compressors[0].c, e.block_size);
		return threads;
	}
	e.streams = pool_memory_for<z_stream>(count);
	for (int i = 0; i < threads; i++)
		if (e.streams == nullptr ||
		    deflateInit2(&e.streams[i], level, Z_DEFLATED, -15, 8,
				 strategy) != Z_OK)
			return i;
	e.output_room =
		deflateBound(&e.streams[0], zlib_block_size) + flush_margin;
	return threads;
}

// Everything the pool holds, and its workers: the one place it gets them.
// Null where the memory is short.
parallel_engine *make_engine(int threads, const char *mode)
{
	int level = mode[2] - '0';
	int strategy = strategy_of(mode);
	auto *e = pool_memory_for<parallel_engine>();
	if (e == nullptr)
		return nullptr;
	gzip::write_header(e->header, level, strategy);
	e->pieces = strategy == Z_DEFAULT_STRATEGY;
	e->block_size = e->pieces ? piece_size_of(level) : zlib_block_size;
	e->full_block_op =
		crc32_combine_gen(static_cast<z_off_t>(e->block_size));

	int made = make_compressors(*e, threads, level, strategy);
	if (made < threads) {
		free_engine(e, made);
		return nullptr;
	}
	auto count = static_cast<std::size_t>(threads);

	// Blocks in flight: a worker that the system holds up leaves the
	// others enough to do. Each slot is what a block holds in memory: two
	// and a half zlib blocks a worker stay within 1 MiB a thread, one and
	// a half pieces a worker and two more within 8 MiB.
	e->slot_count = e->pieces ? count * 3 / 2 + 2 : count * 5 / 2;
	e->slots = pool_memory_for<slot>(e->slot_count);
	e->members = pool_memory_for<member>(e->slot_count);
	bool whole = e->slots != nullptr && e->members != nullptr;
	for (std::size_t i = 0; whole && i < e->slot_count; i++) {
		e->slots[i].input =
			e->pieces ? new_piece_input(window_size, e->block_size)
				  : pool_memory_for<unsigned char>(
					    window_size + zlib_block_size + 1);
		e->slots[i].output = pool_memory_for<unsigned char>(
			header_size + e->output_room + trailer_size);
		whole = e->slots[i].input != nullptr &&
			e->slots[i].output != nullptr;
	}
	if (!whole) {
		free_engine(e, threads);
		return nullptr;
	}

	// A worker that cannot start leaves its share to the others, or, when
	// none started, to the main thread: the output stays the same. The
	// workers also take a commit's tasks: compressing in place, theirs
	// are the run's only other threads.
	start_pool(e->threads, threads,
		   {e, nullptr, compress_block, nullptr, nullptr}, true,
		   e->slot_count);
	return e;
}

} // namespace

void start_member(std::FILE *input, int output, const char *output_name,
		  void (*done)(void *), void *context, compress_pool &pool)
{
	read_and_close(input, output, output_name, done, context, false,
		       *pool.engine);
}

void start_member(int input, int output, const char *output_name,
		  void (*done)(void *), void *context, compress_pool &pool)
{
	start_member_from({nullptr, input}, output, output_name, done, context,
			  false, *pool.engine);
}

void finish_members(compress_pool &pool, unsigned long long unfinished)
{
	while (unfinished_members(pool) > unfinished)
		write_oldest(*pool.engine, true);
}

unsigned long long unfinished_members(const compress_pool &pool)
{
	return pool.engine->members_begun - pool.engine->members_done;
}

void finish_started_members(compress_pool &pool)
{
	parallel_engine *e = pool.engine;
	if (e != nullptr && !e->writing)
		finish_members(pool, e->reading ? 1 : 0);
}

bool on_threads(const compress_pool &pool)
{
	return pool.engine != nullptr;
}

pool *commit_workers(compress_pool &pool)
{
	return pool.engine != nullptr ? &pool.engine->threads : nullptr;
}

// Short of memory, fewer workers; the bytes are the same for any count. The
// single stream only where even one worker's share cannot be had.
compress_pool::compress_pool(int threads, const char *mode) : engine(nullptr)
{
	for (int n = threads; threads >= 2 && n >= 1 && engine == nullptr;
	     n /= 2)
		engine = make_engine(n, mode);
}

compress_pool::~compress_pool()
{
	if (engine != nullptr)
		free_engine(engine, engine->threads.thread_count);
}

void copy_compress_parallel(std::FILE *input, int output,
			    const char *output_name, compress_pool &pool)
{
	read_and_close(input, output, output_name, nullptr, nullptr, true,
		       *pool.engine);
	finish_members(pool, 0);
	if (close(output) != 0)
		fatal(failed_gzclose);
}
