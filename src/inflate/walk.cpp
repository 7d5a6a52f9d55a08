// The walk over a whole deflate stream's blocks: every code is read and
// checked, nothing is written. A compressor that ends each of its streams
// with a final block learns from it where that block starts, to make the
// stream one of several joined in a member. Its own tables, small enough for
// the stack: a walk shares nothing with the decoder and needs no allocation.

#include "inflate/inflate.h"
#include "inflate/tables.h"

#include <bit>
#include <cstring>

namespace flate {
namespace {

constexpr unsigned max_bits = 15;
// Codes up to fast_bits long are found with one look-up; longer ones, rare
// in a good code, bit by bit.
constexpr unsigned fast_bits = 10;
constexpr std::uint32_t no_code = 0;

struct code {
	// The code's length, then its symbol in 9 bits, then what the symbol
	// stands for: the count of extra bits in 4 and their base in 15; or
	// no_code for a longer code or none at all.
	std::uint32_t fast[1U << fast_bits];
	std::uint16_t count[max_bits + 1];
	std::uint16_t symbols[288];
};

struct stream {
	const unsigned char *data;
	std::size_t size;
	std::uint64_t bit;
	bool over;
};

// At least 56 bits from the current one, zeros past the end.
std::uint64_t peek(const stream &s)
{
	std::size_t at = static_cast<std::size_t>(s.bit >> 3);
	std::uint64_t v = 0;
	if (std::endian::native == std::endian::little && at + 8 <= s.size) {
		std::memcpy(&v, s.data + at, 8);
	} else {
		for (std::size_t i = 0; i < 8 && at + i < s.size; i++)
			v |= std::uint64_t{s.data[at + i]} << (8 * i);
	}
	return v >> (s.bit & 7);
}

void skip(stream &s, unsigned n)
{
	s.bit += n;
	if (s.bit > std::uint64_t{s.size} * 8)
		s.over = true;
}

unsigned take(stream &s, unsigned n)
{
	auto v = static_cast<unsigned>(peek(s) & ((1U << n) - 1));
	skip(s, n);
	return v;
}

// False for an over-subscribed set of lengths; an incomplete one is allowed,
// and a code it leaves out is damage when met.
bool build(code &c, const unsigned char *lengths, unsigned n,
	   const std::uint16_t *base, const unsigned char *extra)
{
	std::memset(c.count, 0, sizeof c.count);
	for (unsigned i = 0; i < n; i++)
		c.count[lengths[i]]++;
	c.count[0] = 0;
	int left = 1;
	std::uint16_t offset[max_bits + 2] = {};
	for (unsigned len = 1; len <= max_bits; len++) {
		left = 2 * left - c.count[len];
		if (left < 0)
			return false;
		offset[len + 1] =
			static_cast<std::uint16_t>(offset[len] + c.count[len]);
	}
	std::memset(c.fast, 0, sizeof c.fast);
	unsigned next[max_bits + 1] = {};
	unsigned value = 0;
	for (unsigned len = 1; len <= max_bits; len++) {
		value = (value + (len > 1 ? c.count[len - 1] : 0U)) << 1U;
		next[len] = value;
	}
	for (unsigned i = 0; i < n; i++) {
		unsigned len = lengths[i];
		if (len == 0)
			continue;
		c.symbols[offset[len]++] = static_cast<std::uint16_t>(i);
		unsigned reversed = 0;
		for (unsigned k = 0, v = next[len]++; k < len; k++)
			reversed |= ((v >> k) & 1U) << (len - 1 - k);
		if (len > fast_bits)
			continue;
		std::uint32_t entry = i << 4 | len;
		if (base != nullptr)
			entry |= std::uint32_t{extra[i]} << 13 |
				 std::uint32_t{base[i]} << 17;
		for (unsigned at = reversed; at < (1U << fast_bits);
		     at += 1U << len)
			c.fast[at] = entry;
	}
	return true;
}

// The next symbol, or -1 for a code the set leaves out.
int decode(stream &s, const code &c)
{
	std::uint64_t bits = peek(s);
	std::uint32_t entry = c.fast[bits & ((1U << fast_bits) - 1)];
	if (entry != no_code) {
		skip(s, entry & 15U);
		return static_cast<int>(entry >> 4 & 511U);
	}
	// Canonical codes in order of length: the first code of each length
	// follows the last of the one before.
	int first = 0;
	int index = 0;
	int value = 0;
	for (unsigned len = 1; len <= max_bits; len++) {
		value |= static_cast<int>((bits >> (len - 1)) & 1U);
		int count = c.count[len];
		if (value - first < count) {
			skip(s, len);
			return c.symbols[index + value - first];
		}
		index += count;
		first = (first + count) << 1;
		value <<= 1;
	}
	return -1;
}

// What the literal/length symbols stand for, by symbol: the lengths' bases
// and extra bits from 257 on.
struct symbol_table {
	std::uint16_t base[288];
	unsigned char extra[288];
};

constexpr symbol_table literal_lengths()
{
	symbol_table t{};
	for (unsigned i = 0; i < 29; i++) {
		t.base[257 + i] = length_base[i];
		t.extra[257 + i] = length_extra[i];
	}
	return t;
}

constexpr symbol_table literal_length_table = literal_lengths();

bool build_literal_lengths(code &c, const unsigned char *lengths, unsigned n)
{
	return build(c, lengths, n, literal_length_table.base,
		     literal_length_table.extra);
}

bool build_distances(code &c, const unsigned char *lengths, unsigned n)
{
	return build(c, lengths, n, dist_base, dist_extra);
}

std::uint64_t load(const unsigned char *at)
{
	std::uint64_t v = 0;
	std::memcpy(&v, at, 8);
	if constexpr (std::endian::native != std::endian::little)
		v = __builtin_bswap64(v);
	return v;
}

std::uint64_t low(std::uint64_t v, unsigned n)
{
	return v & ((std::uint64_t{1} << n) - 1);
}

enum class run { ended, damaged, slow };

// While eight bytes are left, a symbol with its distance and all their extra
// bits (48 at most) is in one load, and each code in the fast tables; slow
// when a code is not, or the end is near.
run fast_codes(stream &s, const code &lengths, const code &distances,
	       std::uint64_t &written)
{
	constexpr std::uint64_t mask = (1U << fast_bits) - 1;
	while ((s.bit >> 3) + 8 <= s.size) {
		std::uint64_t v = load(s.data + (s.bit >> 3)) >> (s.bit & 7);
		std::uint32_t e = lengths.fast[v & mask];
		unsigned n = e & 15U;
		unsigned symbol = e >> 4 & 511U;
		if (n == 0 || symbol > 285)
			return run::slow;
		if (symbol < 256) {
			s.bit += n;
			written++;
			continue;
		}
		if (symbol == 256) {
			s.bit += n;
			return run::ended;
		}
		v >>= n;
		unsigned extra = e >> 13 & 15U;
		std::uint64_t length = (e >> 17) + low(v, extra);
		v >>= extra;
		std::uint32_t d = distances.fast[v & mask];
		unsigned dn = d & 15U;
		if (dn == 0 || (d >> 4 & 511U) >= 30)
			return run::slow;
		v >>= dn;
		unsigned dextra = d >> 13 & 15U;
		std::uint64_t distance = (d >> 17) + low(v, dextra);
		if (distance > written)
			return run::damaged;
		written += length;
		s.bit += n + extra + dn + dextra;
	}
	return run::slow;
}

// One symbol, its distance and their extra bits, bit by bit.
run slow_code(stream &s, const code &lengths, const code &distances,
	      std::uint64_t &written)
{
	int symbol = decode(s, lengths);
	if (symbol < 0 || s.over)
		return run::damaged;
	if (symbol < 256) {
		written++;
		return run::slow;
	}
	if (symbol == 256)
		return run::ended;
	symbol -= 257;
	if (symbol >= 29)
		return run::damaged;
	unsigned length = length_base[symbol] + take(s, length_extra[symbol]);
	int d = decode(s, distances);
	if (d < 0 || d >= 30)
		return run::damaged;
	std::uint64_t distance = dist_base[d] + take(s, dist_extra[d]);
	if (distance > written || s.over)
		return run::damaged;
	written += length;
	return run::slow;
}

// The codes of a compressed block up to its end; false at damage. written
// counts the bytes the block stands for: a distance may reach back no
// further.
bool codes(stream &s, const code &lengths, const code &distances,
	   std::uint64_t &written)
{
	for (;;) {
		run r = fast_codes(s, lengths, distances, written);
		if (r == run::slow)
			r = slow_code(s, lengths, distances, written);
		if (r != run::slow)
			return r == run::ended;
	}
}

bool dynamic_codes(stream &s, code &lengths, code &distances)
{
	unsigned literals = take(s, 5) + 257;
	unsigned dists = take(s, 5) + 1;
	unsigned code_lengths = take(s, 4) + 4;
	if (literals > 286 || dists > 30)
		return false;
	static constexpr unsigned char order[19] = {16, 17, 18, 0,  8, 7,  9,
						    6,  10, 5,  11, 4, 12, 3,
						    13, 2,  14, 1,  15};
	unsigned char of_lengths[19] = {};
	for (unsigned i = 0; i < code_lengths; i++)
		of_lengths[order[i]] = static_cast<unsigned char>(take(s, 3));
	code &header = distances;
	if (!build(header, of_lengths, 19, nullptr, nullptr))
		return false;
	unsigned char all[286 + 30] = {};
	unsigned total = literals + dists;
	for (unsigned i = 0; i < total;) {
		int symbol = decode(s, header);
		if (symbol < 0 || s.over)
			return false;
		if (symbol < 16) {
			all[i++] = static_cast<unsigned char>(symbol);
			continue;
		}
		unsigned repeat = 0;
		unsigned char value = 0;
		if (symbol == 16) {
			if (i == 0)
				return false;
			value = all[i - 1];
			repeat = 3 + take(s, 2);
		} else if (symbol == 17) {
			repeat = 3 + take(s, 3);
		} else {
			repeat = 11 + take(s, 7);
		}
		if (i + repeat > total)
			return false;
		while (repeat-- > 0)
			all[i++] = value;
	}
	// A block must be able to end.
	if (all[256] == 0)
		return false;
	return build_literal_lengths(lengths, all, literals) &&
	       build_distances(distances, all + literals, dists);
}

void fixed_codes(code &lengths, code &distances)
{
	unsigned char all[288 + 30];
	std::memset(all, 8, 144);
	std::memset(all + 144, 9, 112);
	std::memset(all + 256, 7, 24);
	std::memset(all + 280, 8, 8);
	std::memset(all + 288, 5, 30);
	(void)build_literal_lengths(lengths, all, 288);
	(void)build_distances(distances, all + 288, 30);
}

} // namespace

walk_result walk_blocks(const unsigned char *data, std::size_t size)
{
	walk_result r = {false, 0, 0, 0};
	stream s = {data, size, 0, false};
	code lengths;
	code distances;
	std::uint64_t written = 0;
	for (;;) {
		std::uint64_t start = s.bit;
		bool final = take(s, 1) != 0;
		unsigned type = take(s, 2);
		if (s.over)
			return r;
		if (type == 0) {
			s.bit = (s.bit + 7) & ~std::uint64_t{7};
			unsigned length = take(s, 16);
			unsigned inverse = take(s, 16);
			if (s.over || (length ^ inverse) != 0xffffU)
				return r;
			skip(s, 8 * length);
			written += length;
		} else if (type == 3) {
			return r;
		} else {
			if (type == 1)
				fixed_codes(lengths, distances);
			else if (!dynamic_codes(s, lengths, distances))
				return r;
			if (!codes(s, lengths, distances, written))
				return r;
		}
		if (s.over)
			return r;
		if (final) {
			r = {true, start, s.bit, written};
			return r;
		}
	}
}

} // namespace flate
