// The block finder: where, in the middle of a deflate stream, a block likely
// starts, so that a chunk can be decoded from there without what came
// before.
//
// Every bit could start a block, so the checks go from cheapest to dearest
// and each throws out most of what the one before let through:
//   1. The header: a non-final dynamic block with at most 286 length and 30
//      distance symbols. About one bit in nine passes.
//   2. The code-length code: its lengths must make a complete code, which
//      about one in 250 of those does.
//   3. The code lengths it sends: no repeat without a length before it or
//      past the end, a complete literal/length code that is not
//      over-subscribed at any point, an end-of-block code, and a distance
//      code inflate accepts.
//   4. A trial decode of 4 Ki symbols from there with an unknown window,
//      by the decoder itself, which makes every check inflate makes.
// Checks 1 and 2 are where the time goes, as they see every bit: where the
// processor has AVX2 they run on 32 positions at once (find_avx2.cpp),
// elsewhere check 1 on 40 by shifts and masks on one word, and check 2 on
// its survivors.
//
// A stored block is looked for by its length and the length's complement,
// with zero bits before them for the header and its padding; as its content
// is anything, the trial decodes the block after it.
//
// A wrong candidate costs its caller time, never correctness: a chunk is
// accepted only where the stream before it really ends.

#include "inflate/find.h"
#include "inflate/inflate.h"

#include <array>
#include <cstring>
#include <utility>

namespace flate {
namespace {

constexpr std::size_t trial_size = 4096;
// Bits searched for candidates at a time.
constexpr std::uint64_t search_window = std::uint64_t{1} << 19;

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

// The repeat count less the extra bits' value, by the number of extra
// bits.
constexpr std::uint8_t repeat_base[8] = {1, 0, 3, 3, 0, 0, 0, 11};

// The code-length code as a table of 7-bit look-ups.
void lens_table(const std::uint8_t (&code_lengths)[19], std::uint16_t *table)
{
	unsigned next[8];
	finder::first_codes(code_lengths, next);
	for (unsigned s = 0; s < 19; s++) {
		unsigned bits = code_lengths[s];
		if (bits == 0)
			continue;
		unsigned r = finder::reversal[next[bits]++ << (7 - bits)];
		std::uint16_t e = finder::length_symbol(s, bits);
		for (unsigned i = r; i < 128; i += 1U << bits)
			table[i] = e;
	}
}

// A code-length symbol read: the length it gives, how many times, the
// bits it took with its extra bits, and whether it repeats the previous
// length. Without a branch, as the data is random.
struct sent_length {
	unsigned value;
	unsigned repeat;
	unsigned bits;
	bool copies;
};

sent_length read_length(std::uint64_t w, std::uint16_t e, unsigned previous)
{
	unsigned extra = (e >> 7) & 7U;
	unsigned repeat =
		repeat_base[extra] +
		static_cast<unsigned>((w >> ((e >> 4) & 7U)) &
				      ((std::uint64_t{1} << extra) - 1));
	bool copies = (e >> 10) == finder::sends_previous;
	return {copies ? previous : static_cast<unsigned>(e >> 10), repeat,
		e & 15U, copies};
}

// Kraft sums of the literal/length and distance codes in units of 2^-15,
// as their lengths come: the first nlen are literal/length ones.
struct kraft_sums_of {
	unsigned nlen;
	unsigned lit;
	unsigned dist;
	unsigned dist_codes;
};

// repeat lengths of value from the n-th on.
void add_lengths(kraft_sums_of &s, unsigned n, unsigned value, unsigned repeat)
{
	unsigned lit_left = n < s.nlen ? s.nlen - n : 0;
	unsigned in_lit = repeat < lit_left ? repeat : lit_left;
	unsigned weight = value == 0 ? 0 : 1U << (15 - value);
	s.lit += in_lit * weight;
	s.dist += (repeat - in_lit) * weight;
	s.dist_codes += value == 0 ? 0 : repeat - in_lit;
}

// Complete, a single code of one bit, or none: what inflate takes.
bool distances_taken(const kraft_sums_of &s)
{
	return s.dist == 32768 || (s.dist_codes == 1 && s.dist == 16384) ||
	       s.dist_codes == 0;
}

} // namespace

// No length is kept but the last one, for a repeat, and the end of block's.
bool finder::plausible_lengths(const unsigned char *data, std::size_t size,
			       std::uint64_t bit, bool wide)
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
	std::uint16_t table[128];
#ifdef FLATE_WIDE
	if (wide)
		lens_table_wide(code_lengths, table);
	else
		lens_table(code_lengths, table);
#else
	(void)wide;
	lens_table(code_lengths, table);
#endif
	std::uint64_t at = bit + 17 + 3 * std::uint64_t{ncode};
	unsigned total = nlen + ndist;
	kraft_sums_of sums{nlen, 0, 0, 0};
	unsigned previous = 0;
	unsigned end_of_block = 0;
	std::uint64_t w = bits_at(data, size, at);
	unsigned have = 57 - static_cast<unsigned>(at % 8);
	for (unsigned n = 0; n < total;) {
		// A symbol and its extra bits take at most 14.
		if (have < 14) {
			w = bits_at(data, size, at);
			have = 57 - static_cast<unsigned>(at % 8);
		}
		sent_length l = read_length(w, table[w & 127], previous);
		w >>= l.bits;
		have -= l.bits;
		at += l.bits;
		add_lengths(sums, n, l.value, l.repeat);
		// Taken once, so well predicted.
		if (n <= 256 && 256 < n + l.repeat)
			end_of_block = l.value;
		if ((l.copies && n == 0) || n + l.repeat > total ||
		    sums.lit > 32768)
			return false;
		n += l.repeat;
		previous = l.value;
		if (n >= nlen && (sums.lit != 32768 || end_of_block == 0))
			return false;
	}
	return distances_taken(sums);
}

std::uint64_t finder::stored_start(const unsigned char *data, std::size_t size,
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

namespace {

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
#ifdef FLATE_WIDE
	if (finder::has_avx2()) {
		std::uint64_t limit = 0;
		std::uint64_t bit =
			finder::next_dynamic_wide(data, size, from, to, &limit);
		if (bit != no_bit)
			return bit;
		if (limit > from)
			from = limit;
	}
#endif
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
			// The count and 17 lengths in one load, the 18th and
			// 19th in another: both always, as a branch on the
			// count would be mispredicted.
			std::uint64_t w =
				bits_near(data, size, bit + 13, direct);
			std::uint64_t rest =
				bits_near(data, size, bit + 68, direct);
			unsigned ncode = static_cast<unsigned>(w & 15) + 4;
			std::uint64_t v =
				(w >> 4 & ((std::uint64_t{1} << 51) - 1)) |
				(rest & 63) << 51;
			if (complete_lens_code(v, ncode) &&
			    finder::plausible_lengths(data, size, bit, false))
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
	std::uint64_t b = (from + 3 + 7) / 8;
#ifdef FLATE_WIDE
	if (finder::has_avx2()) {
		std::uint64_t s =
			finder::next_stored_wide(data, size, from, to, &b);
		if (s != no_bit)
			return s < to ? s : no_bit;
	}
#endif
	for (; b + 4 <= size && 8 * b < to + 10; b += 4) {
		if (b + 8 <= size) {
			std::uint64_t x;
			std::memcpy(&x, data + b, sizeof x);
			// Bytes 5 to 7 have no complement in the word.
			std::uint64_t z = ~(x ^ (x >> 16)) | 0xffffff0000000000;
			if (((z - ones) & ~z & highs) == 0)
				continue;
		}
		for (std::uint64_t i = b; i < b + 4 && i + 4 <= size; i++) {
			std::uint64_t s =
				finder::stored_start(data, size, i, from);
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
	while (from < to) {
		// The first candidate of either kind: stored ones are looked
		// for only before the next dynamic one, and both a window at a
		// time, as where stored blocks follow one another the next
		// dynamic candidate may lie far off.
		std::uint64_t end =
			to - from > search_window ? from + search_window : to;
		std::uint64_t dynamic = next_dynamic(data, size, from, end);
		std::uint64_t stored = next_stored(
			data, size, from, dynamic == no_bit ? end : dynamic);
		if (dynamic == no_bit && stored == no_bit) {
			from = end;
			continue;
		}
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
	return no_bit;
}

bool same_block(const unsigned char *data, std::size_t size, std::uint64_t a,
		std::uint64_t b)
{
	if (a == b)
		return true;
	if (a > b)
		std::swap(a, b);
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
