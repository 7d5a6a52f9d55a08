// Decompression: the member loop and, behind one seam (inflate_member), the
// inflater. The loop sniffs the first two bytes (anything but 1f 8b is copied
// as it is), judges what follows each member and writes the output; the
// inflater decodes exactly one member, leaves the input just past its trailer
// and reports damage in zlib's words.
//
// With ISA-L (GZC_ISAL), zlib still reads each member's header and ISA-L
// inflates the rest, over twice as fast. When ISA-L finds damage, zlib
// decodes that member again from its start and has the last word: the bytes
// already written are skipped, so output and message are zlib's. The member
// is read again from the file, or on a pipe from a copy of its compressed
// bytes kept while they are at most 1 MiB; past that, ISA-L's code is put in
// zlib's words.

#include "common/common.h"
#include "common/messages.h"
#include "stream/member.h"
#include "stream/stream.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include <sys/stat.h>

#if GZC_ISAL
#include <isa-l/igzip_lib.h>
#endif

namespace {

// Large blocks: each call to read, write and inflate then does enough work
// that the time goes to inflating.
constexpr std::size_t in_size = std::size_t{128} * 1024;
#if GZC_ISAL
// ISA-L is as fast with 256 KiB calls, and a pipe keeps up to 1 MiB of input
// besides: half the block keeps the peak under 4 MiB.
constexpr std::size_t out_size = std::size_t{512} * 1024;
#else
constexpr std::size_t out_size = std::size_t{1024} * 1024;
#endif
unsigned char in_block[in_size];
unsigned char out_block[out_size];

// The compressed input: the bytes of in_block from next on, count of them.
struct source {
	int fd;
	const char *name;
	unsigned char *next;
	std::size_t count;
	bool ended;
	// Bytes read from fd so far; next is at taken - count in the input.
	std::uint64_t taken;
};

// The decoded output, buffered in out_block until it is full.
struct sink {
	std::FILE *file;
	std::size_t used;
};

// Reads once more after what is left; false at the end of the input.
bool refill(source &in)
{
	if (in.ended)
		return false;
	std::memmove(in_block, in.next, in.count);
	in.next = in_block;
	for (;;) {
		ssize_t n =
			read(in.fd, in_block + in.count, in_size - in.count);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			fatal_about(in.name, std::strerror(errno));
		if (n == 0)
			in.ended = true;
		in.count += static_cast<std::size_t>(n);
		in.taken += static_cast<std::size_t>(n);
		return n > 0;
	}
}

// At least want bytes at next, unless the input ends first.
void have_at_least(source &in, std::size_t want)
{
	while (in.count < want && refill(in)) {
	}
}

// Reads on from byte at of the input, which began at start in its file.
void read_from(source &in, off_t start, std::uint64_t at)
{
	auto to = static_cast<off_t>(static_cast<std::uint64_t>(start) + at);
	if (lseek(in.fd, to, SEEK_SET) != to)
		fatal_about(in.name, std::strerror(errno));
	in.next = in_block;
	in.count = 0;
	in.ended = false;
	in.taken = at;
}

void put(sink &out, const unsigned char *data, std::size_t n)
{
	if (n != 0 && !writes_dropped() &&
	    std::fwrite(data, 1, n, out.file) != n && !write_dropped(errno))
		fatal(failed_fwrite);
}

void drain(sink &out)
{
	put(out, out_block, out.used);
	out.used = 0;
}

// Write errors of the final flush only show at the close.
void close_output(sink &out)
{
	drain(out);
	if (std::fclose(out.file) != 0 && !write_dropped(errno))
		fatal(failed_fclose);
}

void copy_through(source &in, sink &out)
{
	do {
		put(out, in.next, in.count);
		in.count = 0;
	} while (refill(in));
}

// The bytes after the last member: true when they are all zero, as tape and
// block devices pad a file.
bool only_padding(source &in)
{
	do {
		if (!gzip::only_zeros(in.next, in.count))
			return false;
		in.count = 0;
	} while (refill(in));
	return true;
}

// --- the inflater ------------------------------------------------------

enum class member_end { complete, cut_in_header, cut, damaged };

struct member_result {
	member_end end;
	// The library's text, for damage.
	const char *message;
};

struct inflater {
	z_stream stream;
	gz_header header;
#if GZC_ISAL
	// Where the input begins in its file, or -1 when it cannot be read
	// again (a pipe, a terminal).
	off_t start;
	// The current member's compressed bytes, copied into kept_block while
	// keeping: only on a pipe, and while they fit.
	std::size_t kept;
	bool keeping;
	// The last eight bytes given to ISA-L: the trailer, when it is wrong.
	unsigned char trailer[8];
#endif
};

// Bytes of the member's output that were written before, by the inflater
// that gave up on it, are dropped as zlib decodes them again.
void drop_written(sink &out, std::uint64_t &skip)
{
	std::size_t n =
		skip < out.used ? static_cast<std::size_t>(skip) : out.used;
	std::memmove(out_block, out_block + n, out.used - n);
	out.used -= n;
	skip -= n;
}

member_result zlib_member(inflater &z, source &in, sink &out,
			  std::uint64_t skip)
{
	z_stream &s = z.stream;
	gzip::begin_header(s, z.header);
	for (;;) {
		if (in.count == 0 && !refill(in))
			return {z.header.done != 0 ? member_end::cut
						   : member_end::cut_in_header,
				nullptr};
		s.next_in = in.next;
		s.avail_in = static_cast<uInt>(in.count);
		s.next_out = out_block + out.used;
		s.avail_out = static_cast<uInt>(out_size - out.used);
		int code = inflate(&s, Z_NO_FLUSH);
		in.next = s.next_in;
		in.count = s.avail_in;
		out.used = out_size - s.avail_out;
		if (skip != 0)
			drop_written(out, skip);
		if (code == Z_STREAM_END)
			return {member_end::complete, nullptr};
		// The window is allocated at the first call; as at the start.
		if (code == Z_MEM_ERROR)
			fatal(out_of_memory);
		if (code != Z_OK && code != Z_BUF_ERROR)
			return {member_end::damaged,
				gzip::damage_text(s, code)};
		if (out.used == out_size)
			drain(out);
	}
}

#if GZC_ISAL

// ISA-L accepts some damage that zlib refuses (Huffman codes that leave part
// of their space unused) and finds out only later, some kilobytes of output
// further on. So the output is held back: ISA-L fills one half of out_block
// while the other waits, and a half is written only when the next one is
// full. What ISA-L decoded past the damage is then dropped, not written.
constexpr std::size_t half_size = out_size / 2;
constexpr std::size_t keep_limit = std::size_t{1024} * 1024;
// Room for the rest of in_block after the kept bytes, for decoding again.
unsigned char kept_block[keep_limit + in_size];
inflate_state isal;

// One member's output in the two halves of out_block: its first byte is at
// first in half 0 (the previous members' output before it), the last
// filled bytes are in half now, and waiting says whether the other half
// holds output not yet written.
struct halves {
	std::size_t first;
	std::size_t now;
	std::size_t filled;
	bool waiting;
	// Written since the member started, the previous members' bytes too.
	std::uint64_t flushed;
};

void put_held(sink &out, const halves &h)
{
	if (h.waiting)
		put(out, out_block + (1 - h.now) * half_size, half_size);
	put(out, out_block + h.now * half_size, h.filled);
}

void note_trailer(inflater &z, const unsigned char *from, std::size_t n)
{
	if (n >= sizeof z.trailer) {
		std::memcpy(z.trailer, from + n - sizeof z.trailer,
			    sizeof z.trailer);
	} else {
		std::memmove(z.trailer, z.trailer + n, sizeof z.trailer - n);
		std::memcpy(z.trailer + sizeof z.trailer - n, from, n);
	}
}

// Notes the n bytes at from that the member consumed. They may come from
// kept_block itself, when the member before was decoded again from there.
void consumed(inflater &z, const unsigned char *from, std::size_t n)
{
	note_trailer(z, from, n);
	if (!z.keeping)
		return;
	if (n > keep_limit - z.kept) {
		z.keeping = false;
		return;
	}
	std::memmove(kept_block + z.kept, from, n);
	z.kept += n;
}

// zlib reads the header, with all its checks and words, and stops before
// the first block.
member_result read_header(inflater &z, source &in)
{
	gzip::begin_header(z.stream, z.header);
	for (;;) {
		if (in.count == 0 && !refill(in))
			return {member_end::cut_in_header, nullptr};
		gzip::header_read r = gzip::read_more_header(z.stream, z.header,
							     in.next, in.count);
		consumed(z, in.next, r.length);
		in.next += r.length;
		in.count -= r.length;
		switch (r.state) {
		case gzip::header_state::read:
			return {member_end::complete, nullptr};
		case gzip::header_state::no_memory:
			fatal(out_of_memory);
		case gzip::header_state::damaged:
			return {member_end::damaged, r.message};
		case gzip::header_state::reading:
		case gzip::header_state::cut:
			break;
		}
	}
}

// ISA-L's code in zlib's words, for a member that cannot be read again.
const char *isal_text(const inflater &z, int code)
{
	switch (code) {
	case ISAL_INVALID_SYMBOL:
		return "invalid literal/length code";
	case ISAL_INVALID_LOOKBACK:
		return "invalid distance too far back";
	case ISAL_INCORRECT_CHECKSUM:
		// zlib checks the CRC first, then the length.
		return gzip::read_trailer(z.trailer).check != isal.crc
			       ? "incorrect data check"
			       : "incorrect length check";
	default:
		return "invalid block type";
	}
}

// ISA-L found damage, or the input ended inside the member, which began at
// member_at in the input: zlib decodes the member again where it can.
member_result isal_gave_up(inflater &z, source &in, sink &out, const halves &h,
			   std::uint64_t member_at, member_result fast)
{
	if (z.start >= 0) {
		read_from(in, z.start, member_at);
	} else if (z.keeping) {
		// The kept bytes, then the rest of the input.
		std::memmove(kept_block + z.kept, in.next, in.count);
		in.next = kept_block;
		in.count += z.kept;
	} else {
		put_held(out, h);
		out.used = 0;
		return fast;
	}
	// The previous members' output is sound; this member's is decoded
	// again, and only what was not written yet is written.
	std::uint64_t skip = 0;
	if (h.flushed == 0)
		put(out, out_block, h.first);
	else
		skip = h.flushed - h.first;
	out.used = 0;
	return zlib_member(z, in, out, skip);
}

member_result isal_member(inflater &z, source &in, sink &out)
{
	if (out.used >= half_size)
		drain(out);
	std::uint64_t member_at = in.taken - in.count;
	z.kept = 0;
	z.keeping = z.start < 0;
	member_result header = read_header(z, in);
	if (header.end != member_end::complete)
		return header;
	// The deflate data, then the trailer, checked against both.
	isal_inflate_init(&isal);
	isal.crc_flag = ISAL_GZIP_NO_HDR_VER;
	halves h{out.used, 0, out.used, false, 0};
	for (;;) {
		if (in.count == 0 && !refill(in))
			return isal_gave_up(z, in, out, h, member_at,
					    {member_end::cut, nullptr});
		isal.next_in = in.next;
		isal.avail_in = static_cast<std::uint32_t>(in.count);
		isal.next_out = out_block + h.now * half_size + h.filled;
		isal.avail_out =
			static_cast<std::uint32_t>(half_size - h.filled);
		int code = isal_inflate(&isal);
		h.filled = half_size - isal.avail_out;
		// After damage, ISA-L's input position is not to be trusted
		// (it can point before the input it was given): the input is
		// taken as it was before the call.
		if (code < 0 || isal.avail_in > in.count) {
			if (code == ISAL_INCORRECT_CHECKSUM &&
			    isal.avail_in <= in.count)
				note_trailer(z, in.next,
					     in.count - isal.avail_in);
			return isal_gave_up(
				z, in, out, h, member_at,
				{member_end::damaged, isal_text(z, code)});
		}
		consumed(z, in.next, in.count - isal.avail_in);
		in.next = isal.next_in;
		in.count = isal.avail_in;
		if (isal.block_state == ISAL_BLOCK_FINISH)
			break;
		if (h.filled == half_size) {
			if (h.waiting) {
				put(out, out_block + (1 - h.now) * half_size,
				    half_size);
				h.flushed += half_size;
			}
			h.waiting = true;
			h.now = 1 - h.now;
			h.filled = 0;
		}
	}
	// Checked: written now, or left in half 0 for what follows.
	if (h.waiting || h.now != 0) {
		put_held(out, h);
		out.used = 0;
	} else {
		out.used = h.filled;
	}
	return {member_end::complete, nullptr};
}

#endif

// skip: bytes of the member's output already written, by the threads.
member_result inflate_member(inflater &z, source &in, sink &out,
			     std::uint64_t skip)
{
#if GZC_ISAL
	if (skip == 0)
		return isal_member(z, in, out);
#endif
	return zlib_member(z, in, out, skip);
}

// --- the member loop ---------------------------------------------------

// True when another member follows; false at a clean end. Reports what ends
// the run: damage, a cut member.
bool next_member(inflater &z, source &in, sink &out, bool first,
		 std::uint64_t skip, bool &garbage)
{
	member_result r = inflate_member(z, in, out, skip);
	switch (r.end) {
	case member_end::complete:
		break;
	case member_end::cut_in_header:
		// Not even a header: a member cannot start there.
		if (!first) {
			garbage = true;
			return false;
		}
		[[fallthrough]];
	case member_end::cut:
		close_output(out);
		fatal(failed_gzclose);
	case member_end::damaged:
		// Everything decoded before the damage is written.
		close_output(out);
		fatal_about(in.name, r.message);
	}
	have_at_least(in, 2);
	if (gzip::starts_member(in.next, in.count))
		return true;
	garbage = !only_padding(in);
	return false;
}

// The members from the one at in, which began at start in its file (-1 when
// it cannot be read again), up to the end of the input.
bool member_loop(source &in, sink &out, off_t start, bool first,
		 std::uint64_t skip)
{
	bool garbage = false;
	inflater z = {};
	if (!gzip::start_inflate(z.stream))
		fatal(out_of_memory);
#if GZC_ISAL
	z.start = start;
#else
	(void)start;
#endif
	while (next_member(z, in, out, first, skip, garbage)) {
		first = false;
		skip = 0;
	}
	(void)inflateEnd(&z.stream);
	return !garbage;
}

bool finish_copy(int input, sink &out, bool clean)
{
	close_output(out);
	if (close(input) != 0)
		fatal(failed_gzclose);
	return clean;
}

} // namespace

bool copy_decompress(int input, std::FILE *output, const char *input_name)
{
	source in{input, input_name, in_block, 0, false, 0};
	sink out{output, 0};
	have_at_least(in, 2);
	if (!gzip::starts_member(in.next, in.count)) {
		copy_through(in, out);
		return finish_copy(input, out, true);
	}
	// A regular file can be read again from where a member began.
	struct stat st = {};
	off_t at = fstat(input, &st) == 0 && S_ISREG(st.st_mode)
			   ? lseek(input, 0, SEEK_CUR)
			   : -1;
	off_t start = at >= 0 ? at - static_cast<off_t>(in.taken) : -1;
	return finish_copy(input, out, member_loop(in, out, start, true, 0));
}

bool copy_decompress_from(int input, std::FILE *output, const char *input_name,
			  const resume_point &from)
{
	source in{input, input_name, in_block, 0, false, 0};
	sink out{output, 0};
	auto start = static_cast<off_t>(from.start);
	read_from(in, start, from.member_at);
	return finish_copy(
		input, out,
		member_loop(in, out, start, from.first, from.written));
}
