// Our deflate decoder on streams written bit by bit here, each judged by
// zlib's inflate: the whole stream and every cut of it must give zlib's
// bytes, verdict and words in every way the decoder can be driven.

#include "inflate/inflate.h"
#include "inflate_judge.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

// --- writing streams -----------------------------------------------------

// Plain data that the cases write with.
// NOLINTBEGIN(misc-non-private-member-variables-in-classes)
struct bit_writer {
	std::string out;
	std::uint64_t pending = 0;
	unsigned count = 0;

	void put(unsigned value, unsigned bits)
	{
		pending |=
			static_cast<std::uint64_t>(value & ((1U << bits) - 1))
			<< count;
		count += bits;
		while (count >= 8) {
			out += static_cast<char>(pending & 0xff);
			pending >>= 8;
			count -= 8;
		}
	}
	// Huffman codes go out from their highest bit.
	void put_code(unsigned code, unsigned bits)
	{
		unsigned r = 0;
		for (unsigned i = 0; i < bits; i++)
			r |= ((code >> i) & 1) << (bits - 1 - i);
		put(r, bits);
	}
	void align()
	{
		if (count != 0)
			put(0, 8 - count);
	}
	std::string done()
	{
		align();
		return out;
	}
};

using lengths = std::vector<unsigned>;

// Canonical codes of a set of lengths.
std::vector<unsigned> codes_of(const lengths &l)
{
	unsigned count[16] = {};
	for (unsigned b : l)
		count[b]++;
	count[0] = 0;
	unsigned next[16] = {};
	for (unsigned b = 1, code = 0; b < 16; b++) {
		code = (code + count[b - 1]) << 1;
		next[b] = code;
	}
	std::vector<unsigned> codes(l.size());
	for (std::size_t s = 0; s < l.size(); s++)
		if (l[s] != 0)
			codes[s] = next[l[s]]++;
	return codes;
}

const unsigned length_base[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
				  15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
				  67, 83, 99, 115, 131, 163, 195, 227, 258};
const unsigned length_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
				   2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
const unsigned dist_base[30] = {
	1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
	33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
	1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
const unsigned dist_extra[30] = {0, 0, 0,  0,  1,  1,  2,  2,  3,  3,
				 4, 4, 5,  5,  6,  6,  7,  7,  8,  8,
				 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// A Huffman block's codes, and the symbols written with them.
struct coder {
	bit_writer &w;
	lengths lit;
	lengths dist;
	std::vector<unsigned> lit_codes = codes_of(lit);
	std::vector<unsigned> dist_codes = codes_of(dist);

	void symbol(unsigned s)
	{
		w.put_code(lit_codes[s], lit[s]);
	}
	void literals(const std::string &text)
	{
		for (char c : text)
			symbol(static_cast<unsigned char>(c));
	}
	void match(unsigned length, unsigned distance)
	{
		unsigned l = length == 258 ? 28 : 0;
		while (l < 27 && length_base[l + 1] <= length)
			l++;
		symbol(257 + l);
		w.put(length - length_base[l], length_extra[l]);
		unsigned d = 0;
		while (d < 29 && dist_base[d + 1] <= distance)
			d++;
		w.put_code(dist_codes[d], dist[d]);
		w.put(distance - dist_base[d], dist_extra[d]);
	}
	void end()
	{
		symbol(256);
	}
};
// NOLINTEND(misc-non-private-member-variables-in-classes)

lengths fixed_lit()
{
	lengths l(288);
	for (unsigned s = 0; s < 288; s++)
		l[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
	return l;
}

coder fixed_block(bit_writer &w, bool last)
{
	w.put(last ? 1U : 0U, 1);
	w.put(1, 2);
	return coder{w, fixed_lit(), lengths(32, 5)};
}

void stored_block(bit_writer &w, bool last, const std::string &data)
{
	w.put(last ? 1U : 0U, 1);
	w.put(0, 2);
	w.align();
	auto n = static_cast<unsigned>(data.size());
	w.put(n, 16);
	w.put(~n & 0xffff, 16);
	for (char c : data)
		w.put(static_cast<unsigned char>(c), 8);
}

// A dynamic header whose code-length code gives every length 0 to 15 four
// bits, so each length goes out as it is.
coder dynamic_block(bit_writer &w, bool last, const lengths &lit,
		    const lengths &dist)
{
	w.put(last ? 1U : 0U, 1);
	w.put(2, 2);
	w.put(static_cast<unsigned>(lit.size() - 257), 5);
	w.put(static_cast<unsigned>(dist.size() - 1), 5);
	w.put(15, 4);
	const unsigned order[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
				    11, 4,  12, 3, 13, 2, 14, 1, 15};
	for (unsigned s : order)
		w.put(s < 16 ? 4 : 0, 3);
	for (unsigned b : lit)
		w.put_code(b, 4);
	for (unsigned b : dist)
		w.put_code(b, 4);
	return coder{w, lit, dist};
}

// Lengths of a complete literal/length code.
lengths plain_lit()
{
	// 226 codes of 8 bits and 60 of 9 fill the code space.
	lengths l(286, 8);
	for (unsigned s = 226; s < 286; s++)
		l[s] = 9;
	return l;
}

lengths plain_dist()
{
	lengths l(30, 5);
	l[0] = 4;
	l[1] = 4;
	return l;
}

std::string text(std::size_t n, unsigned seed = 1)
{
	std::string s;
	std::uint32_t x = seed;
	while (s.size() < n) {
		x = x * 1103515245 + 12345;
		s += static_cast<char>('a' + (x >> 16) % 26);
	}
	return s;
}

// --- judging ---------------------------------------------------------------

// The stream, and every cut of it, judged against zlib.
void judge_with_cuts(const std::string &stream)
{
	std::string problem = judge_raw(stream);
	ASSERT_EQ(problem, "")
		<< "whole stream of " << stream.size() << " bytes";
	for (std::size_t n = 0; n < stream.size(); n++) {
		problem = judge_raw(stream.substr(0, n));
		ASSERT_EQ(problem, "") << "cut to " << n << " bytes";
	}
}

inflated expect_zlib(const std::string &stream, verdict how,
		     const std::string &message = "")
{
	inflated z = zlib_raw(stream);
	EXPECT_EQ(z.how, how) << describe(z);
	EXPECT_EQ(z.message, message);
	return z;
}

// --- sound streams -------------------------------------------------------

TEST(Inflate, EachBlockType)
{
	bit_writer w;
	stored_block(w, false, "stored bytes, ");
	coder f = fixed_block(w, false);
	f.literals("fixed codes, fixed codes");
	f.match(12, 13);
	f.end();
	coder c = dynamic_block(w, true, plain_lit(), plain_dist());
	c.literals("and dynamic ones");
	c.match(20, 40);
	c.end();
	std::string s = w.done();
	inflated z = expect_zlib(s, verdict::complete);
	EXPECT_EQ(z.data.size(), 14 + 24 + 12 + 16 + 20);
	judge_with_cuts(s);
}

TEST(Inflate, EmptyStoredBlocksAndEmptyBlocks)
{
	bit_writer w;
	stored_block(w, false, "");
	fixed_block(w, false).end();
	stored_block(w, false, "");
	dynamic_block(w, false, plain_lit(), plain_dist()).end();
	stored_block(w, true, "");
	std::string s = w.done();
	EXPECT_EQ(expect_zlib(s, verdict::complete).data, "");
	judge_with_cuts(s);
}

TEST(Inflate, LongestMatchesAndFarthestDistance)
{
	bit_writer w;
	std::string start = text(32768);
	stored_block(w, false, start);
	coder f = fixed_block(w, true);
	f.match(258, 32768);
	// 227 and five extra bits of 31 make 258 as well.
	f.symbol(284);
	w.put(31, 5);
	f.w.put_code(f.dist_codes[0], 5);
	f.match(258, 1);
	f.match(3, 32768);
	f.end();
	std::string s = w.done();
	inflated z = expect_zlib(s, verdict::complete);
	std::string want = start + start.substr(0, 258) +
			   std::string(258 + 258, start[257]);
	want += want.substr(want.size() - 32768, 3);
	EXPECT_TRUE(z.data == want);
	EXPECT_EQ(judge_raw(s), "");
	// Cuts around the matches, not through the 32 KiB of stored bytes.
	for (std::size_t n = s.size() - 20; n < s.size(); n++)
		EXPECT_EQ(judge_raw(s.substr(0, n)), "") << n;
}

TEST(Inflate, ShortPeriodsAndOverlappingCopies)
{
	bit_writer w;
	coder f = fixed_block(w, true);
	f.literals("abcdefgh");
	for (unsigned dist = 1; dist <= 8; dist++)
		for (unsigned length : {3U, 7U, 8U, 9U, 16U, 41U, 100U, 258U})
			f.match(length, dist);
	f.end();
	judge_with_cuts(w.done());
}

TEST(Inflate, StartsInTheMiddleOfAByte)
{
	std::string want = "from the fifth bit on";
	for (unsigned skip = 1; skip < 8; skip++) {
		bit_writer w;
		w.put(0x55, skip);
		coder f = fixed_block(w, true);
		f.literals(want);
		f.match(9, 3);
		f.end();
		std::uint64_t end_bit = 8 * w.out.size() + w.count;
		std::string s = w.done();
		flate::decoder *d = flate::new_decoder();
		flate::begin(d,
			     reinterpret_cast<const unsigned char *>(s.data()),
			     s.size(), skip);
		unsigned char out[64] = {};
		flate::progress p =
			flate::decode(d, {nullptr, 0, out, sizeof out});
		EXPECT_EQ(p.end, flate::ending::final_block);
		std::string tail = want.substr(want.size() - 3);
		std::string whole = want;
		for (int i = 0; i < 3; i++)
			whole += tail;
		EXPECT_EQ(std::string(reinterpret_cast<char *>(out), p.bytes),
			  whole);
		// The end bit counts from the start of the data.
		EXPECT_EQ(p.bit, end_bit);
		flate::free_decoder(d);
	}
}

// --- damage, as zlib judges it ------------------------------------------

// A dynamic header sent field by field: nlen and ndist, the code-length
// code's lengths by symbol, then code-length symbols with their extra bits.
struct header {
	unsigned nlen;
	unsigned ndist;
	lengths code;
	std::vector<std::pair<unsigned, unsigned>> sent;
};

// Every code-length symbol: 0 to 12 in four bits, 13 to 18 in five.
lengths every_code_length()
{
	lengths l(19, 4);
	for (unsigned s = 13; s < 19; s++)
		l[s] = 5;
	return l;
}

std::vector<std::pair<unsigned, unsigned>> as_sent(const lengths &l)
{
	std::vector<std::pair<unsigned, unsigned>> sent;
	for (unsigned b : l)
		sent.emplace_back(b, 0);
	return sent;
}

header header_of(const lengths &lit, const lengths &dist)
{
	lengths all = lit;
	all.insert(all.end(), dist.begin(), dist.end());
	return {static_cast<unsigned>(lit.size()),
		static_cast<unsigned>(dist.size()), every_code_length(),
		as_sent(all)};
}

void put_header(bit_writer &w, bool last, const header &h)
{
	const unsigned order[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
				    11, 4,  12, 3, 13, 2, 14, 1, 15};
	unsigned ncode = 4;
	for (unsigned i = 0; i < 19; i++)
		if (h.code[order[i]] != 0 && i + 1 > ncode)
			ncode = i + 1;
	w.put(last ? 1U : 0U, 1);
	w.put(2, 2);
	w.put(h.nlen - 257, 5);
	w.put(h.ndist - 1, 5);
	w.put(ncode - 4, 4);
	for (unsigned i = 0; i < ncode; i++)
		w.put(h.code[order[i]], 3);
	std::vector<unsigned> codes = codes_of(h.code);
	for (auto [symbol, extra] : h.sent) {
		w.put_code(codes[symbol], h.code[symbol]);
		w.put(extra, symbol == 16   ? 2
			     : symbol == 17 ? 3
			     : symbol == 18 ? 7
					    : 0);
	}
}

struct damage_case {
	const char *name;
	std::string stream;
	const char *message;
};

// Each of zlib's refusals, after a block of sound output, so that the bytes
// before the damage are judged too; the whole stream and every cut of it
// must come out as zlib has them.
std::vector<damage_case> damage_cases()
{
	std::vector<damage_case> cases;
	auto add = [&](const char *name, const char *message, auto write) {
		bit_writer w;
		coder f = fixed_block(w, false);
		f.literals("sound output first, ");
		f.match(10, 7);
		f.end();
		write(w);
		cases.push_back({name, w.done(), message});
	};
	add("block type 3", "invalid block type", [](bit_writer &w) {
		w.put(1, 1);
		w.put(3, 2);
		w.put(0, 16);
	});
	add("stored lengths that do not match", "invalid stored block lengths",
	    [](bit_writer &w) {
		    w.put(1, 1);
		    w.put(0, 2);
		    w.align();
		    w.put(5, 16);
		    w.put(0xfffb, 16);
		    w.put(0, 16);
	    });
	// A dynamic header's counts, and a little more.
	auto counts = [](unsigned hlit, unsigned hdist) {
		return [=](bit_writer &w) {
			w.put(0, 1);
			w.put(2, 2);
			w.put(hlit, 5);
			w.put(hdist, 5);
			w.put(15, 4);
			w.put(0, 16);
		};
	};
	add("287 length symbols", "too many length or distance symbols",
	    counts(30, 0));
	add("31 distance symbols", "too many length or distance symbols",
	    counts(0, 30));
	auto code_lengths_case = [&](const char *name, const lengths &code) {
		add(name, "invalid code lengths set", [code](bit_writer &w) {
			header h = header_of(plain_lit(), plain_dist());
			h.code = code;
			h.sent.clear();
			put_header(w, true, h);
			w.put(0, 16);
		});
	};
	lengths incomplete(19, 0);
	incomplete[0] = 2;
	incomplete[8] = 2;
	incomplete[1] = 2;
	code_lengths_case("an incomplete code-length code", incomplete);
	lengths over(19, 1);
	code_lengths_case("an over-subscribed code-length code", over);
	lengths single(19, 0);
	single[8] = 1;
	code_lengths_case("a code-length code of one code", single);
	// zlib takes a code-length code of no codes, and reads each length as
	// a zero of one bit.
	add("a code-length code of none",
	    "invalid code -- missing end-of-block", [](bit_writer &w) {
		    header h = header_of(plain_lit(), plain_dist());
		    h.code = lengths(19, 0);
		    h.sent.clear();
		    put_header(w, true, h);
		    for (int i = 0; i < 40; i++)
			    w.put(0x5a, 8);
	    });
	auto repeat_case = [&](const char *name, auto change) {
		add(name, "invalid bit length repeat", [change](bit_writer &w) {
			header h = header_of(plain_lit(), plain_dist());
			change(h);
			put_header(w, true, h);
			w.put(0, 16);
		});
	};
	repeat_case("a repeat first", [](header &h) {
		h.sent.insert(h.sent.begin(), {16, 0});
	});
	repeat_case("a repeat past the end", [](header &h) {
		h.sent.pop_back();
		h.sent.emplace_back(16, 3);
	});
	repeat_case("zeros past the end", [](header &h) {
		h.sent.resize(h.sent.size() - 2);
		h.sent.emplace_back(17, 0);
	});
	repeat_case("many zeros past the end", [](header &h) {
		h.sent.resize(h.sent.size() - 10);
		h.sent.emplace_back(18, 0);
	});
	auto code_case = [&](const char *name, const char *message,
			     const lengths &lit, const lengths &dist,
			     auto after) {
		add(name, message, [=](bit_writer &w) {
			put_header(w, true, header_of(lit, dist));
			coder c{w, lit, dist};
			after(c);
			w.put(0, 16);
		});
	};
	auto nothing = [](coder &) {};
	lengths no_end = plain_lit();
	no_end[256] = 0;
	code_case("no end of block", "invalid code -- missing end-of-block",
		  no_end, plain_dist(), nothing);
	lengths lit_over = plain_lit();
	lit_over[285] = 1;
	code_case("an over-subscribed literal/length code",
		  "invalid literal/lengths set", lit_over, plain_dist(),
		  nothing);
	lengths lit_short = plain_lit();
	lit_short[285] = 0;
	code_case("an incomplete literal/length code",
		  "invalid literal/lengths set", lit_short, plain_dist(),
		  nothing);
	lengths only_end(257, 0);
	only_end[256] = 1;
	code_case("a literal/length code of the end alone, its unused code",
		  "invalid literal/length code", only_end, plain_dist(),
		  [](coder &c) { c.w.put(1, 1); });
	lengths dist_over = plain_dist();
	dist_over[29] = 1;
	code_case("an over-subscribed distance code", "invalid distances set",
		  plain_lit(), dist_over, nothing);
	lengths dist_short = plain_dist();
	dist_short[29] = 0;
	code_case("an incomplete distance code", "invalid distances set",
		  plain_lit(), dist_short, nothing);
	lengths dist_two(30, 0);
	dist_two[3] = 2;
	code_case("a distance code of one code of two bits",
		  "invalid distances set", plain_lit(), dist_two, nothing);
	lengths dist_one(30, 0);
	dist_one[3] = 1;
	code_case("a distance code of one code, its unused code",
		  "invalid distance code", plain_lit(), dist_one, [](coder &c) {
			  c.literals("abcd");
			  c.match(4, 4);
			  c.symbol(257);
			  c.w.put(1, 1);
		  });
	code_case("no distance codes, and a length", "invalid distance code",
		  plain_lit(), lengths(1, 0), [](coder &c) {
			  c.literals("abcd");
			  c.symbol(258);
		  });
	add("a fixed literal/length code of 286", "invalid literal/length code",
	    [](bit_writer &w) {
		    coder f = fixed_block(w, true);
		    f.literals("x");
		    f.symbol(286);
		    w.put(0, 16);
	    });
	add("a fixed distance code of 30", "invalid distance code",
	    [](bit_writer &w) {
		    coder f = fixed_block(w, true);
		    f.symbol(257);
		    w.put_code(30, 5);
		    w.put(0, 16);
	    });
	add("a distance one past the start", "invalid distance too far back",
	    [](bit_writer &w) {
		    coder f = fixed_block(w, true);
		    f.literals("ab");
		    f.match(3, 33);
		    f.match(3, 34);
		    w.put(0, 16);
	    });
	return cases;
}

TEST(Inflate, DamageAsZlibJudgesIt)
{
	for (const damage_case &c : damage_cases()) {
		SCOPED_TRACE(c.name);
		expect_zlib(c.stream, verdict::damaged, c.message);
		judge_with_cuts(c.stream);
	}
}

TEST(Inflate, NoDistanceCodesAndOnlyLiterals)
{
	bit_writer w;
	put_header(w, true, header_of(plain_lit(), lengths(1, 0)));
	coder c{w, plain_lit(), lengths(1, 0)};
	c.literals("literals alone need no distance code");
	c.end();
	std::string s = w.done();
	expect_zlib(s, verdict::complete);
	judge_with_cuts(s);
}

// --- windows, chunks and rooms ------------------------------------------

const unsigned char *bytes_of(const std::string &s)
{
	return reinterpret_cast<const unsigned char *>(s.data());
}

// A raw deflate stream of data as zlib's deflate writes it.
std::string deflated(const std::string &data, int level = 6)
{
	z_stream z{};
	if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) !=
	    Z_OK)
		return "";
	std::string out(deflateBound(&z, data.size()), '\0');
	z.next_in = const_cast<unsigned char *>(bytes_of(data));
	z.avail_in = static_cast<uInt>(data.size());
	z.next_out = reinterpret_cast<unsigned char *>(out.data());
	z.avail_out = static_cast<uInt>(out.size());
	int code = deflate(&z, Z_FINISH);
	out.resize(out.size() - z.avail_out);
	(void)deflateEnd(&z);
	return code == Z_STREAM_END ? out : "";
}

// Lines that repeat near and far, so that matches reach across chunks.
std::string long_text()
{
	std::string s;
	for (unsigned i = 0; s.size() < 600000; i++)
		s += "line " + std::to_string(i % 997) + " of " +
		     text(10 + i % 31, i % 3 != 0 ? i : i % 13) + "\n";
	return s;
}

TEST(Inflate, MatchesIntoAKnownWindowAndAcrossItsEdge)
{
	std::string window = text(flate::window_size, 7);
	bit_writer w;
	coder f = fixed_block(w, true);
	f.match(258, 32768);
	f.match(100, 300);
	f.literals("!");
	f.match(3, 32768);
	f.end();
	std::string s = w.done();
	std::string want = window.substr(0, 258);
	want += (window + want).substr(window.size() + want.size() - 300, 100);
	want += "!";
	want += (window + want).substr(window.size() + want.size() - 32768, 3);
	flate::decoder *d = flate::new_decoder();
	for (std::size_t room :
	     {std::size_t{1}, std::size_t{50}, std::size_t{1000}}) {
		flate::begin(d, bytes_of(s), s.size(), 0);
		flate::set_window(d, bytes_of(window), window.size());
		std::string got;
		std::vector<unsigned char> out(room);
		flate::progress p{};
		do {
			p = flate::decode(d, {nullptr, 0, out.data(), room});
			got.append(reinterpret_cast<char *>(out.data()),
				   p.bytes);
		} while (p.end == flate::ending::full);
		EXPECT_EQ(p.end, flate::ending::final_block) << room;
		EXPECT_EQ(got, want) << room;
	}
	// With only 300 bytes of it known, the first match reaches too far.
	flate::begin(d, bytes_of(s), s.size(), 0);
	flate::set_window(d, bytes_of(window) + window.size() - 300, 300);
	unsigned char out[1024] = {};
	flate::progress p = flate::decode(d, {nullptr, 0, out, sizeof out});
	EXPECT_EQ(p.end, flate::ending::damaged);
	EXPECT_STREQ(p.message, "invalid distance too far back");
	EXPECT_EQ(p.bytes, 0);
	flate::free_decoder(d);
}

// From a block boundary in the middle, with the window unknown, to a later
// boundary: the markers resolved with the true window give exactly what the
// same stretch gives with its window known, and both stop at the same bit.
TEST(Inflate, ChunkWithMarkersResolvedIsTheKnownWindowsChunk)
{
	std::string data = long_text();
	std::string s = deflated(data);
	ASSERT_FALSE(s.empty());
	flate::decoder *d = flate::new_decoder();
	struct boundary {
		std::uint64_t bit;
		std::size_t out;
	};
	std::vector<boundary> at;
	std::vector<unsigned char> room(data.size() + 4096);
	flate::begin(d, bytes_of(s), s.size(), 0);
	std::size_t written = 0;
	for (std::uint64_t bit = 0;;) {
		flate::stop_at(d, bit + 1);
		flate::progress p =
			flate::decode(d, {nullptr, 0, room.data() + written,
					  room.size() - written});
		written += p.bytes;
		if (p.end != flate::ending::boundary)
			break;
		bit = p.bit;
		at.push_back({bit, written});
	}
	ASSERT_EQ(written, data.size());
	ASSERT_GE(at.size(), 4U);
	std::vector<std::uint16_t> symbols(data.size());
	std::vector<unsigned char> bytes(data.size() + 4096);
	std::vector<unsigned char> known(data.size() + 4096);
	auto r = std::make_unique<flate::resolver>();
	std::size_t markers = 0;
	for (std::size_t k = 1; k + 2 < at.size(); k++) {
		SCOPED_TRACE(k);
		const boundary &from = at[k];
		const boundary &to = at[k + 2];
		flate::begin(d, bytes_of(s), s.size(), from.bit);
		flate::set_unknown_window(d);
		flate::stop_at(d, to.bit);
		flate::progress u =
			flate::decode(d, {symbols.data(), symbols.size(),
					  bytes.data(), bytes.size()});
		ASSERT_EQ(u.end, flate::ending::boundary);
		EXPECT_EQ(u.bit, to.bit);
		ASSERT_EQ(u.symbols + u.bytes, to.out - from.out);
		for (std::size_t i = 0; i < u.symbols; i++)
			markers += symbols[i] >= flate::marker_base ? 1U : 0U;
		std::string got(u.symbols, '\0');
		flate::set_window(
			r.get(), bytes_of(data) + from.out - flate::window_size,
			flate::window_size);
		ASSERT_TRUE(flate::resolve(
			r.get(), symbols.data(), u.symbols,
			reinterpret_cast<unsigned char *>(got.data())));
		got.append(reinterpret_cast<char *>(bytes.data()), u.bytes);

		flate::begin(d, bytes_of(s), s.size(), from.bit);
		flate::set_window(
			d, bytes_of(data) + from.out - flate::window_size,
			flate::window_size);
		flate::stop_at(d, to.bit);
		flate::progress w = flate::decode(
			d, {nullptr, 0, known.data(), known.size()});
		EXPECT_EQ(w.end, flate::ending::boundary);
		EXPECT_EQ(w.bit, to.bit);
		EXPECT_TRUE(got ==
			    std::string(reinterpret_cast<char *>(known.data()),
					w.bytes));
		EXPECT_TRUE(got == data.substr(from.out, to.out - from.out));
	}
	// The chunks did reach into the windows they did not know.
	EXPECT_GT(markers, 1000U);
	flate::free_decoder(d);
}

// --- resolving markers -----------------------------------------------------

// What a symbol stands for with the known bytes at the window's end, one
// symbol at a time; -1 for a byte before them.
int meaning(std::uint16_t v, const std::string &known)
{
	if (v < flate::marker_base)
		return v;
	std::size_t i = v - flate::marker_base;
	std::size_t missing = flate::window_size - known.size();
	return i < missing ? -1
			   : static_cast<unsigned char>(known[i - missing]);
}

// n symbols in the groups of sixteen the resolver takes at once: literals
// alone (of every value), a marker first, a marker last, markers alone, a
// mix; then a tail of n % 16 in the next group's pattern. The markers name
// the bytes from lowest to the window's last, both ends among them.
std::vector<std::uint16_t> symbols_for(std::size_t n, std::size_t lowest)
{
	std::vector<std::uint16_t> s(n);
	std::uint32_t x = 5;
	std::size_t markers = 0;
	for (std::size_t i = 0; i < n; i++) {
		x = x * 1103515245 + 12345;
		std::size_t at = i % 16;
		bool marker = false;
		switch (i / 16 % 5) {
		case 0:
			break;
		case 1:
			marker = at == 0;
			break;
		case 2:
			marker = at == 15;
			break;
		case 3:
			marker = true;
			break;
		default:
			marker = (x >> 20) % 3 == 0;
			break;
		}
		std::size_t name =
			lowest + (x >> 8) % (flate::window_size - lowest);
		if (markers % 3 == 0)
			name = lowest;
		else if (markers % 3 == 1)
			name = flate::window_size - 1;
		markers += marker ? 1U : 0U;
		s[i] = static_cast<std::uint16_t>(
			marker ? flate::marker_base + name : (x >> 16) & 255);
	}
	return s;
}

// Resolves s and holds it to each symbol's meaning: every byte the window
// knows, the verdict, and nothing written past the end; returns the
// verdict.
bool expect_resolved(const flate::resolver &r,
		     const std::vector<std::uint16_t> &s,
		     const std::string &known)
{
	std::size_t n = s.size();
	std::vector<unsigned char> out(n + 32, 0xa5);
	bool sound = flate::resolve(&r, s.data(), n, out.data());
	bool want = true;
	std::size_t wrong = 0;
	for (std::size_t i = 0; i < n; i++) {
		int m = meaning(s[i], known);
		want = want && m >= 0;
		wrong += m >= 0 && out[i] != m ? 1U : 0U;
	}
	EXPECT_EQ(wrong, 0U) << "of " << n;
	EXPECT_EQ(sound, want) << "of " << n;
	for (std::size_t i = n; i < out.size(); i++)
		EXPECT_EQ(out[i], 0xa5) << "written past " << n;
	return sound;
}

std::string window_bytes()
{
	std::string w(flate::window_size, '\0');
	std::uint32_t x = 3;
	for (char &c : w) {
		x = x * 1103515245 + 12345;
		c = static_cast<char>(x >> 16);
	}
	return w;
}

const std::size_t piece_sizes[] = {0,  1,  15, 16,   17,  31,
				   32, 53, 73, 1000, 4099};

// The whole window known, or only its end: groups with and without
// markers, tails after them, markers naming the farthest and the nearest
// byte known.
TEST(Resolve, GroupsOfSixteenAndTheirTails)
{
	std::string window = window_bytes();
	auto r = std::make_unique<flate::resolver>();
	for (std::size_t k : {flate::window_size, flate::window_size - 1,
			      std::size_t{1000}, std::size_t{1}}) {
		SCOPED_TRACE(k);
		std::string known = window.substr(window.size() - k);
		flate::set_window(r.get(), bytes_of(known), k);
		for (std::size_t n : piece_sizes)
			EXPECT_TRUE(expect_resolved(
				*r, symbols_for(n, flate::window_size - k),
				known));
		// One byte further back than it knows: from the first
		// marker on, at symbol 16, unsound.
		if (k == flate::window_size)
			continue;
		std::size_t before = flate::window_size - k - 1;
		for (std::size_t n : piece_sizes)
			EXPECT_EQ(expect_resolved(*r, symbols_for(n, before),
						  known),
				  n <= 16);
	}
}

// Resolved where the symbols lie, as the threads resolve a chunk, the bytes
// are those of a separate buffer, with and without markers in the groups.
TEST(Resolve, InTheSymbolsOwnBuffer)
{
	std::string window = window_bytes();
	auto r = std::make_unique<flate::resolver>();
	flate::set_window(r.get(), bytes_of(window), window.size());
	for (std::size_t n : piece_sizes) {
		SCOPED_TRACE(n);
		for (std::size_t markers_from : {std::size_t{0}, n / 2}) {
			std::vector<std::uint16_t> s = symbols_for(n, 0);
			for (std::size_t i = 0; i < markers_from; i++)
				s[i] &= 255;
			std::vector<unsigned char> apart(n + 1);
			ASSERT_TRUE(flate::resolve(r.get(), s.data(), n,
						   apart.data()));
			ASSERT_TRUE(flate::resolve(
				r.get(), s.data(), n,
				reinterpret_cast<unsigned char *>(s.data())));
			const auto *own =
				reinterpret_cast<const unsigned char *>(
					s.data());
			EXPECT_TRUE(std::equal(own, own + n, apart.data()));
		}
	}
}

// A single marker among literals, in every lane of a group and in the
// tail: naming the first byte known it is that byte, naming the one before
// it the resolving fails.
TEST(Resolve, AMarkerAtTheKnownWindowsEdgeInAnyLane)
{
	std::string window = window_bytes();
	auto r = std::make_unique<flate::resolver>();
	for (std::size_t k :
	     {std::size_t{0}, std::size_t{1}, std::size_t{1000}}) {
		SCOPED_TRACE(k);
		std::string known = window.substr(window.size() - k);
		flate::set_window(r.get(), bytes_of(known), k);
		std::size_t missing = flate::window_size - k;
		for (std::size_t at = 0; at < 40; at++) {
			SCOPED_TRACE(at);
			std::vector<std::uint16_t> s = symbols_for(40, 0);
			for (std::uint16_t &v : s)
				v &= 255;
			if (k != 0) {
				s[at] = static_cast<std::uint16_t>(
					flate::marker_base + missing);
				EXPECT_TRUE(expect_resolved(*r, s, known));
			}
			s[at] = static_cast<std::uint16_t>(flate::marker_base +
							   missing - 1);
			EXPECT_FALSE(expect_resolved(*r, s, known));
		}
	}
}

// A resolver serves one window after another, as a chunk's does: what an
// earlier window knew is not known after a shorter one. A window longer
// than 32 KiB counts with its last 32 KiB.
TEST(Resolve, EachWindowReplacesTheLast)
{
	std::string window = window_bytes();
	auto r = std::make_unique<flate::resolver>();
	std::vector<std::uint16_t> s = symbols_for(1000, 0);
	flate::set_window(r.get(), bytes_of(window), window.size());
	EXPECT_TRUE(expect_resolved(*r, s, window));
	std::string end = window.substr(window.size() - 100);
	flate::set_window(r.get(), bytes_of(end), end.size());
	EXPECT_FALSE(expect_resolved(*r, s, end));
	EXPECT_TRUE(expect_resolved(
		*r, symbols_for(1000, flate::window_size - 100), end));
	std::string longer = "12345" + window;
	flate::set_window(r.get(), bytes_of(longer), longer.size());
	EXPECT_TRUE(expect_resolved(*r, s, window));
}

// A bomb: 64 MiB of zeros in some 64 KiB of input. Each call writes its
// room and no more, and the pieces make the whole.
TEST(Inflate, OutputCapBoundsEachCall)
{
	std::string zeros(std::size_t{64} << 20, '\0');
	std::string s = deflated(zeros, 9);
	ASSERT_FALSE(s.empty());
	ASSERT_LT(s.size(), std::size_t{1} << 17);
	flate::decoder *d = flate::new_decoder();
	flate::begin(d, bytes_of(s), s.size(), 0);
	constexpr std::size_t cap = 65536;
	std::vector<unsigned char> out(cap);
	std::size_t total = 0;
	bool only_zeros = true;
	flate::progress p{};
	do {
		p = flate::decode(d, {nullptr, 0, out.data(), cap});
		ASSERT_TRUE(p.end == flate::ending::full ? p.bytes == cap
							 : p.bytes <= cap);
		for (std::size_t i = 0; i < p.bytes; i++)
			only_zeros = only_zeros && out[i] == 0;
		total += p.bytes;
	} while (p.end == flate::ending::full);
	EXPECT_EQ(p.end, flate::ending::final_block);
	EXPECT_EQ(total, zeros.size());
	EXPECT_TRUE(only_zeros);
	flate::free_decoder(d);
}

} // namespace
