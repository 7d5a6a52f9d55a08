/*
 * Decodes back-to-back gzip members in memory and supplies the header pieces around that.
 * decode_members loops over decode_member, which resets the decoder's state for each member, and
 * what_follows decides whether to go round again. Header reading runs from begin_header through
 * read_more_header, repeated by read_header until zlib reports the end. header_end parses a header
 * on its own, without a z_stream. A member_decoder needs start_decoder first and end_decoder last.
 */
#include "stream/member.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#if GZC_ISAL
#include <isa-l/igzip_lib.h>
#endif

namespace gzip {

namespace {

// Inflate stops before the first block: a header has no output.
unsigned char no_output[1];

// The first byte after a zero byte from at on; 0 when there is none.
std::size_t past_zero(const unsigned char *data, std::size_t size,
		      std::size_t at)
{
	// Needs at <= size, or the count wraps. A hit returns at least 1, so 0 can only mean no zero
	// byte.
	const void *zero = std::memchr(data + at, 0, size - at);
	if (zero == nullptr)
		return 0;
	return static_cast<std::size_t>(
		       static_cast<const unsigned char *>(zero) - data) +
	       1;
}

// One member from in, of n bytes at most, into out: how many bytes of each
// it used.
decoded decode_member(member_decoder &d, const unsigned char *in, std::size_t n,
		      unsigned char *out, std::size_t room, std::size_t &used,
		      std::size_t &made)
{
#if GZC_ISAL
	// zlib reads the header, with all its checks, as the single stream
	// has it do.
	header_read h = read_header(d.stream, d.header, in, n);
	if (h.state != header_state::read)
		return decoded::again;
	inflate_state &z = *d.isal;
	isal_inflate_init(&z);
	// ISA-L starts past the header zlib has read, yet still checks the trailer.
	z.crc_flag = ISAL_GZIP_NO_HDR_VER;
	z.next_in = const_cast<unsigned char *>(in) + h.length;
	z.avail_in = static_cast<std::uint32_t>(n - h.length);
	z.next_out = out;
	z.avail_out = static_cast<std::uint32_t>(room);
	int code = isal_inflate(&z);
	// Input left over beyond what was given would make used shorter than the header.
	if (code < 0 || z.avail_in > n - h.length)
		return decoded::again;
	if (z.block_state != ISAL_BLOCK_FINISH)
		return z.avail_out == 0 ? decoded::no_room : decoded::again;
	// avail_in excludes the header, so used includes it: n 100, header 10, 20 left gives 80.
	used = n - z.avail_in;
	made = room - z.avail_out;
#else
	z_stream &s = d.stream;
	begin_header(s, d.header);
	s.next_in = const_cast<unsigned char *>(in);
	s.avail_in = static_cast<uInt>(n);
	s.next_out = out;
	s.avail_out = static_cast<uInt>(room);
	int code = inflate(&s, Z_NO_FLUSH);
	if (code != Z_STREAM_END)
		return (code == Z_OK || code == Z_BUF_ERROR) && s.avail_out == 0
			       ? decoded::no_room
			       : decoded::again;
	used = n - s.avail_in;
	made = room - s.avail_out;
#endif
	return decoded::complete;
}

} // namespace

void write_header(unsigned char *header, int level, int strategy)
{
	const unsigned char os_unix = 3;
	unsigned char extra_flags = 0;
	// Level 9 wins over strategy; level 6 with the default strategy leaves 0.
	if (level == 9)
		extra_flags = 2;
	else if (strategy >= Z_HUFFMAN_ONLY || level < 2)
		extra_flags = 4;
	const unsigned char fixed[header_size] = {
		0x1f, 0x8b, 8, 0, 0, 0, 0, 0, extra_flags, os_unix};
	std::memcpy(header, fixed, header_size);
}

bool start_inflate(z_stream &s)
{
	// 15 is the largest window, 32 KiB; adding 16 makes zlib accept only the gzip wrapper.
	return inflateInit2(&s, 15 + 16) == Z_OK;
}

const char *damage_text(const z_stream &s, int code)
{
	if (code == Z_DATA_ERROR)
		return s.msg != nullptr ? s.msg : "compressed data error";
	return "internal error: inflate stream corrupt";
}

void begin_header(z_stream &s, gz_header &header)
{
	(void)inflateReset(&s);
	// Zeroing leaves the name, comment and extra pointers null, so zlib stores none of them.
	// inflateGetHeader must follow inflateReset, which drops the registered header.
	header = {};
	(void)inflateGetHeader(&s, &header);
}

header_read read_more_header(z_stream &s, const gz_header &header,
			     const unsigned char *in, std::size_t n)
{
	auto given = static_cast<uInt>(n < UINT_MAX ? n : UINT_MAX);
	s.next_in = const_cast<unsigned char *>(in);
	s.avail_in = given;
	// inflate rejects a null next_out even when there is no room.
	s.next_out = no_output;
	s.avail_out = 0;
	int code = inflate(&s, Z_BLOCK);
	std::size_t length = given - s.avail_in;
	if (code == Z_MEM_ERROR)
		return {header_state::no_memory, length, nullptr};
	// Z_BUF_ERROR only means no progress, as with empty input, so it counts as still reading.
	if (code != Z_OK && code != Z_BUF_ERROR)
		return {header_state::damaged, length, damage_text(s, code)};
	return {header.done != 0 ? header_state::read : header_state::reading,
		length, nullptr};
}

header_read read_header(z_stream &s, gz_header &header, const unsigned char *in,
			std::size_t n)
{
	begin_header(s, header);
	std::size_t at = 0;
	for (;;) {
		header_read r = read_more_header(s, header, in + at, n - at);
		std::size_t took = r.length;
		at += took;
		r.length = at;
		if (r.state != header_state::reading)
			return r;
		// Input beyond UINT_MAX takes several rounds; a round that takes nothing ends the loop
		// instead of spinning.
		if (at == n || took == 0)
			return {header_state::cut, at, nullptr};
	}
}

std::size_t header_end(const unsigned char *data, std::size_t size,
		       std::size_t at)
{
	// Needs at <= size. Exactly ten bytes fail too, since data must follow.
	if (size - at <= header_size)
		return 0;
	const unsigned char *h = data + at;
	unsigned flags = h[3];
	if (h[0] != 0x1f || h[1] != 0x8b || h[2] != 8 || (flags & 0xe0) != 0)
		return 0;
	std::size_t p = at + header_size;
	if ((flags & 4) != 0) {
		if (size - p < 2)
			return 0;
		// Little-endian: bytes 02 01 give 258, so p moves on 260 with the length field.
		std::size_t extra = data[p] | std::size_t{data[p + 1]} << 8;
		if (size - p - 2 < extra)
			return 0;
		p += 2 + extra;
	}
	// A name, then a comment.
	for (unsigned text = 8; text <= 16; text *= 2)
		if ((flags & text) != 0 && (p = past_zero(data, size, p)) == 0)
			return 0;
	if ((flags & 2) != 0) {
		if (size - p < 2)
			return 0;
		// The check covers the header from its first byte up to the check itself, and keeps the
		// CRC-32's low 16 bits.
		unsigned long sum = crc32(0L, h, static_cast<uInt>(p - at));
		if ((sum & 0xffff) != (data[p] | unsigned{data[p + 1]} << 8))
			return 0;
		p += 2;
	}
	return p < size ? p : 0;
}

// True for n of 0, which makes an input that ends right after a member padding.
bool only_zeros(const unsigned char *at, std::size_t n)
{
	for (std::size_t i = 0; i < n; i++)
		if (at[i] != 0)
			return false;
	return true;
}

bool start_decoder(member_decoder &d)
{
	// Zeroed first so that end_decoder can run after a failed start, and so that isal is null
	// without ISA-L.
	d = {};
	bool made = start_inflate(d.stream);
#if GZC_ISAL
	d.isal = static_cast<inflate_state *>(std::malloc(sizeof *d.isal));
	made = made && d.isal != nullptr;
#endif
	return made;
}

void end_decoder(member_decoder &d)
{
	(void)inflateEnd(&d.stream);
	std::free(d.isal);
	d.isal = nullptr;
}

members_result decode_members(member_decoder &d, const unsigned char *in,
			      std::size_t n, unsigned char *out,
			      std::size_t room)
{
	members_result r{decoded::complete, 0, follows::padding};
	std::size_t at = 0;
	do {
		std::size_t used = 0;
		std::size_t made = 0;
		r.end = decode_member(d, in + at, n - at, out + r.length,
				      room - r.length, used, made);
		// On failure length counts only the members completed before, though the failed one may
		// have written past it.
		if (r.end != decoded::complete)
			return r;
		at += used;
		r.length += made;
		r.tail = what_follows(in + at, n - at);
	} while (r.tail == follows::member);
	return r;
}

} // namespace gzip
