#pragma once

// A gzip member as every decoder of the program sees it: the header the
// single stream writes, the header zlib reads and its words for one it
// refuses, the trailer, and what the bytes after a member are. The threads
// take all of it from here, so that they give the single stream's bytes and
// words. They parse a header themselves only to find where its deflate data
// starts, and only one that zlib reads without a word.

#include <cstddef>
#include <cstdint>

#include <zlib.h>

struct inflate_state;

namespace gzip {

// The header's fixed part, all the compressing side writes; and the trailer.
constexpr std::size_t header_size = 10;
constexpr std::size_t trailer_size = 8;

// --- the header ----------------------------------------------------------

// The header zlib's gzip stream writes for level and strategy: no name, no
// time, and the extra flags derived from the two.
void write_header(unsigned char *header, int level, int strategy);

// zlib's inflate for gzip members only: a zlib stream is no member. False
// when there is no memory.
bool start_inflate(z_stream &s);

// zlib's words for damage that inflate reported with code.
const char *damage_text(const z_stream &s, int code);

enum class header_state {
	// zlib wants more of the header.
	reading,
	// The header is read; the first block starts where zlib stopped.
	read,
	// The input ended inside the header (in memory only).
	cut,
	// zlib refused it, in message's words.
	damaged,
	no_memory,
};

struct header_read {
	header_state state;
	// The input's bytes zlib took.
	std::size_t length;
	const char *message;
};

// Starts a member on s: zlib fills header in, of which only done is wanted
// (it tells a cut header from a cut member). header must outlive the
// member's decoding.
void begin_header(z_stream &s, gz_header &header);

// Gives zlib the next n bytes of a header begun with begin_header; it stops
// where the header ends. For a header read as its bytes come.
header_read read_more_header(z_stream &s, const gz_header &header,
			     const unsigned char *in, std::size_t n);

// The header at in, n bytes at most, read whole by zlib.
header_read read_header(z_stream &s, gz_header &header, const unsigned char *in,
			std::size_t n);

// Where the deflate data of the member whose header is at `at` of data
// begins, when the header is one zlib reads without a word: method 8, no
// reserved flag, a matching header check, and data after it. 0 otherwise:
// then the single stream is the one to read it and say what it is.
std::size_t header_end(const unsigned char *data, std::size_t size,
		       std::size_t at);

// --- the trailer ---------------------------------------------------------

struct trailer {
	std::uint32_t check;
	std::uint32_t length;
};

inline std::uint32_t get32(const unsigned char *at)
{
	return static_cast<std::uint32_t>(at[0]) |
	       static_cast<std::uint32_t>(at[1]) << 8 |
	       static_cast<std::uint32_t>(at[2]) << 16 |
	       static_cast<std::uint32_t>(at[3]) << 24;
}

inline trailer read_trailer(const unsigned char *at)
{
	return {get32(at), get32(at + 4)};
}

// The length is taken modulo 2^32, as the trailer holds it.
inline void write_trailer(unsigned char *at, unsigned long check,
			  unsigned long length)
{
	for (int i = 0; i < 4; i++) {
		at[i] = static_cast<unsigned char>(check >> (8 * i));
		at[4 + i] = static_cast<unsigned char>(length >> (8 * i));
	}
}

// --- what follows a member -----------------------------------------------

enum class follows {
	// 1f 8b: another member, whatever its header turns out to be.
	member,
	// Nothing, or zeros only, as tape and block devices pad a file.
	padding,
	// Anything else: trailing garbage.
	garbage,
};

inline bool starts_member(const unsigned char *at, std::size_t n)
{
	return n >= 2 && at[0] == 0x1f && at[1] == 0x8b;
}

bool only_zeros(const unsigned char *at, std::size_t n);

// What the n bytes at `at`, all that follows a member, are. A reader that
// has them in pieces judges the first with this and the rest with
// only_zeros.
inline follows what_follows(const unsigned char *at, std::size_t n)
{
	if (starts_member(at, n))
		return follows::member;
	return only_zeros(at, n) ? follows::padding : follows::garbage;
}

// --- members in memory ---------------------------------------------------

// The decoders of one thread: zlib reads the headers and, with ISA-L
// (GZC_ISAL), ISA-L inflates the rest.
struct member_decoder {
	z_stream stream;
	gz_header header;
	inflate_state *isal;
};

// False when there is no memory; end_decoder either way.
bool start_decoder(member_decoder &d);
void end_decoder(member_decoder &d);

enum class decoded {
	complete,
	// The output room ran out.
	no_room,
	// Damage, a cut, a header zlib refuses: the single stream's to say.
	again,
};

struct members_result {
	decoded end;
	// The output's length.
	std::size_t length;
	// After the last member, once complete: padding or garbage.
	follows tail;
};

// The members at in back to back, the first at in itself, decoded and
// checked as the single stream has them, and the bytes after the last one.
// Sizes below 4 GiB.
members_result decode_members(member_decoder &d, const unsigned char *in,
			      std::size_t n, unsigned char *out,
			      std::size_t room);

} // namespace gzip
