// The block finder: where, in the middle of a deflate stream, a block likely
// starts, so that a chunk can be decoded from there without what came
// before.
//
// Every bit could start a block, so the checks go from cheapest to dearest
// and each throws out most of what the one before let through:
//   1. 40 positions at once, by shifts and masks on one word: a non-final
//      dynamic header with at most 286 length and 30 distance symbols.
//      About one bit in nine passes; the rest of the time goes to those.
//   2. The code-length code: its lengths, summed four at a time through a
//      table, must make a complete code.
//   3. The code lengths it sends: no repeat without a length before it or
//      past the end, a complete literal/length code that is not
//      over-subscribed at any point, an end-of-block code, and a distance
//      code inflate accepts.
//   4. A trial decode of 4 Ki symbols from there with an unknown window,
//      by the decoder itself, which makes every check inflate makes.
// A stored block is looked for by its length and the length's complement,
// with zero bits before them for the header and its padding; as its content
// is anything, the trial decodes the block after it.
//
// A wrong candidate costs its caller time, never correctness: a chunk is
// accepted only where the stream before it really ends.

#include "inflate/inflate.h"

#include <array>
#include <cstring>

namespace flate {
namespace {

constexpr std::size_t trial_size = 4096;

// The 64 bits of data from bit on, zeros past its end.
std::uint64_t bits_at(const unsigned char *data, std::size_t size,
		      std::uint64_t bit)
{
	std::uint64_t byte = bit / 8;
	std::uint64_t v = 0;
	if (byte + 8 <= size) {
		std::memcpy(&v, data + byte, sizeof v);
	} else {
		for (std::uint64_t i = 0; byte + i < size; i++)
			v |= static_cast<std::uint64_t>(data[byte + i])
			     << (8 * i);
	}
	return v >> (bit % 8);
}

// Kraft sums of four 3-bit code lengths, in units of 2^-7.
constexpr std::array<std::uint16_t, 4096> kraft_sums()
{
	std::array<std::uint16_t, 4096> sum{};
	for (unsigned i = 0; i < 4096; i++) {
		unsigned s = 0;
		for (unsigned k = 0; k < 4; k++) {
			unsigned bits = (i >> (3 * k)) & 7;
			if (bits != 0)
				s += 1U << (7 - bits);
		}
		sum[i] = static_cast<std::uint16_t>(s);
	}
	return sum;
}
constexpr std::array<std::uint16_t, 4096> kraft = kraft_sums();

constexpr std::uint8_t lens_order[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
					 11, 4,  12, 3, 13, 2, 14, 1, 15};

// Check 2: the first ncode code lengths of the code-length code, in the
// low bits of v, make a complete code.
bool complete_lens_code(std::uint64_t v, unsigned ncode)
{
	v &= (std::uint64_t{1} << (3 * ncode)) - 1;
	unsigned s = kraft[v & 4095];
	s += kraft[(v >> 12) & 4095];
	s += kraft[(v >> 24) & 4095];
	s += kraft[(v >> 36) & 4095];
	s += kraft[v >> 48];
	return s == 128;
}

// Bit reversals of 7-bit values.
constexpr std::array<std::uint8_t, 128> reversals()
{
	std::array<std::uint8_t, 128> of{};
	for (unsigned i = 0; i < 128; i++) {
		unsigned r = 0;
		for (unsigned k = 0; k < 7; k++)
			r |= ((i >> k) & 1) << (6 - k);
		of[i] = static_cast<std::uint8_t>(r);
	}
	return of;
}
constexpr std::array<std::uint8_t, 128> reversal = reversals();

// The code-length code as a table of 7-bit look-ups: symbol << 3 | its
// bits. Canonical codes: shorter first, then by symbol.
void lens_table(const std::uint8_t (&code_lengths)[19], std::uint8_t *table)
{
	unsigned count[8] = {};
	for (std::uint8_t bits : code_lengths)
		count[bits]++;
	unsigned next[8];
	unsigned code = 0;
	count[0] = 0;
	for (unsigned bits = 1; bits <= 7; bits++) {
		code = (code + count[bits - 1]) << 1;
		next[bits] = code;
	}
	for (unsigned s = 0; s < 19; s++) {
		unsigned bits = code_lengths[s];
		if (bits == 0)
			continue;
		unsigned r = reversal[next[bits]++ << (7 - bits)];
		for (unsigned i = r; i < 128; i += 1U << bits)
			table[i] = static_cast<std::uint8_t>(s << 3 | bits);
	}
}

// A code-length symbol read: the length it gives, how many times, and the
// bits it took with its extra bits.
struct sent_length {
	unsigned value;
	unsigned repeat;
	unsigned bits;
};

sent_length read_length(std::uint64_t w, unsigned e, unsigned previous)
{
	unsigned symbol = e >> 3;
	unsigned bits = e & 7;
	auto extra = [&](unsigned n) {
		return static_cast<unsigned>((w >> bits) & ((1U << n) - 1));
	};
	switch (symbol) {
	case 16:
		return {previous, 3 + extra(2), bits + 2};
	case 17:
		return {0, 3 + extra(3), bits + 3};
	case 18:
		return {0, 11 + extra(7), bits + 7};
	default:
		return {symbol, 1, bits};
	}
}

// Kraft sums of the literal/length and distance codes in units of 2^-15,
// as their lengths come: the first nlen are literal/length ones.
struct kraft_sums_of {
	unsigned nlen;
	unsigned lit;
	unsigned dist;
	unsigned dist_codes;
};

// repeat lengths of value from the n-th on; false once the literal/length
// code is over-subscribed.
bool add_lengths(kraft_sums_of &s, unsigned n, unsigned value, unsigned repeat)
{
	if (value == 0)
		return true;
	unsigned in_lit = n >= s.nlen           ? 0
			  : s.nlen - n < repeat ? s.nlen - n
						: repeat;
	s.lit += in_lit * (1U << (15 - value));
	s.dist += (repeat - in_lit) * (1U << (15 - value));
	s.dist_codes += repeat - in_lit;
	return s.lit <= 32768;
}

// Complete, a single code of one bit, or none: what inflate takes.
bool distances_taken(const kraft_sums_of &s)
{
	return s.dist == 32768 || (s.dist_codes == 1 && s.dist == 16384) ||
	       s.dist_codes == 0;
}

// Check 3: the code lengths the header sends, read with its complete
// code-length code.
bool plausible_lengths(const unsigned char *data, std::size_t size,
		       std::uint64_t bit)
{
	std::uint64_t v = bits_at(data, size, bit + 3);
	unsigned nlen = static_cast<unsigned>(v & 31) + 257;
	unsigned ndist = static_cast<unsigned>((v >> 5) & 31) + 1;
	unsigned ncode = static_cast<unsigned>((v >> 10) & 15) + 4;
	std::uint8_t code_lengths[19] = {};
	v = bits_at(data, size, bit + 17);
	for (unsigned i = 0; i < ncode; i++)
		code_lengths[lens_order[i]] =
			static_cast<std::uint8_t>((v >> (3 * i)) & 7);
	std::uint8_t table[128];
	lens_table(code_lengths, table);
	std::uint64_t at = bit + 17 + 3 * std::uint64_t{ncode};
	unsigned n = 0;
	unsigned total = nlen + ndist;
	kraft_sums_of sums{nlen, 0, 0, 0};
	// No length is kept but the last one, for a repeat, and the end of
	// block's.
	unsigned previous = 0;
	unsigned end_of_block = 0;
	std::uint64_t w = bits_at(data, size, at);
	unsigned have = 57 - static_cast<unsigned>(at % 8);
	while (n < total) {
		// A symbol and its extra bits take at most 14.
		if (have < 14) {
			w = bits_at(data, size, at);
			have = 57 - static_cast<unsigned>(at % 8);
		}
		unsigned e = table[w & 127];
		if (e >> 3 == 16 && n == 0)
			return false;
		sent_length l = read_length(w, e, previous);
		w >>= l.bits;
		have -= l.bits;
		at += l.bits;
		if (n + l.repeat > total)
			return false;
		if (n <= 256 && 256 < n + l.repeat)
			end_of_block = l.value;
		if (!add_lengths(sums, n, l.value, l.repeat))
			return false;
		n += l.repeat;
		previous = l.value;
		if (n >= nlen && (sums.lit != 32768 || end_of_block == 0))
			return false;
	}
	return distances_taken(sums);
}

// Check 4: a few KiB decode from bit with an unknown window, or the input
// ends first.
bool trial_decodes(decoder *d, const unsigned char *data, std::size_t size,
		   std::uint64_t bit)
{
	std::uint16_t trial[trial_size];
	begin(d, data, size, bit);
	set_unknown_window(d);
	progress p = decode(d, {trial, trial_size, nullptr, 0});
	return p.end != ending::damaged;
}

// The earliest start of a non-final stored block whose length is at byte
// b, at from or after it: zero bits for the header and its padding, within
// the byte before the length or two bits earlier. no_bit if there is none.
std::uint64_t stored_start(const unsigned char *data, std::size_t size,
			   std::uint64_t b, std::uint64_t from)
{
	if (b == 0 || b + 4 > size)
		return no_bit;
	unsigned length = static_cast<unsigned>(data[b] | data[b + 1] << 8);
	unsigned check = static_cast<unsigned>(data[b + 2] | data[b + 3] << 8);
	if (length != (~check & 0xffff))
		return no_bit;
	std::uint64_t s = 8 * b;
	std::uint64_t earliest = s >= 10 ? s - 10 : 0;
	if (from > earliest)
		earliest = from;
	while (s > earliest && ((data[(s - 1) / 8] >> ((s - 1) % 8)) & 1) == 0)
		s--;
	return 8 * b - s >= 3 ? s : no_bit;
}

// Loads 64 bits from bit on, of which at least 57 are data; reads no byte
// past data[size) when bit is below direct.
std::uint64_t bits_near(const unsigned char *data, std::size_t size,
			std::uint64_t bit, std::uint64_t direct)
{
	if (bit >= direct)
		return bits_at(data, size, bit);
	std::uint64_t v;
	std::memcpy(&v, data + bit / 8, sizeof v);
	return v >> (bit % 8);
}

// Check 1 on the positions [start, stop), at most batch of them: the
// offsets from start of those that pass go to found, in order, without a
// branch per survivor; returns how many.
unsigned first_check(const unsigned char *data, std::size_t size,
		     std::uint64_t start, std::uint64_t stop,
		     std::uint64_t direct, std::uint32_t *found)
{
	constexpr unsigned group_size = 40;
	unsigned n = 0;
	for (std::uint64_t group = start; group < stop; group += group_size) {
		std::uint64_t x = bits_near(data, size, group, direct);
		// Bit i: a non-final block of type 2 (bits 0, 0, 1), at most
		// 29 + 257 length symbols and 29 + 1 distance symbols.
		std::uint64_t c = ~x & ~(x >> 1) & (x >> 2);
		c &= ~(x >> 4 & x >> 5 & x >> 6 & x >> 7);
		c &= ~(x >> 9 & x >> 10 & x >> 11 & x >> 12);
		c &= (std::uint64_t{1} << group_size) - 1;
		if (stop - group < group_size)
			c &= (std::uint64_t{1} << (stop - group)) - 1;
		auto base = static_cast<std::uint32_t>(group - start);
		// Eight at once, each counted only if it is one; the rest,
		// rarely, one by one.
		for (unsigned k = 0; k < 8; k++) {
			found[n] = base +
				   static_cast<std::uint32_t>(__builtin_ctzll(
					   c | std::uint64_t{1} << 63));
			n += c != 0 ? 1 : 0;
			c &= c - 1;
		}
		while (c != 0) {
			found[n++] = base + static_cast<std::uint32_t>(
						    __builtin_ctzll(c));
			c &= c - 1;
		}
	}
	return n;
}

// The next dynamic candidate in [from, to) that passes checks 1 to 3.
// Check 1 lists its survivors a batch at a time; check 2 then runs over the
// list, where nothing but its rare success is a branch. Both are cheap per
// position, which is what the finder's speed comes down to.
std::uint64_t next_dynamic(const unsigned char *data, std::size_t size,
			   std::uint64_t from, std::uint64_t to)
{
	constexpr unsigned batch = 40 * 128;
	// Up to there, 64 bits load directly from any bit.
	std::uint64_t direct =
		size >= 16 ? 8 * static_cast<std::uint64_t>(size - 16) : 0;
	std::uint32_t found[batch + 8];
	for (std::uint64_t start = from; start < to; start += batch) {
		std::uint64_t stop = to - start < batch ? to : start + batch;
		unsigned n =
			first_check(data, size, start, stop, direct, found);
		for (unsigned k = 0; k < n; k++) {
			std::uint64_t bit = start + found[k];
			// One load holds the count and 17 lengths; the 18th
			// and 19th need another.
			std::uint64_t w =
				bits_near(data, size, bit + 13, direct);
			unsigned ncode = static_cast<unsigned>(w & 15) + 4;
			std::uint64_t v = w >> 4;
			if (ncode > 17)
				v = bits_near(data, size, bit + 17, direct);
			if (complete_lens_code(v, ncode) &&
			    plausible_lengths(data, size, bit))
				return bit;
		}
	}
	return no_bit;
}

// The next stored candidate whose start is in [from, to). Its length and
// complement are looked for four bytes at a time: a byte of the length
// xor its complement's byte is ff, so the word's complement has zero bytes
// there.
std::uint64_t next_stored(const unsigned char *data, std::size_t size,
			  std::uint64_t from, std::uint64_t to)
{
	constexpr std::uint64_t ones = 0x0101010101010101;
	constexpr std::uint64_t highs = 0x8080808080808080;
	for (std::uint64_t b = (from + 3 + 7) / 8; b + 4 <= size; b += 4) {
		if (8 * b >= to + 10)
			break;
		if (b + 8 <= size) {
			std::uint64_t x;
			std::memcpy(&x, data + b, sizeof x);
			// Bytes 5 to 7 have no complement in the word.
			std::uint64_t z = ~(x ^ (x >> 16)) | 0xffffff0000000000;
			if (((z - ones) & ~z & highs) == 0)
				continue;
		}
		for (std::uint64_t i = b; i < b + 4 && i + 4 <= size; i++) {
			std::uint64_t s = stored_start(data, size, i, from);
			if (s != no_bit)
				return s < to ? s : no_bit;
		}
	}
	return no_bit;
}

// The block after a stored one, or no_bit past the data.
std::uint64_t after_stored(const unsigned char *data, std::size_t size,
			   std::uint64_t start)
{
	std::uint64_t b = (start + 3 + 7) / 8;
	std::uint64_t next =
		b + 4 + (static_cast<unsigned>(data[b] | data[b + 1] << 8));
	return next < size ? 8 * next : no_bit;
}

} // namespace

std::uint64_t find_block(decoder *d, const unsigned char *data,
			 std::size_t size, std::uint64_t from, std::uint64_t to,
			 std::uint64_t *tried)
{
	if (to > 8 * static_cast<std::uint64_t>(size))
		to = 8 * static_cast<std::uint64_t>(size);
	for (;;) {
		// The first candidate of either kind: stored ones are looked
		// for only before the next dynamic one.
		std::uint64_t dynamic = next_dynamic(data, size, from, to);
		std::uint64_t stored = next_stored(
			data, size, from, dynamic == no_bit ? to : dynamic);
		if (dynamic == no_bit && stored == no_bit)
			return no_bit;
		if (tried != nullptr)
			++*tried;
		if (stored == no_bit) {
			if (trial_decodes(d, data, size, dynamic))
				return dynamic;
			from = dynamic + 1;
		} else {
			std::uint64_t next = after_stored(data, size, stored);
			if (next == no_bit ||
			    trial_decodes(d, data, size, next))
				return stored;
			// Past every start that reads the same length.
			from = (stored + 3 + 7) / 8 * 8 - 2;
		}
	}
}

bool same_block(const unsigned char *data, std::size_t size, std::uint64_t a,
		std::uint64_t b)
{
	if (a == b)
		return true;
	if (a > b) {
		std::uint64_t t = a;
		a = b;
		b = t;
	}
	// Both headers end in the byte before the same length.
	std::uint64_t length_at = (b + 3 + 7) / 8;
	if ((a + 3 + 7) / 8 != length_at || length_at + 4 > size)
		return false;
	for (std::uint64_t i = a; i < 8 * length_at; i++)
		if (((data[i / 8] >> (i % 8)) & 1) != 0)
			return false;
	return true;
}

} // namespace flate
