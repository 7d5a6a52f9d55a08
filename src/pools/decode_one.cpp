// Decompression of one regular file on every thread, in two stages.
//
// Each chunk reads its own stretch with pread: never mapped, a file that
// another process cuts short while it is read only decodes as a cut. A
// worker decodes its chunk from the first block start that the finder
// confirms there (or a member header), with the window unknown, through
// the ends of members on the way. The main thread takes the chunks in
// order; one counts only where the one before it ended exactly at its start
// (else the main thread decodes that stretch again, with the window known).
// It resolves each chunk's last 32 KiB at once for the next one's window
// and asks a worker to resolve the rest, so that every chunk taken is
// resolved at once, and writes them in order, joining the check values.
// The moment anything does not decode or check, the single stream takes the
// member over from its start (stream/decompress.cpp), so the output, the
// message and the status are always its own.

#include "common/common.h"
#include "common/messages.h"
#include "inflate/inflate.h"
#include "pools/pool.h"
#include "pools/pools.h"
#include "stream/member.h"
#include "stream/stream.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#if GZC_ISAL
#include <isa-l/crc.h>
#endif

namespace {

// A chunk's stretch of input, at most the largest; the buffer its output
// goes to, 16-bit symbols from its start and then bytes; and how much of
// the buffer it fills before it is cut at the next block boundary, the rest
// being room for that block to end. Text often decodes to symbols
// throughout. A chunk cut at its cap has the rest of its stretch decoded on
// the main thread while the others wait, so an input whose start decodes to
// much more than text does gets shorter stretches, of chunk_output a chunk
// at that rate. The pool's buffers stay within 16 MiB a thread. A block that
// does not end within the buffer (a bomb) is left to the single stream.
constexpr std::size_t largest_chunk = std::size_t{256} << 10;
constexpr std::size_t smallest_chunk = std::size_t{64} << 10;
constexpr std::size_t chunk_output = std::size_t{3} << 20;
constexpr std::size_t output_cap = std::size_t{7} << 20;
constexpr std::size_t output_room = std::size_t{8} << 20;
// A chunk reads its stretch and a little more, for its last block to end
// in; a block longer than that reads again, as far as the room goes.
constexpr std::size_t source_more = std::size_t{64} << 10;
constexpr std::size_t source_room = 4 * largest_chunk;
// Members ending in one chunk; past that it ends at the next header.
constexpr std::size_t segment_room = 4096;

// A place to start or stop: a block start, or the first bit of a member's
// header.
struct position {
	std::uint64_t bit;
	bool member;
};

// What one chunk wrote of one member: markers first (only where its window
// was unknown), then bytes from bytes_begin to bytes_end. check covers the
// bytes; once resolved, the symbols before them too.
struct segment {
	std::size_t symbols;
	std::size_t bytes_begin;
	std::size_t bytes_end;
	unsigned long check;
	bool ends_member;
	// Where the next member's header would be.
	std::size_t next_at;
	std::uint32_t trailer_check;
	std::uint32_t trailer_length;
};

enum class chunk_end {
	// At end_at, where the next stretch begins.
	boundary,
	// The last member ended; its trailer ends at end_at.
	last_member,
	// A header at end_at that the single stream must read.
	hand_over,
	// Damage, a cut, or output past the cap without a block end.
	failed,
};

struct chunk {
	std::uint64_t index;
	// Its input, read from byte base on: positions are the input's own,
	// base subtracted only to look into source. cut: decoding ran into
	// the end of what was read, before the input's end.
	unsigned char *source;
	std::size_t base;
	std::size_t source_n;
	bool cut;
	bool found;
	position start;
	unsigned char *buffer;
	std::uint16_t *symbols;
	std::size_t symbol_count;
	// Where the bytes begin in the buffer; null before the first.
	unsigned char *bytes;
	std::size_t byte_count;
	segment *segments;
	std::size_t segment_count;
	chunk_end end;
	position end_at;
	// What its symbols stand for, once the window before the chunk is
	// known. Once resolved, their bytes take the symbols' place, from
	// their start.
	flate::resolver resolver;
	bool sound;
	// Guarded by the engine's mutex: index + 1 once decoded; resolving
	// asked, taken by a worker, done.
	std::uint64_t ready;
	int resolving;
};

enum : int { resolve_none, resolve_asked, resolve_taken, resolve_done };

// A worker's decoder, and what it took: a chunk to resolve, or else chunk
// k to decode.
struct decode_worker {
	flate::decoder *decoder;
	struct chunk *resolving;
	std::uint64_t k;
};

// The outcome of one chunk on the main thread, and of them all: every
// member decoded, checked and written, with nothing but zeros after the
// last one (clean) or something else (garbage), or the single stream takes
// over (hand_over) where the writer says.
enum class step { go_on, hand_over, clean, garbage };

// The window as decoding goes: the last 32 KiB of the member's output.
struct window {
	unsigned char bytes[flate::window_size];
	std::size_t n;
};

// What the main thread keeps: the window for the next chunk, and about the
// member being written, where it began (from where the input began), the
// bytes written of it, which the single stream skips if it takes over, and
// what was checked.
struct writer {
	decode_engine *engine;
	std::FILE *output;
	std::size_t member_at;
	bool first;
	std::uint64_t written;
	unsigned long check;
	std::uint32_t length;
	window next;
	// Where the stream stands after the chunks taken so far.
	position pos;
	// Chunks taken (their windows known, their resolving asked), and
	// chunks written, whose slots are free again. Once a chunk ends the
	// decoding, none after it is taken.
	std::uint64_t taken;
	std::uint64_t done;
	bool ended;
};

// What a chunk read; last when it reaches the input's end.
struct input {
	const unsigned char *data;
	std::size_t size;
	bool last;
};

} // namespace

struct decode_engine {
	pool threads;
	decode_worker *workers;
	chunk *slots;
	std::size_t slot_count;
	flate::decoder *decoder;
	writer w;
	// The file being decoded, from byte origin on, and its chunks.
	// Guarded by the mutex: next is the chunk the next worker takes, limit
	// the first it may not take, busy how many are being decoded.
	int fd;
	std::uint64_t origin;
	std::size_t size;
	std::size_t chunk_size;
	std::uint64_t chunks;
	std::uint64_t next;
	std::uint64_t limit;
	int busy;
};

namespace {

// A buffer in pages of its own, huge ones where the system has them and
// huge is asked: a first touch of 4 KiB pages costs as much as decoding
// into them. A chunk's source is read only in part, which huge pages would
// make whole. Null without them.
void *allocate_pages(std::size_t size, bool huge)
{
	void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE,
		       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (p == MAP_FAILED)
		return nullptr;
	(void)madvise(p, size, huge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
	return p;
}

// The check value of data after that of what came before it: the same as
// zlib's crc32, where ISA-L has one several times as fast.
unsigned long check_value(unsigned long check, const unsigned char *data,
			  std::size_t n)
{
#if GZC_ISAL
	return crc32_gzip_refl(static_cast<std::uint32_t>(check), data,
			       static_cast<std::uint64_t>(n));
#else
	return crc32(check, data, static_cast<uInt>(n));
#endif
}

void end_chunk(chunk &c, chunk_end end, std::uint64_t bit, bool member)
{
	c.end = end;
	c.end_at = {bit, member};
}

void open_segment(chunk &c)
{
	segment &s = c.segments[c.segment_count++];
	s = {};
	s.bytes_begin = c.byte_count;
}

void close_segment(chunk &c)
{
	segment &s = c.segments[c.segment_count - 1];
	s.bytes_end = c.byte_count;
	s.check = s.bytes_end == s.bytes_begin
			  ? 0
			  : check_value(0, c.bytes + s.bytes_begin,
					s.bytes_end - s.bytes_begin);
}

// Starts the member whose header is at `at`; false when its header is the
// single stream's to read, perhaps only cut short by the end of what was
// read.
bool begin_member(flate::decoder *d, const input &in, std::size_t at,
		  std::uint64_t stop, chunk &c)
{
	std::size_t deflate = gzip::header_end(in.data, in.size, at);
	if (deflate == 0) {
		c.cut = !in.last;
		end_chunk(c, chunk_end::hand_over, std::uint64_t{at} * 8, true);
		return false;
	}
	flate::begin(d, in.data, in.size, std::uint64_t{deflate} * 8);
	flate::stop_at(d, stop);
	open_segment(c);
	return true;
}

// After a member's final block, which ended at bit: its trailer, and the
// next member started if it is to be decoded here. False when the chunk
// ends there (or fails: a cut trailer).
bool next_member(flate::decoder *d, const input &in, chunk &c,
		 std::uint64_t bit, std::uint64_t stop)
{
	std::size_t trailer = static_cast<std::size_t>((bit + 7) / 8);
	if (in.size - trailer < gzip::trailer_size) {
		c.cut = !in.last;
		return false;
	}
	close_segment(c);
	segment &s = c.segments[c.segment_count - 1];
	s.ends_member = true;
	gzip::trailer t = gzip::read_trailer(in.data + trailer);
	s.trailer_check = t.check;
	s.trailer_length = t.length;
	std::size_t next = trailer + gzip::trailer_size;
	s.next_at = next;
	std::uint64_t next_bit = std::uint64_t{next} * 8;
	if (!gzip::starts_member(in.data + next, in.size - next)) {
		if (!in.last && in.size - next < 2)
			c.cut = true;
		else
			end_chunk(c, chunk_end::last_member, next_bit, false);
		return false;
	}
	if (next_bit >= stop || c.segment_count == segment_room) {
		end_chunk(c, chunk_end::boundary, next_bit, true);
		return false;
	}
	return begin_member(d, in, next, stop, c);
}

// Where the next call writes: symbols while the decoder writes them, then
// bytes after them, within room bytes of the buffer in all.
flate::output rooms(chunk &c, bool symbols, std::size_t room)
{
	if (!symbols && c.bytes == nullptr)
		c.bytes = c.buffer + 2 * c.symbol_count;
	std::size_t free = room - 2 * c.symbol_count - c.byte_count;
	if (symbols)
		return {c.symbols + c.symbol_count, free / 2, nullptr, 0};
	return {nullptr, 0, c.bytes + c.byte_count, free};
}

// Decodes from `from` up to the first block boundary or member start at or
// after bit stop. The window before `from` is the window_n bytes at window,
// or unknown when window is null.
void decode_chunk(flate::decoder *d, const input &in, chunk &c, position from,
		  std::uint64_t stop, const unsigned char *window,
		  std::size_t window_n)
{
	c.symbol_count = 0;
	c.byte_count = 0;
	c.bytes = nullptr;
	c.segment_count = 0;
	c.cut = false;
	end_chunk(c, chunk_end::failed, from.bit, false);
	if (from.member) {
		if (!begin_member(d, in, from.bit / 8, stop, c))
			return;
	} else {
		flate::begin(d, in.data, in.size, from.bit);
		if (window == nullptr)
			flate::set_unknown_window(d);
		else
			flate::set_window(d, window, window_n);
		flate::stop_at(d, stop);
		open_segment(c);
	}
	std::size_t room = output_cap;
	for (;;) {
		bool symbols = flate::writing_symbols(d);
		flate::output out = rooms(c, symbols, room);
		flate::progress p = flate::decode(d, out);
		c.symbol_count += p.symbols;
		c.byte_count += p.bytes;
		c.segments[c.segment_count - 1].symbols += p.symbols;
		// Gone over to bytes, for which it had no room yet.
		if (p.end == flate::ending::full && symbols &&
		    !flate::writing_symbols(d))
			continue;
		if (p.end == flate::ending::full && room == output_cap) {
			// Cut at the end of this block.
			room = output_room;
			stop = 0;
			flate::stop_at(d, stop);
			continue;
		}
		if (p.end == flate::ending::boundary) {
			close_segment(c);
			end_chunk(c, chunk_end::boundary, p.bit, false);
			return;
		}
		if (p.end == flate::ending::cut)
			c.cut = !in.last;
		if (p.end != flate::ending::final_block ||
		    !next_member(d, in, c, p.bit, stop))
			return;
	}
}

// Where chunk k ends: at the first boundary at or after the next one's
// offset; the last goes to the end.
std::uint64_t chunk_stop(const decode_engine &e, std::uint64_t k)
{
	return k + 1 < e.chunks ? (k + 1) * e.chunk_size * 8 : flate::no_bit;
}

// The first place in a chunk's stretch of `stretch` bytes, which its source
// begins with, where a block or a member likely starts.
bool find_start(flate::decoder *d, const input &in, std::size_t stretch,
		position &start)
{
	std::size_t to = stretch < in.size ? stretch : in.size;
	std::uint64_t tried = 0;
	std::uint64_t block = flate::find_block(d, in.data, in.size, 0,
						std::uint64_t{to} * 8, &tried);
	std::size_t before = block == flate::no_bit
				     ? to
				     : static_cast<std::size_t>(block / 8);
	for (std::size_t at = 0; at < before; at++) {
		const void *found =
			std::memchr(in.data + at, 0x1f, before - at);
		if (found == nullptr)
			break;
		at = static_cast<std::size_t>(
			static_cast<const unsigned char *>(found) - in.data);
		if (gzip::header_end(in.data, in.size, at) != 0) {
			start = {std::uint64_t{at} * 8, true};
			return true;
		}
	}
	start = {block, false};
	return block != flate::no_bit;
}

// Reads up to n bytes of the file from byte at: fewer at its end, or where
// it shrank since it was measured, or failed to read.
std::size_t read_at(int fd, unsigned char *data, std::size_t n,
		    std::uint64_t at)
{
	std::size_t got = 0;
	while (got < n) {
		ssize_t r = pread(fd, data + got, n - got,
				  static_cast<off_t>(at + got));
		if (r < 0 && errno == EINTR)
			continue;
		if (r <= 0)
			break;
		got += static_cast<std::size_t>(r);
	}
	return got;
}

// Reads up to n bytes of the input from byte at into c's source. A short
// source decodes as a cut, which the single stream then reads for itself.
void read_source(const decode_engine &e, chunk &c, std::size_t at,
		 std::size_t n)
{
	c.base = at;
	c.source_n = read_at(e.fd, c.source, std::min(n, e.size - at),
			     e.origin + at);
}

input source_of(const decode_engine &e, const chunk &c)
{
	return {c.source, c.source_n, c.base + c.source_n == e.size};
}

// Decodes from `from` to stop as decode_chunk does, in the input's own
// positions, reading on when the last block runs past what was read.
void decode_stretch(const decode_engine &e, flate::decoder *d, chunk &c,
		    position from, std::uint64_t stop,
		    const unsigned char *window, std::size_t window_n)
{
	std::uint64_t base = std::uint64_t{c.base} * 8;
	position local{from.bit - base, from.member};
	std::uint64_t local_stop = stop == flate::no_bit ? stop : stop - base;
	for (;;) {
		decode_chunk(d, source_of(e, c), c, local, local_stop, window,
			     window_n);
		std::size_t had = c.source_n;
		if (!c.cut || had == source_room)
			break;
		read_source(e, c, c.base, source_room);
		if (c.source_n == had)
			break;
	}
	c.end_at.bit += base;
	for (std::size_t i = 0; i < c.segment_count; i++)
		c.segments[i].next_at += c.base;
}

// Resolves a chunk's symbols where they lie, into bytes from the buffer's
// start, a piece at a time: byte i lands below symbol i, which was read
// before it.
void resolve_chunk(chunk &c)
{
	constexpr std::size_t piece = std::size_t{64} << 10;
	segment &s = c.segments[0];
	unsigned char *out = c.buffer;
	unsigned long check = 0;
	bool sound = true;
	for (std::size_t at = 0; at < s.symbols; at += piece) {
		std::size_t n = std::min(s.symbols - at, piece);
		if (!flate::resolve(&c.resolver, c.symbols + at, n, out + at))
			sound = false;
		// While the piece is still in the cache.
		check = check_value(check, out + at, n);
	}
	c.sound = sound;
	s.check = crc32_combine(
		check, s.check,
		static_cast<z_off_t>(s.bytes_end - s.bytes_begin));
}

// The first chunk in order whose symbols are asked to be resolved: the
// output waits for it. Null when none is.
chunk *asked(decode_engine &e)
{
	chunk *first = nullptr;
	for (std::size_t i = 0; i < e.slot_count; i++) {
		chunk &c = e.slots[i];
		if (c.resolving == resolve_asked &&
		    (first == nullptr || c.index < first->index))
			first = &c;
	}
	return first;
}

// With the mutex held: resolving first, as the output waits for it, then
// the next chunk allowed.
bool take_piece(void *scheduler, int index)
{
	auto &e = *static_cast<decode_engine *>(scheduler);
	decode_worker &w = e.workers[index];
	w.resolving = asked(e);
	if (w.resolving != nullptr) {
		w.resolving->resolving = resolve_taken;
		return true;
	}
	if (e.next == e.limit)
		return false;
	w.k = e.next++;
	e.busy++;
	return true;
}

void run_piece(void *scheduler, int index, unsigned long long /*entry*/)
{
	auto &e = *static_cast<decode_engine *>(scheduler);
	decode_worker &w = e.workers[index];
	if (w.resolving != nullptr) {
		resolve_chunk(*w.resolving);
		{
			hold h(e.threads);
			w.resolving->resolving = resolve_done;
		}
		wake_waiter(e.threads);
		return;
	}
	std::uint64_t k = w.k;
	chunk &c = e.slots[k % e.slot_count];
	c.index = k;
	read_source(e, c, static_cast<std::size_t>(k * e.chunk_size),
		    e.chunk_size + source_more);
	position at{0, true};
	c.found = k == 0 ||
		  find_start(w.decoder, source_of(e, c), e.chunk_size, at);
	c.start.bit = std::uint64_t{c.base} * 8 + at.bit;
	c.start.member = at.member;
	if (c.found)
		decode_stretch(e, w.decoder, c, c.start, chunk_stop(e, k),
			       nullptr, 0);
	{
		hold h(e.threads);
		c.ready = k + 1;
		e.busy--;
	}
	wake_waiter(e.threads);
}

bool make_chunk(chunk &c)
{
	c.buffer =
		static_cast<unsigned char *>(allocate_pages(output_room, true));
	c.source = static_cast<unsigned char *>(
		allocate_pages(source_room, false));
	c.symbols = reinterpret_cast<std::uint16_t *>(c.buffer);
	c.segments = pool_memory_for<segment>(segment_room);
	return c.buffer != nullptr && c.source != nullptr &&
	       c.segments != nullptr;
}

void keep_window(window &w, const unsigned char *data, std::size_t n)
{
	constexpr std::size_t size = flate::window_size;
	if (n == 0 || data == nullptr)
		return;
	if (n >= size) {
		std::memcpy(w.bytes, data + n - size, size);
		w.n = size;
		return;
	}
	std::size_t kept = w.n + n > size ? size - n : w.n;
	std::memmove(w.bytes, w.bytes + w.n - kept, kept);
	std::memcpy(w.bytes + kept, data, n);
	w.n = kept + n;
}

// Learns the window after chunk c from its last bytes, resolving as many of
// its symbols as they need; false when those name bytes before the member.
bool learn_window(writer &w, chunk &c)
{
	// Only within 32 KiB of a member's start is any of it missing.
	flate::set_window(&c.resolver, w.next.bytes, w.next.n);
	for (std::size_t i = 0; i < c.segment_count; i++) {
		const segment &s = c.segments[i];
		std::size_t n = s.bytes_end - s.bytes_begin;
		if (s.symbols != 0 && n < flate::window_size) {
			std::size_t want = flate::window_size - n;
			std::size_t from =
				s.symbols > want ? s.symbols - want : 0;
			unsigned char tail[flate::window_size];
			if (!flate::resolve(&c.resolver, c.symbols + from,
					    s.symbols - from, tail))
				return false;
			keep_window(w.next, tail, s.symbols - from);
		}
		keep_window(w.next, c.bytes + s.bytes_begin, n);
		if (s.ends_member)
			w.next.n = 0;
	}
	return true;
}

void put(writer &w, const unsigned char *data, std::size_t n)
{
	if (n != 0 && !writes_dropped() &&
	    std::fwrite(data, 1, n, w.output) != n && !write_dropped(errno))
		fatal(failed_fwrite);
	w.written += n;
	w.length += static_cast<std::uint32_t>(n);
}

chunk &slot_of(const decode_engine &e, std::uint64_t k)
{
	return e.slots[k % e.slot_count];
}

// Called with the mutex held.
bool decoded(const decode_engine &e, std::uint64_t k)
{
	return slot_of(e, k).ready == k + 1;
}

bool is_resolved(const chunk &c)
{
	return c.resolving == resolve_none || c.resolving == resolve_done;
}

// Waits until chunk `taken` is decoded, if it is to be taken, or chunk
// `done` resolved, if it is to be written; a resolving that no worker took
// yet is done here meanwhile.
void wait_for_work(writer &w, bool taking)
{
	decode_engine &e = *w.engine;
	chunk *head = w.done < w.taken ? &slot_of(e, w.done) : nullptr;
	hold h(e.threads);
	for (;;) {
		if ((taking && decoded(e, w.taken)) ||
		    (head != nullptr && is_resolved(*head)))
			return;
		if (head != nullptr && head->resolving == resolve_asked) {
			head->resolving = resolve_taken;
			unlock_pool(e.threads);
			resolve_chunk(*head);
			lock_pool(e.threads);
			head->resolving = resolve_done;
			continue;
		}
		wait_finished(e.threads);
	}
}

// Waits for the resolving of c, if it was asked, and takes the slot back
// from it. False when its symbols named bytes before the member.
bool resolved(decode_engine &e, chunk &c)
{
	hold h(e.threads);
	if (c.resolving == resolve_none)
		return true;
	while (c.resolving != resolve_done)
		wait_finished(e.threads);
	c.resolving = resolve_none;
	return c.sound;
}

// Lets the workers decode as far ahead as the free slots allow.
void allow(writer &w)
{
	decode_engine &e = *w.engine;
	std::uint64_t more = 0;
	{
		hold h(e.threads);
		std::uint64_t limit = w.done + e.slot_count;
		limit = limit < e.chunks ? limit : e.chunks;
		more = limit > e.limit ? limit - e.limit : 0;
		e.limit = limit;
	}
	// One new chunk wakes one worker, not all of them to fight over it.
	if (more == 1)
		wake_worker(e.threads);
	else if (more > 1)
		wake_workers(e.threads);
}

void ask_resolving(decode_engine &e, chunk &c)
{
	{
		hold h(e.threads);
		c.resolving = resolve_asked;
	}
	wake_worker(e.threads);
}

// Writes chunk c, whose window was learnt, in order; false when the single
// stream must take the member over.
bool write_chunk(writer &w, chunk &c)
{
	if (!resolved(*w.engine, c))
		return false;
	for (std::size_t i = 0; i < c.segment_count; i++) {
		const segment &s = c.segments[i];
		std::size_t n = s.bytes_end - s.bytes_begin;
		w.check = crc32_combine(w.check, s.check,
					static_cast<z_off_t>(s.symbols + n));
		put(w, reinterpret_cast<unsigned char *>(c.symbols), s.symbols);
		put(w, c.bytes + s.bytes_begin, n);
		if (!s.ends_member)
			continue;
		if (s.trailer_check != w.check || s.trailer_length != w.length)
			return false;
		w.member_at = s.next_at;
		w.first = false;
		w.written = 0;
		w.check = crc32(0L, Z_NULL, 0);
		w.length = 0;
	}
	return c.end != chunk_end::failed;
}

// Bytes after the last member, from at to the input's end as it is read
// now: zeros are padding.
step judge_tail(const decode_engine &e, std::size_t at)
{
	unsigned char piece[4096];
	while (at < e.size) {
		std::size_t n = std::min(sizeof piece, e.size - at);
		std::size_t got = read_at(e.fd, piece, n, e.origin + at);
		if (!gzip::only_zeros(piece, got))
			return step::garbage;
		if (got < n)
			break;
		at += got;
	}
	return step::clean;
}

// Holds back the workers, drops the resolving none took, and waits for
// those still at work, before the input goes away.
void quiesce(decode_engine &e)
{
	hold h(e.threads);
	e.limit = e.next;
	for (std::size_t i = 0; i < e.slot_count; i++)
		if (e.slots[i].resolving == resolve_asked)
			e.slots[i].resolving = resolve_none;
	for (;;) {
		bool resolving = false;
		for (std::size_t i = 0; i < e.slot_count; i++)
			resolving = resolving ||
				    e.slots[i].resolving == resolve_taken;
		if (e.busy == 0 && !resolving)
			return;
		wait_finished(e.threads);
	}
}

// Writes chunk `done`, resolved or nothing to resolve. Its slot is free
// again afterwards unless keep: nothing of it is read after.
step write_next(writer &w, bool keep)
{
	decode_engine &e = *w.engine;
	chunk &c = slot_of(e, w.done);
	step s = step::go_on;
	if (c.found) {
		if (!write_chunk(w, c) || c.end == chunk_end::hand_over)
			s = step::hand_over;
		else if (c.end == chunk_end::last_member)
			s = judge_tail(
				e, static_cast<std::size_t>(c.end_at.bit / 8));
	}
	if (s == step::go_on && !keep) {
		w.done++;
		allow(w);
	}
	return s;
}

// True when chunk c starts where the stream stands: its own decoding counts.
bool starts_at(const chunk &c, position pos)
{
	if (!c.found || c.end == chunk_end::failed ||
	    c.start.member != pos.member)
		return false;
	if (pos.member)
		return c.start.bit == pos.bit;
	std::uint64_t base = std::uint64_t{c.base} * 8;
	return flate::same_block(c.source, c.source_n, c.start.bit - base,
				 pos.bit - base);
}

// Ends the taking at chunk k, which is not written: the chunks before it
// are, and then the single stream takes over.
void end_before(writer &w, std::uint64_t k)
{
	w.taken = k;
	w.ended = true;
}

// Takes chunk k once its window is known: as the worker decoded it when it
// starts where the stream stands, and on this thread otherwise or for what
// its cap left, once everything before is written. go_on unless a write
// on the way ended the run.
step take(writer &w)
{
	decode_engine &e = *w.engine;
	std::uint64_t k = w.taken++;
	chunk &c = slot_of(e, k);
	std::uint64_t stop = chunk_stop(e, k);
	if (w.pos.bit >= stop) {
		// An earlier chunk ran past this one's stretch.
		c.found = false;
		return step::go_on;
	}
	if (w.pos.bit < std::uint64_t{c.base} * 8) {
		end_before(w, k);
		return step::go_on;
	}
	bool sound = starts_at(c, w.pos);
	for (;;) {
		if (!sound) {
			decode_stretch(e, e.decoder, c, w.pos, stop,
				       w.next.bytes, w.next.n);
			c.found = true;
		}
		if (c.end == chunk_end::failed || !learn_window(w, c)) {
			end_before(w, k);
			return step::go_on;
		}
		if (c.segment_count != 0 && c.segments[0].symbols != 0)
			ask_resolving(e, c);
		if (c.end != chunk_end::boundary) {
			w.ended = true;
			return step::go_on;
		}
		w.pos = c.end_at;
		if (w.pos.bit >= stop)
			return step::go_on;
		// Cut short at its cap: everything up to it written, then the
		// rest of the stretch here, in the slot it holds until then.
		while (w.done < k) {
			wait_for_work(w, false);
			step s = write_next(w, false);
			if (s != step::go_on)
				return s;
		}
		wait_for_work(w, false);
		step s = write_next(w, true);
		if (s != step::go_on)
			return s;
		sound = false;
	}
}

// Takes the chunks in order as they are decoded, asking each one's
// resolving at once, and writes them in order as they are resolved.
step run_chunks(writer &w)
{
	decode_engine &e = *w.engine;
	for (;;) {
		bool taking = !w.ended && w.taken < e.chunks;
		if (w.done == w.taken && !taking)
			return step::hand_over;
		bool head = false;
		bool next = false;
		{
			hold h(e.threads);
			head = w.done < w.taken &&
			       is_resolved(slot_of(e, w.done));
			next = taking && decoded(e, w.taken);
		}
		step s = step::go_on;
		if (head)
			s = write_next(w, false);
		else if (next)
			s = take(w);
		else
			wait_for_work(w, taking);
		if (s != step::go_on)
			return s;
	}
}

// The stretch of the input's chunks: the largest, or less where its first
// member's start, decoded here, gives more than chunk_output for it.
std::size_t chunk_size_for(decode_engine &e)
{
	constexpr std::size_t sample = smallest_chunk;
	chunk &c = e.slots[0];
	read_source(e, c, 0, sample + source_more);
	decode_stretch(e, e.decoder, c, {0, true}, sample * 8, nullptr, 0);
	std::uint64_t in = c.end_at.bit / 8;
	std::uint64_t out = c.byte_count;
	if (c.end == chunk_end::failed || in == 0 || out == 0 ||
	    out * largest_chunk <= std::uint64_t{chunk_output} * in)
		return largest_chunk;
	std::uint64_t size = std::uint64_t{chunk_output} * in / out;
	size = size / 4096 * 4096;
	return size < smallest_chunk ? smallest_chunk
				     : static_cast<std::size_t>(size);
}

// What make_engine got, decoders of its workers made.
void free_engine(decode_engine *e, std::size_t decoders)
{
	if (e == nullptr)
		return;
	// The workers first: they use everything below.
	stop_pool(e->threads);
	for (std::size_t i = 0; e->workers != nullptr && i < decoders; i++)
		flate::free_decoder(e->workers[i].decoder);
	for (std::size_t i = 0; e->slots != nullptr && i < e->slot_count; i++) {
		chunk &c = e->slots[i];
		if (c.buffer != nullptr)
			(void)munmap(c.buffer, output_room);
		if (c.source != nullptr)
			(void)munmap(c.source, source_room);
		std::free(c.segments);
	}
	std::free(e->slots);
	std::free(e->workers);
	flate::free_decoder(e->decoder);
	std::free(e);
}

// At the first large input: the buffers and the workers, for the run, the
// one place the pool gets them. Null where the memory is short.
decode_engine *make_engine(int asked)
{
	auto *e = pool_memory_for<decode_engine>();
	if (e == nullptr)
		return nullptr;
	e->decoder = flate::new_decoder();
	// At most 256, as GZC_THREADS allows.
	std::size_t threads = static_cast<unsigned char>(asked - 1) + 1U;
	// One chunk being written, one for each worker to decode meanwhile,
	// and half as many more, decoded or being resolved: chunks take
	// unequal times, and the output waits for the slowest.
	e->slot_count = threads + 1 + (threads - 2) / 2;
	e->slots = pool_memory_for<chunk>(e->slot_count);
	bool whole = e->decoder != nullptr && e->slots != nullptr;
	for (std::size_t i = 0; whole && i < e->slot_count; i++)
		whole = make_chunk(e->slots[i]);
	e->workers = pool_memory_for<decode_worker>(threads);
	whole = whole && e->workers != nullptr;
	for (std::size_t i = 0; whole && i < threads; i++) {
		e->workers[i].decoder = flate::new_decoder();
		whole = e->workers[i].decoder != nullptr;
	}
	if (!whole) {
		free_engine(e, threads);
		return nullptr;
	}
	// No commit's tasks: these workers are there only for runs of large
	// files, whose groups hold few conversions, and the many-operand
	// pool's take them where there are many.
	start_pool(e->threads, static_cast<int>(threads),
		   {e, take_piece, run_piece, nullptr, nullptr}, false, 0);
	return e;
}

// Where it hands over, the engine's writer says.
step decompress_parallel(decode_engine &e, int fd, std::uint64_t start,
			 std::uint64_t size, std::FILE *output)
{
	writer &w = e.w;
	w = writer{&e, output, 0,         true, 0, crc32(0L, Z_NULL, 0),
		   0,  {},     {0, true}, 0,    0, false};
	if (e.threads.started == 0)
		return step::hand_over;
	{
		hold h(e.threads);
		e.fd = fd;
		e.origin = start;
		e.size = static_cast<std::size_t>(size);
		e.next = 0;
		e.limit = 0;
		for (std::size_t i = 0; i < e.slot_count; i++) {
			e.slots[i].ready = 0;
			e.slots[i].resolving = resolve_none;
		}
	}
	// The workers wait for allow: the chunk size is read after it.
	e.chunk_size = chunk_size_for(e);
	e.chunks = (size + e.chunk_size - 1) / e.chunk_size;
	allow(w);
	step s = run_chunks(w);
	quiesce(e);
	return s;
}

// The first two bytes at the descriptor's offset, which stays.
bool starts_with_member(int fd, off_t at)
{
	unsigned char magic[2] = {};
	return read_at(fd, magic, 2, static_cast<std::uint64_t>(at)) == 2 &&
	       magic[0] == 0x1f && magic[1] == 0x8b;
}

} // namespace

decode_pool::decode_pool(int threads) : asked(threads), engine(nullptr)
{
}

decode_pool::~decode_pool()
{
	if (engine != nullptr)
		free_engine(engine, static_cast<std::size_t>(
					    engine->threads.thread_count));
}

// Below some 2 MiB, starting the workers and touching their buffers costs
// about what they save.
bool decoding_in_parallel(const decode_pool &pool, std::uint64_t size)
{
	return pool.asked >= 2 && size >= 8 * largest_chunk;
}

// A regular file that starts with a member, from where its offset stands,
// is decoded on the threads when it is worth them. Whatever they settle,
// the offset is left at the end, as the single stream leaves it; what they
// hand over, the single stream decodes from that member on.
bool decompress_with(decode_pool &pool, int input, std::FILE *output,
		     const char *input_name)
{
	struct stat st = {};
	off_t start = -1;
	if (pool.asked >= 2 && fstat(input, &st) == 0 && S_ISREG(st.st_mode))
		start = lseek(input, 0, SEEK_CUR);
	if (start < 0 || st.st_size <= start ||
	    !decoding_in_parallel(
		    pool, static_cast<std::uint64_t>(st.st_size - start)) ||
	    !starts_with_member(input, start))
		return copy_decompress(input, output, input_name);
	// Short of memory, fewer threads; short of even two threads' share, the
	// single stream, which needs far less.
	for (int n = pool.asked; pool.engine == nullptr && n >= 2; n /= 2)
		pool.engine = make_engine(n);
	if (pool.engine == nullptr)
		return copy_decompress(input, output, input_name);
	const writer &w = pool.engine->w;
	step s = decompress_parallel(
		*pool.engine, input, static_cast<std::uint64_t>(start),
		static_cast<std::uint64_t>(st.st_size - start), output);
	if (s == step::hand_over)
		return copy_decompress_from(input, output, input_name,
					    {static_cast<std::uint64_t>(start),
					     w.member_at, w.first, w.written});
	(void)lseek(input, static_cast<off_t>(st.st_size), SEEK_SET);
	if (std::fclose(output) != 0 && !write_dropped(errno))
		fatal(failed_fclose);
	if (close(input) != 0)
		fatal(failed_gzclose);
	return s == step::clean;
}
