// The member module against zlib, where the end-to-end suites cannot look:
// the threads' own header parse and the workers' in-memory decoding hand
// what they do not take to the single stream, whose output then hides
// whether they took it.

#include "stream/member.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

constexpr unsigned char ftext = 1;
constexpr unsigned char fhcrc = 2;
constexpr unsigned char fextra = 4;
constexpr unsigned char fname = 8;
constexpr unsigned char fcomment = 16;

void append(bytes &to, const bytes &more)
{
	to.insert(to.end(), more.begin(), more.end());
}

void append(bytes &to, const std::string &text)
{
	to.insert(to.end(), text.begin(), text.end());
}

// A header with the given flags and fields; the header check, when asked,
// is right unless wrong_check.
bytes make_header(unsigned char flags, const bytes &extra = {},
		  const std::string &name = "", const std::string &comment = "",
		  bool wrong_check = false, unsigned char method = 8)
{
	bytes h = {0x1f, 0x8b, method, flags, 0, 0, 0, 0, 0, 3};
	if ((flags & fextra) != 0) {
		h.push_back(static_cast<unsigned char>(extra.size()));
		h.push_back(static_cast<unsigned char>(extra.size() >> 8));
		append(h, extra);
	}
	if ((flags & fname) != 0) {
		append(h, name);
		h.push_back(0);
	}
	if ((flags & fcomment) != 0) {
		append(h, comment);
		h.push_back(0);
	}
	if ((flags & fhcrc) != 0) {
		unsigned long sum =
			crc32(0L, h.data(), static_cast<uInt>(h.size()));
		if (wrong_check)
			sum ^= 1;
		h.push_back(static_cast<unsigned char>(sum));
		h.push_back(static_cast<unsigned char>(sum >> 8));
	}
	return h;
}

// The deflate data of text and its trailer, after a header.
bytes body(const std::string &text)
{
	z_stream s{};
	EXPECT_EQ(deflateInit2(&s, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY),
		  Z_OK);
	bytes out(deflateBound(&s, text.size()) + gzip::trailer_size);
	s.next_in = reinterpret_cast<unsigned char *>(
		const_cast<char *>(text.data()));
	s.avail_in = static_cast<uInt>(text.size());
	s.next_out = out.data();
	s.avail_out = static_cast<uInt>(out.size());
	EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
	out.resize(s.total_out);
	(void)deflateEnd(&s);
	const auto *data = reinterpret_cast<const unsigned char *>(text.data());
	unsigned char t[gzip::trailer_size];
	gzip::write_trailer(t, crc32(0L, data, static_cast<uInt>(text.size())),
			    text.size());
	out.insert(out.end(), t, t + gzip::trailer_size);
	return out;
}

bytes member(const std::string &text, const bytes &header = make_header(0))
{
	bytes m = header;
	append(m, body(text));
	return m;
}

// zlib's judgement of the header at the start of in.
gzip::header_read zlib_reads(const bytes &in)
{
	z_stream s{};
	gz_header header{};
	EXPECT_TRUE(gzip::start_inflate(s));
	gzip::header_read r =
		gzip::read_header(s, header, in.data(), in.size());
	(void)inflateEnd(&s);
	return r;
}

struct header_case {
	const char *what;
	bytes header;
	// zlib's word when it refuses the header, or null.
	const char *refused;
};

std::vector<header_case> header_cases()
{
	return {
		{"plain", make_header(0), nullptr},
		{"text", make_header(ftext), nullptr},
		{"empty extra", make_header(fextra), nullptr},
		{"extra", make_header(fextra, {'A', 'B', 2, 0, 'x', 'y'}),
		 nullptr},
		{"name", make_header(fname, {}, "notes.txt"), nullptr},
		{"empty name", make_header(fname), nullptr},
		{"comment", make_header(fcomment, {}, "", "a comment"),
		 nullptr},
		{"name and comment",
		 make_header(fname | fcomment, {}, "n", "c"), nullptr},
		{"header check", make_header(fhcrc), nullptr},
		{"all fields",
		 make_header(ftext | fhcrc | fextra | fname | fcomment,
			     {1, 2, 3}, "name", "comment"),
		 nullptr},
		{"wrong header check", make_header(fhcrc, {}, "", "", true),
		 "header crc mismatch"},
		{"wrong check after fields",
		 make_header(fhcrc | fname | fextra, {9}, "n", "", true),
		 "header crc mismatch"},
		{"method 7", make_header(0, {}, "", "", false, 7),
		 "unknown compression method"},
		{"method 0", make_header(0, {}, "", "", false, 0),
		 "unknown compression method"},
		{"reserved 0x20", make_header(0x20),
		 "unknown header flags set"},
		{"reserved 0x40", make_header(0x40),
		 "unknown header flags set"},
		{"reserved 0x80", make_header(0x80),
		 "unknown header flags set"},
		{"reserved with a name", make_header(0x80 | fname, {}, "n"),
		 "unknown header flags set"},
		{"not 1f 8b",
		 {0x1f, 0x8c, 8, 0, 0, 0, 0, 0, 0, 3},
		 "incorrect header check"},
	};
}

// The threads take a header only where zlib takes it, and then end it where
// zlib ends it; zlib's refusals are left to the single stream.
TEST(Header, ParseAgreesWithZlib)
{
	for (const header_case &c : header_cases()) {
		SCOPED_TRACE(c.what);
		bytes m = member("hello, hello, hello", c.header);
		gzip::header_read r = zlib_reads(m);
		std::size_t end = gzip::header_end(m.data(), m.size(), 0);
		if (c.refused != nullptr) {
			EXPECT_EQ(r.state, gzip::header_state::damaged);
			EXPECT_STREQ(r.message, c.refused);
			EXPECT_EQ(end, 0U);
			continue;
		}
		EXPECT_EQ(r.state, gzip::header_state::read);
		EXPECT_EQ(r.length, c.header.size());
		EXPECT_EQ(end, c.header.size());
	}
}

// Cut anywhere in the header, or right after it: zlib wants more until the
// header is whole, and the threads never take a header without data after it.
TEST(Header, CutHeaders)
{
	for (const header_case &c : header_cases()) {
		if (c.refused != nullptr)
			continue;
		SCOPED_TRACE(c.what);
		for (std::size_t n = 0; n <= c.header.size(); n++) {
			SCOPED_TRACE(n);
			bytes cut(c.header.begin(),
				  c.header.begin() + static_cast<long>(n));
			gzip::header_read r = zlib_reads(cut);
			EXPECT_EQ(r.state, n < c.header.size()
						   ? gzip::header_state::cut
						   : gzip::header_state::read);
			EXPECT_EQ(r.length, n);
			EXPECT_EQ(gzip::header_end(cut.data(), cut.size(), 0),
				  0U);
		}
	}
	// An extra field longer than what is there.
	bytes h = {0x1f, 0x8b, 8, fextra, 0, 0, 0, 0, 0, 3, 0x10, 0, 1, 2, 3};
	EXPECT_EQ(zlib_reads(h).state, gzip::header_state::cut);
	EXPECT_EQ(gzip::header_end(h.data(), h.size(), 0), 0U);
}

// A header found in the middle of a chunk: positions are the chunk's own.
TEST(Header, ParseAtAnOffset)
{
	bytes h = make_header(fname | fhcrc, {}, "x");
	bytes data = {0, 0x1f};
	append(data, member("text", h));
	EXPECT_EQ(gzip::header_end(data.data(), data.size(), 1), 0U);
	EXPECT_EQ(gzip::header_end(data.data(), data.size(), 2), 2 + h.size());
}

// What zlib's gzip stream writes at the start, for every level and
// strategy: the compressing pool's members must begin with the same bytes.
TEST(Header, WrittenAsZlibWritesIt)
{
	const int strategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED,
				  Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
	for (int level = 1; level <= 9; level++) {
		for (int strategy : strategies) {
			SCOPED_TRACE(level * 10 + strategy);
			z_stream s{};
			ASSERT_EQ(deflateInit2(&s, level, Z_DEFLATED, 15 + 16,
					       8, strategy),
				  Z_OK);
			unsigned char zlib[64];
			s.next_out = zlib;
			s.avail_out = sizeof zlib;
			ASSERT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
			(void)deflateEnd(&s);
			unsigned char ours[gzip::header_size];
			gzip::write_header(ours, level, strategy);
			EXPECT_EQ(bytes(ours, ours + gzip::header_size),
				  bytes(zlib, zlib + gzip::header_size));
		}
	}
}

TEST(Trailer, LittleEndianAndLengthModulo)
{
	unsigned char t[gzip::trailer_size];
	gzip::write_trailer(t, 0x89abcdefUL, 0x123456789UL);
	EXPECT_EQ(bytes(t, t + gzip::trailer_size),
		  (bytes{0xef, 0xcd, 0xab, 0x89, 0x89, 0x67, 0x45, 0x23}));
	gzip::trailer r = gzip::read_trailer(t);
	EXPECT_EQ(r.check, 0x89abcdefU);
	EXPECT_EQ(r.length, 0x23456789U);
}

TEST(WhatFollows, Table)
{
	struct follows_case {
		bytes after;
		gzip::follows judged;
	};
	bytes zeros(65536, 0);
	bytes zeros_then_one = zeros;
	zeros_then_one.push_back(1);
	const follows_case cases[] = {
		{{}, gzip::follows::padding},
		{{0}, gzip::follows::padding},
		{{0, 0, 0, 0}, gzip::follows::padding},
		{zeros, gzip::follows::padding},
		{{0x1f, 0x8b}, gzip::follows::member},
		{{0x1f, 0x8b, 8, 0}, gzip::follows::member},
		{{0x1f, 0x8b, 0, 0}, gzip::follows::member},
		{{0x1f}, gzip::follows::garbage},
		{{0x1f, 0}, gzip::follows::garbage},
		{{0x8b, 0x1f}, gzip::follows::garbage},
		{{0, 0x1f, 0x8b}, gzip::follows::garbage},
		{{'x'}, gzip::follows::garbage},
		{zeros_then_one, gzip::follows::garbage},
	};
	for (const follows_case &c : cases) {
		SCOPED_TRACE(c.after.size());
		EXPECT_EQ(gzip::what_follows(c.after.data(), c.after.size()),
			  c.judged);
	}
}

gzip::members_result decode(const bytes &in, bytes &out, std::size_t room)
{
	gzip::member_decoder d{};
	EXPECT_TRUE(gzip::start_decoder(d));
	gzip::members_result r =
		gzip::decode_members(d, in.data(), in.size(), out.data(), room);
	gzip::end_decoder(d);
	return r;
}

// What a worker settles itself, and what it gives back to the single
// stream.
TEST(Members, SettledOrGivenBack)
{
	const std::string one = "the first member's text, twice: the first "
				"member's text";
	const std::string two(5000, 'z');
	bytes both = member(one);
	append(both, member(two, make_header(fname | fhcrc, {}, "b")));
	std::string whole = one + two;

	struct members_case {
		const char *what;
		bytes tail;
		gzip::decoded end;
		gzip::follows judged;
	};
	const members_case cases[] = {
		{"nothing after",
		 {},
		 gzip::decoded::complete,
		 gzip::follows::padding},
		{"zeros",
		 {0, 0, 0},
		 gzip::decoded::complete,
		 gzip::follows::padding},
		{"garbage",
		 {'j', 'u', 'n', 'k'},
		 gzip::decoded::complete,
		 gzip::follows::garbage},
		{"1f alone",
		 {0x1f},
		 gzip::decoded::complete,
		 gzip::follows::garbage},
		{"a cut header",
		 {0x1f, 0x8b, 8},
		 gzip::decoded::again,
		 gzip::follows::padding},
		{"a refused header", make_header(0x20), gzip::decoded::again,
		 gzip::follows::padding},
	};
	for (const members_case &c : cases) {
		SCOPED_TRACE(c.what);
		bytes in = both;
		append(in, c.tail);
		bytes out(whole.size() + 100);
		gzip::members_result r = decode(in, out, out.size());
		EXPECT_EQ(r.end, c.end);
		if (r.end != gzip::decoded::complete)
			continue;
		EXPECT_EQ(r.tail, c.judged);
		EXPECT_EQ(
			std::string(out.begin(),
				    out.begin() + static_cast<long>(r.length)),
			whole);
	}
}

TEST(Members, DamageCutsAndRoom)
{
	const std::string text(20000, 'q');
	bytes m = member(text);
	std::size_t header = gzip::header_size;
	bytes out(text.size() + 100);
	auto end = [&](const bytes &in, std::size_t room) {
		return decode(in, out, room).end;
	};
	EXPECT_EQ(end(m, out.size()), gzip::decoded::complete);
	EXPECT_EQ(end(m, text.size() / 2), gzip::decoded::no_room);

	bytes wrong_check = m;
	wrong_check[m.size() - gzip::trailer_size] ^= 1;
	EXPECT_EQ(end(wrong_check, out.size()), gzip::decoded::again);
	bytes wrong_length = m;
	wrong_length[m.size() - 1] ^= 1;
	EXPECT_EQ(end(wrong_length, out.size()), gzip::decoded::again);
	// A reserved block type, in the first block's header.
	bytes bad_block = m;
	bad_block[header] |= 6;
	EXPECT_EQ(end(bad_block, out.size()), gzip::decoded::again);
	for (std::size_t n :
	     {std::size_t{0}, std::size_t{5}, header, header + 3,
	      m.size() - gzip::trailer_size, m.size() - 1}) {
		SCOPED_TRACE(n);
		EXPECT_EQ(
			end(bytes(m.begin(), m.begin() + static_cast<long>(n)),
			    out.size()),
			gzip::decoded::again);
	}
}

} // namespace
