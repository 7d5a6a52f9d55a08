// Decompression: the member loop and, behind one seam, the inflater.
//
// The member loop owns everything but the inflating: it sniffs the first two
// bytes (anything that is not 1f 8b is copied as it is), finds where each
// member ends and whether another follows, judges the bytes after the last
// one (zeros are padding, anything else is reported), and writes the output.
// inflate_member is the seam: it decodes exactly one member from the input
// into the output buffer and says how that member ended. Another inflater
// can take its place without the loop changing; it must leave the input just
// past the member's trailer and report damage with zlib's words.

#include "common/common.h"
#include "convert/convert.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <unistd.h>

namespace {

// Large blocks: each call to read, write and inflate then does enough work
// that the time goes to inflating.
constexpr std::size_t in_size = std::size_t{128} * 1024;
constexpr std::size_t out_size = std::size_t{1024} * 1024;
unsigned char in_block[in_size];
unsigned char out_block[out_size];

// The compressed input: the bytes of in_block from next on, count of them.
struct source {
	int fd;
	const char *name;
	unsigned char *next;
	std::size_t count;
	bool ended;
};

// The decoded output, buffered in out_block until it is full.
struct sink {
	std::FILE *file;
	std::size_t used;
};

// Worded as the library words its messages about a stream.
[[noreturn]] void input_failed(const source &in, const char *what)
{
	char message[2048];
	(void)std::snprintf(message, sizeof message, "%s: %s", in.name, what);
	fatal(message);
}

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
			input_failed(in, std::strerror(errno));
		if (n == 0)
			in.ended = true;
		in.count += static_cast<std::size_t>(n);
		return n > 0;
	}
}

// At least want bytes at next, unless the input ends first.
void have_at_least(source &in, std::size_t want)
{
	while (in.count < want && refill(in)) {
	}
}

bool member_starts(const source &in)
{
	return in.count >= 2 && in.next[0] == 0x1f && in.next[1] == 0x8b;
}

void drain(sink &out)
{
	if (out.used != 0 &&
	    std::fwrite(out_block, 1, out.used, out.file) != out.used)
		fatal("failed fwrite");
	out.used = 0;
}

// Write errors of the final flush only show at the close.
void close_output(sink &out)
{
	drain(out);
	if (std::fclose(out.file) != 0)
		fatal("failed fclose");
}

void copy_through(source &in, sink &out)
{
	do {
		std::memcpy(out_block, in.next, in.count);
		out.used = in.count;
		in.count = 0;
		drain(out);
	} while (refill(in));
}

// The bytes after the last member: true when they are all zero, as tape and
// block devices pad a file.
bool only_padding(source &in)
{
	do {
		for (std::size_t i = 0; i < in.count; i++)
			if (in.next[i] != 0)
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
};

void start_inflater(inflater &z)
{
	z = {};
	// Gzip members only: a zlib stream is no member.
	if (inflateInit2(&z.stream, 15 + 16) != Z_OK)
		fatal("out of memory");
}

const char *damage_text(const inflater &z, int code)
{
	if (code == Z_DATA_ERROR)
		return z.stream.msg != nullptr ? z.stream.msg
					       : "compressed data error";
	return "internal error: inflate stream corrupt";
}

member_result inflate_member(inflater &z, source &in, sink &out)
{
	z_stream &s = z.stream;
	(void)inflateReset(&s);
	// Only done is wanted: it tells a cut header from a cut member.
	z.header = {};
	(void)inflateGetHeader(&s, &z.header);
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
		if (code == Z_STREAM_END)
			return {member_end::complete, nullptr};
		// The window is allocated at the first call; as at the start.
		if (code == Z_MEM_ERROR)
			fatal("out of memory");
		if (code != Z_OK && code != Z_BUF_ERROR)
			return {member_end::damaged, damage_text(z, code)};
		if (out.used == out_size)
			drain(out);
	}
}

// --- the member loop ---------------------------------------------------

// True when another member follows; false at a clean end. Reports what ends
// the run: damage, a cut member.
bool next_member(inflater &z, source &in, sink &out, bool first, bool &garbage)
{
	member_result r = inflate_member(z, in, out);
	switch (r.end) {
	case member_end::complete:
		break;
	case member_end::cut_in_header:
		// Not even a header: a member cannot start there.
		if (!first) {
			garbage = true;
			return false;
		}
		close_output(out);
		fatal("failed gzclose");
	case member_end::cut:
		close_output(out);
		fatal("failed gzclose");
	case member_end::damaged:
		// Everything decoded before the damage is written.
		close_output(out);
		input_failed(in, r.message);
	}
	have_at_least(in, 2);
	if (member_starts(in))
		return true;
	garbage = !only_padding(in);
	return false;
}

} // namespace

bool copy_decompress(int input, std::FILE *output, const char *input_name)
{
	source in{input, input_name, in_block, 0, false};
	sink out{output, 0};
	bool garbage = false;
	have_at_least(in, 2);
	if (!member_starts(in)) {
		copy_through(in, out);
	} else {
		inflater z;
		start_inflater(z);
		for (bool first = true; next_member(z, in, out, first, garbage);
		     first = false) {
		}
		(void)inflateEnd(&z.stream);
	}
	close_output(out);
	if (close(input) != 0)
		fatal("failed gzclose");
	return !garbage;
}

void report_trailing_garbage(const char *input_name, const char *tail)
{
	(void)std::fprintf(stderr,
			   "%s: %s: trailing garbage after the last member%s\n",
			   program_name, input_name, tail);
}
