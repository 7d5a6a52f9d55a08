// The deflate decoder, laid out as the format is: the bit reader, the
// Huffman tables built from code lengths, the three block types, the copy
// of a match. Where its speed comes from: docs/design.md.
//
// The fast loop runs only while a word of input and a longest match of
// output remain, so it checks no bounds; anything unusual (the end of a
// block, a bad code, a distance beyond the window) is left to the careful
// path, which takes exactly as much input as a symbol needs.
//
// The last 32 KiB of a call's output are kept in the decoder as the window
// of the next call. An unknown window starts out as 32 Ki markers, one for
// each unknown byte: a match that reaches before the first byte copies them
// like any other symbol, so markers need no code path of their own.

#include "inflate/inflate.h"
#include "inflate/tables.h"

#include <cstdlib>
#include <cstring>

namespace flate {
namespace {

// --- tables ------------------------------------------------------------

// An entry: bits 0-4 the bits to take in all (code and extra), 5-7 zero
// (so that shifting by the entry's low six bits takes them), 8-11 the
// code's own bits, 12-15 what it is, 16-31 its value (a literal, a length
// or distance base, a subtable's offset). In a link to a subtable, the code
// bits are the root's and the extra bits the subtable's index bits.
constexpr std::uint32_t literal_flag = 0x8000;
constexpr std::uint32_t end_flag = 0x4000;
constexpr std::uint32_t link_flag = 0x2000;
constexpr std::uint32_t bad_flag = 0x1000;

constexpr unsigned litlen_root = 11;
constexpr unsigned dist_root = 8;
constexpr unsigned lens_root = 7;
constexpr unsigned max_bits = 15;
// Every code built is complete or a single code of one bit, so a subtable
// of 2^k entries holds at least k + 1 codes: these bound the subtables.
constexpr std::size_t litlen_entries = (1U << litlen_root) + 1024;
constexpr std::size_t dist_entries = (1U << dist_root) + 512;

// The order in which the code-length code's lengths are sent.
constexpr std::uint8_t lens_order[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
					 11, 4,  12, 3, 13, 2, 14, 1, 15};

enum class table_kind { litlen, dist, lens };

std::uint32_t entry(table_kind kind, unsigned symbol, unsigned bits)
{
	std::uint32_t code = bits << 8;
	switch (kind) {
	case table_kind::litlen:
		if (symbol < 256)
			return literal_flag | symbol << 16 | code | bits;
		if (symbol == 256)
			return end_flag | code | bits;
		if (symbol < 286)
			return static_cast<std::uint32_t>(
				       length_base[symbol - 257])
				       << 16 |
			       code | (bits + length_extra[symbol - 257]);
		return bad_flag | code | bits;
	case table_kind::dist:
		if (symbol < 30)
			return static_cast<std::uint32_t>(dist_base[symbol])
				       << 16 |
			       code | (bits + dist_extra[symbol]);
		return bad_flag | code | bits;
	case table_kind::lens:
		break;
	}
	return symbol << 16 | code | bits;
}

// What a set of code lengths makes.
enum class shape {
	complete,
	// Exactly one code, of one bit: the other one-bit code is unused.
	single,
	incomplete,
	oversubscribed,
	empty,
};

shape code_shape(const std::uint8_t *lengths, unsigned n,
		 unsigned (&count)[max_bits + 1])
{
	for (unsigned &c : count)
		c = 0;
	for (unsigned i = 0; i < n; i++)
		count[lengths[i]]++;
	int left = 1;
	for (unsigned bits = 1; bits <= max_bits; bits++) {
		left = 2 * left - static_cast<int>(count[bits]);
		if (left < 0)
			return shape::oversubscribed;
	}
	if (left == 0)
		return shape::complete;
	unsigned codes = n - count[0];
	if (codes == 0)
		return shape::empty;
	return codes == 1 && count[1] == 1 ? shape::single : shape::incomplete;
}

unsigned reversed(unsigned code, unsigned bits)
{
	unsigned r = 0;
	for (unsigned i = 0; i < bits; i++) {
		r = r << 1 | (code & 1);
		code >>= 1;
	}
	return r;
}

// The code's symbols in canonical order, shorter codes first; returns how
// many have a code.
unsigned sort_codes(const std::uint8_t *lengths, unsigned n,
		    const unsigned (&count)[max_bits + 1],
		    std::uint16_t *sorted)
{
	unsigned offset[max_bits + 2];
	offset[1] = 0;
	for (unsigned bits = 1; bits <= max_bits; bits++)
		offset[bits + 1] = offset[bits] + count[bits];
	for (unsigned s = 0; s < n; s++)
		if (lengths[s] != 0)
			sorted[offset[lengths[s]]++] =
				static_cast<std::uint16_t>(s);
	return offset[max_bits + 1];
}

// The longest code among those from the k-th on that share its root bits:
// they come one after another, and fill 2^-root of the code space.
unsigned longest_under(const std::uint8_t *lengths, const std::uint16_t *sorted,
		       unsigned k, unsigned codes, unsigned root)
{
	unsigned space = 0;
	unsigned longest = lengths[sorted[k]];
	for (unsigned j = k; j < codes && space < 1U << (max_bits - root);
	     j++) {
		longest = lengths[sorted[j]];
		space += 1U << (max_bits - longest);
	}
	return longest;
}

// Builds the table of a complete code, or of a single one-bit code (whose
// unused half, and every entry of an empty code, is a bad code of one bit).
// Codes are canonical (shorter first, then by symbol), looked up by their
// bits in the order they arrive, so each entry of a code of b bits under a
// root of r bits fills every 2^b-th slot; a longer code goes to a subtable
// under its first r bits, as deep as the longest code there.
void build(std::uint32_t *table, table_kind kind, const std::uint8_t *lengths,
	   unsigned n, unsigned root, const unsigned (&count)[max_bits + 1])
{
	std::uint16_t sorted[288];
	unsigned codes = sort_codes(lengths, n, count, sorted);
	unsigned size = 1U << root;
	if (codes <= 1) {
		std::uint32_t bad = bad_flag | 1U << 8 | 1;
		std::uint32_t e = codes == 0 ? bad : entry(kind, sorted[0], 1);
		for (unsigned i = 0; i < size; i += 2) {
			table[i] = e;
			table[i + 1] = bad;
		}
		return;
	}
	unsigned code = 0;
	unsigned next = size;
	unsigned prefix = size;
	unsigned sub_offset = 0;
	unsigned sub_bits = 0;
	for (unsigned k = 0; k < codes; k++) {
		unsigned s = sorted[k];
		unsigned bits = lengths[s];
		unsigned r = reversed(code, bits);
		std::uint32_t e = entry(kind, s, bits);
		unsigned first = r;
		unsigned stop = size;
		unsigned step = 1U << bits;
		if (bits > root) {
			if ((r & (size - 1)) != prefix) {
				prefix = r & (size - 1);
				sub_bits = longest_under(lengths, sorted, k,
							 codes, root) -
					   root;
				sub_offset = next;
				next += 1U << sub_bits;
				table[prefix] = link_flag | sub_offset << 16 |
						root << 8 | sub_bits;
			}
			first = sub_offset + (r >> root);
			stop = sub_offset + (1U << sub_bits);
			step = 1U << (bits - root);
		}
		for (unsigned i = first; i < stop; i += step)
			table[i] = e;
		code++;
		if (k + 1 < codes)
			code <<= lengths[sorted[k + 1]] - bits;
	}
}

// --- the decoder's state -------------------------------------------------

enum class place { header, stored, huffman, finished };

} // namespace

struct decoder {
	// The input and the bit reader over it: the lowest count bits of bits
	// are the next ones; bits above them, if any, are those of the bytes
	// from in on.
	const unsigned char *data;
	const unsigned char *end;
	const unsigned char *in;
	std::uint64_t bits;
	unsigned count;

	std::uint64_t stop;
	place where;
	bool last;
	bool started;
	std::uint32_t stored_left;
	// A match the room cut short.
	unsigned match_left;
	unsigned match_dist;

	// Unknown window: symbols are written, and last_marker is the
	// position of the last marker among them (counted from the first
	// symbol; the window's markers lie before 0).
	bool symbols;
	std::int64_t written;
	std::int64_t last_marker;
	// Known entries at the end of the window in use, up to window_size.
	std::size_t history;

	const std::uint32_t *litlen;
	const std::uint32_t *dist;
	std::uint32_t dynamic_litlen[litlen_entries];
	std::uint32_t dynamic_dist[dist_entries];
	std::uint32_t fixed_litlen[1U << litlen_root];
	std::uint32_t fixed_dist[1U << dist_root];
	std::uint32_t lens[1U << lens_root];
	std::uint8_t lengths[288 + 32];

	// The window in use ends at entry end8 or end16 of these: new output
	// is added after it, and only when that would pass the end are the
	// last window_size entries moved to the front.
	unsigned char window8[2 * window_size];
	std::uint16_t window16[2 * window_size];
	std::size_t end8;
	std::size_t end16;
};

namespace {

// --- the bit reader ----------------------------------------------------

std::uint64_t load64(const unsigned char *p)
{
	std::uint64_t v;
	std::memcpy(&v, p, sizeof v);
	return v;
}

std::size_t input_left(const decoder &d)
{
	return static_cast<std::size_t>(d.end - d.in);
}

// At least 57 bits, unless the input ends first.
void refill(decoder &d)
{
	if (input_left(d) >= 8) {
		d.bits |= load64(d.in) << d.count;
		d.in += (63 - d.count) >> 3;
		d.count |= 56;
		return;
	}
	while (d.count <= 56 && d.in < d.end) {
		d.bits |= static_cast<std::uint64_t>(*d.in++) << d.count;
		d.count += 8;
	}
}

void drop(decoder &d, unsigned n)
{
	d.bits >>= n;
	d.count -= n;
}

std::uint64_t bit_position(const decoder &d)
{
	return static_cast<std::uint64_t>(d.in - d.data) * 8 - d.count;
}

std::uint32_t low_bits(std::uint64_t v, unsigned n)
{
	return static_cast<std::uint32_t>(v & ((std::uint64_t{1} << n) - 1));
}

// A length's or a distance's base plus its extra bits, which follow the
// entry's code in bits.
unsigned value_of(std::uint32_t e, std::uint64_t bits)
{
	return (e >> 16) + (low_bits(bits, e & 31) >> ((e >> 8) & 15));
}

// Looks up a code, through its subtable if it has one. The entry's code
// bits say whether the bits were there.
std::uint32_t look_up(const std::uint32_t *table, std::uint64_t bits,
		      unsigned root)
{
	std::uint32_t e = table[bits & ((1U << root) - 1)];
	if ((e & link_flag) != 0)
		e = table[(e >> 16) + low_bits(bits >> root, e & 31)];
	return e;
}

// --- the window --------------------------------------------------------

// The window of bytes or of symbols: its storage, and where its last
// entry ends in it.
template <typename T> struct window_of {
	T *start;
	std::size_t &end;
};

template <typename T> window_of<T> window_in(decoder &d)
{
	if constexpr (sizeof(T) == 1)
		return {d.window8, d.end8};
	else
		return {d.window16, d.end16};
}

// The n entries just written join the window.
template <typename T>
void keep_window(decoder &d, const T *written, std::size_t n)
{
	window_of<T> window = window_in<T>(d);
	T *w = window.start;
	std::size_t &end = window.end;
	if (n >= window_size) {
		std::memcpy(w, written + n - window_size,
			    window_size * sizeof(T));
		end = window_size;
	} else if (n != 0) {
		if (end + n > 2 * window_size) {
			std::memmove(w, w + end - window_size,
				     window_size * sizeof(T));
			end = window_size;
		}
		std::memcpy(w + end, written, n * sizeof(T));
		end += n;
	}
	d.history = d.history + n < window_size ? d.history + n : window_size;
}

// Writing symbols: the position in the room from which the last 32 KiB
// hold no marker, where the bytes take over.
std::int64_t clean_at(const decoder &d)
{
	return d.last_marker + 1 + static_cast<std::int64_t>(window_size) -
	       d.written;
}

// --- one call's output ---------------------------------------------------

template <typename T> struct run {
	T *begin;
	T *out;
	T *end;
};

// A room that may be none at all.
template <typename T> run<T> room_of(T *start, std::size_t n)
{
	if (start == nullptr)
		return {nullptr, nullptr, nullptr};
	return {start, start, start + n};
}

template <typename T> bool is_marker(T symbol)
{
	return sizeof(T) == 2 && symbol >= marker_base;
}

// Entries before out: from the room, then from the window.
template <typename T> T earlier(decoder &d, const run<T> &r, std::size_t back)
{
	auto here = static_cast<std::size_t>(r.out - r.begin);
	if (back <= here)
		return r.out[-static_cast<std::ptrdiff_t>(back)];
	window_of<T> w = window_in<T>(d);
	return w.start[w.end - (back - here)];
}

// Copies a match one entry at a time, from wherever it lies, as far as the
// room goes; the rest waits in the decoder.
template <typename T>
void careful_copy(decoder &d, run<T> &r, unsigned length, unsigned dist)
{
	while (length != 0 && r.out < r.end) {
		T v = earlier(d, r, dist);
		if (is_marker(v))
			d.last_marker = d.written + (r.out - r.begin);
		*r.out++ = v;
		length--;
	}
	d.match_left = length;
	d.match_dist = dist;
}

// --- the fast loop -------------------------------------------------------

constexpr std::size_t longest_match = 258;
// Matches are copied five words at a time, so up to five words past their
// end are written.
constexpr std::size_t copy_words = 5;
constexpr std::size_t copy_slack = copy_words * 8;

// All the words a copy read, or-ed together: with symbols, whether a marker
// may be among them.
using seen_bits = std::uint64_t;
constexpr seen_bits any_marker = 0x8000800080008000;

template <typename T>
[[gnu::always_inline]] inline seen_bits copy_words_from(T *out, const T *from,
							std::size_t n)
{
	// Overlapping copies are what matches are: from is at least a word
	// before out, so each word read was written before. The first five
	// words go without a test, as most matches are short; only those
	// within the match count as seen.
	constexpr std::size_t per_word = 8 / sizeof(T);
	T *stop = out + n;
	seen_bits seen = 0;
	for (std::size_t i = 0; i < copy_words; i++) {
		std::uint64_t w;
		std::memcpy(&w, from, 8);
		std::memcpy(out, &w, 8);
		seen |= i * per_word < n ? w : 0;
		out += per_word;
		from += per_word;
	}
	while (out < stop) {
		std::uint64_t w;
		std::memcpy(&w, from, 8);
		std::memcpy(out, &w, 8);
		seen |= w;
		std::memcpy(&w, from + per_word, 8);
		std::memcpy(out + per_word, &w, 8);
		seen |= w;
		out += 2 * per_word;
		from += 2 * per_word;
	}
	return seen;
}

// Symbols at least two words apart: two words a step, three steps without
// a test.
[[gnu::always_inline]] inline seen_bits
copy_pairs_from(std::uint16_t *out, const std::uint16_t *from, std::size_t n)
{
	std::uint16_t *stop = out + n;
	seen_bits seen = 0;
	for (std::size_t i = 0; i < 3; i++) {
		std::uint64_t w[2];
		std::memcpy(w, from, 16);
		std::memcpy(out, w, 16);
		seen |= i * 8 < n ? w[0] | w[1] : 0;
		out += 8;
		from += 8;
	}
	while (out < stop) {
		std::uint64_t w[2];
		std::memcpy(w, from, 16);
		std::memcpy(out, w, 16);
		seen |= w[0] | w[1];
		out += 8;
		from += 8;
	}
	return seen;
}

template <typename T>
[[gnu::always_inline]] inline seen_bits copy_match(T *out, std::size_t length,
						   std::size_t dist)
{
	constexpr std::size_t per_word = 8 / sizeof(T);
	if constexpr (sizeof(T) == 2) {
		if (dist >= 2 * per_word)
			return copy_pairs_from(out, out - dist, length);
	}
	if (dist >= per_word)
		return copy_words_from(out, out - dist, length);
	// A short period: the first entries one by one, then words from a
	// whole number of periods back, which repeat the same pattern.
	// A distance is never 0.
	// NOLINTNEXTLINE(clang-analyzer-core.DivideZero)
	std::size_t step = (per_word + dist - 1) / dist * dist;
	const T *from = out - dist;
	std::size_t i = 0;
	for (; i < length && i < step; i++)
		out[i] = from[i];
	if (i < length)
		(void)copy_words_from(out + i, out + i - step, length - i);
	return any_marker;
}

// Writing symbols, decodes only while markers may still be referred to.
// Returns at a symbol's start.
//
// A refill loads a whole word, so all 64 bits of the buffer are the
// stream's next bits, of which count are accounted for: the next entry is
// looked up as soon as the symbol before it is taken, while the copy runs.
// One function, so that the bit buffer and the pointers stay in registers.
// NOLINTNEXTLINE(readability-function-cognitive-complexity)
template <typename T> void fast_loop(decoder &d, run<T> &r)
{
	if (input_left(d) < 16 || static_cast<std::size_t>(r.end - r.out) <
					  longest_match + copy_slack)
		return;
	const unsigned char *in_stop = d.end - 15;
	T *out_stop = r.end - (longest_match + copy_slack);
	refill(d);
	const std::uint32_t *lt = d.litlen;
	const std::uint32_t *dt = d.dist;
	const unsigned char *in = d.in;
	std::uint64_t bits = d.bits;
	unsigned count = d.count;
	T *out = r.out;
	std::int64_t clean = clean_at(d);
	constexpr std::uint32_t lit_mask = (1U << litlen_root) - 1;
	std::uint32_t e = lt[bits & lit_mask];
	// Takes the literal of entry l, and looks up the next entry. Inlined by
	// force: called, it costs the text bench some 5%.
	auto literal = [&](std::uint32_t l) __attribute__((always_inline))
	{
		bits >>= l & 63;
		count -= l & 31;
		*out++ = static_cast<T>(l >> 16);
		return lt[bits & lit_mask];
	};
	while (in < in_stop && out < out_stop) {
		if constexpr (sizeof(T) == 2) {
			if (out - r.begin >= clean)
				break;
		}
		bits |= load64(in) << count;
		in += (63 - count) >> 3;
		count |= 56;
		if ((e & literal_flag) != 0) {
			// Up to three literals from one refill.
			e = literal(e);
			if ((e & literal_flag) == 0)
				continue;
			e = literal(e);
			if ((e & literal_flag) == 0)
				continue;
			e = literal(e);
			continue;
		}
		if ((e & link_flag) != 0) {
			e = lt[(e >> 16) +
			       low_bits(bits >> litlen_root, e & 31)];
			if ((e & literal_flag) != 0) {
				e = literal(e);
				continue;
			}
		}
		if ((e & (end_flag | bad_flag)) != 0)
			break;
		// A length, then its distance; nothing is taken before both
		// are known good.
		unsigned all = e & 31;
		std::size_t length = value_of(e, bits);
		std::uint64_t rest = bits >> all;
		std::uint32_t de = look_up(dt, rest, dist_root);
		if ((de & bad_flag) != 0)
			break;
		unsigned dist_all = de & 31;
		std::size_t dist = value_of(de, rest);
		auto here = static_cast<std::size_t>(out - r.begin);
		if (dist > here + d.history)
			break;
		bits = rest >> dist_all;
		count -= all + dist_all;
		e = lt[bits & lit_mask];
		[[maybe_unused]] seen_bits seen = any_marker;
		if (dist <= here) {
			seen = copy_match(out, length, dist);
		} else {
			// From the window first, then from the room's start.
			std::size_t back = dist - here;
			window_of<T> w = window_in<T>(d);
			const T *from = w.start + w.end - back;
			if (length <= back) {
				std::memcpy(out, from, length * sizeof(T));
			} else {
				std::memcpy(out, from, back * sizeof(T));
				(void)copy_match(out + back, length - back,
						 dist);
			}
		}
		if constexpr (sizeof(T) == 2) {
			// Markers come only from where markers were. Where
			// one may have come, the match's end counts as the
			// last marker: the bytes take over a match later at
			// most.
			std::int64_t at =
				d.written + static_cast<std::int64_t>(here);
			if ((seen & any_marker) != 0 &&
			    at - static_cast<std::int64_t>(dist) <=
				    d.last_marker) {
				d.last_marker =
					at + static_cast<std::int64_t>(length) -
					1;
				clean = clean_at(d);
			}
		}
		out += length;
	}
	// Whole bytes beyond count are given back.
	in -= count >> 3;
	bits &= (std::uint64_t{1} << (count & 7)) - 1;
	count &= 7;
	d.in = in;
	d.bits = bits;
	d.count = count;
	r.out = out;
}

// --- the careful path ----------------------------------------------------

struct step {
	// false: stop, with end and message set.
	bool go;
	ending end;
	const char *message;
};

constexpr step go_on{true, ending::full, nullptr};

step stop_with(ending end, const char *message = nullptr)
{
	return {false, end, message};
}

// One symbol of a Huffman block, with every check.
template <typename T> step careful_symbol(decoder &d, run<T> &r)
{
	refill(d);
	std::uint32_t e = look_up(d.litlen, d.bits, litlen_root);
	unsigned code_bits = (e >> 8) & 15;
	if (code_bits > d.count)
		return stop_with(ending::cut);
	if ((e & bad_flag) != 0)
		return stop_with(ending::damaged,
				 "invalid literal/length code");
	if ((e & end_flag) != 0) {
		drop(d, code_bits);
		d.where = d.last ? place::finished : place::header;
		return stop_with(ending::boundary);
	}
	if (r.out == r.end)
		return stop_with(ending::full);
	if ((e & literal_flag) != 0) {
		drop(d, code_bits);
		*r.out++ = static_cast<T>(e >> 16);
		return go_on;
	}
	unsigned all = e & 31;
	if (all > d.count)
		return stop_with(ending::cut);
	unsigned length = value_of(e, d.bits);
	std::uint64_t rest = d.bits >> all;
	unsigned left = d.count - all;
	std::uint32_t de = look_up(d.dist, rest, dist_root);
	if (((de >> 8) & 15) > left)
		return stop_with(ending::cut);
	if ((de & bad_flag) != 0)
		return stop_with(ending::damaged, "invalid distance code");
	unsigned dist_all = de & 31;
	if (dist_all > left)
		return stop_with(ending::cut);
	unsigned dist = value_of(de, rest);
	if (dist > static_cast<std::size_t>(r.out - r.begin) + d.history)
		return stop_with(ending::damaged,
				 "invalid distance too far back");
	drop(d, all + dist_all);
	careful_copy(d, r, length, dist);
	return go_on;
}

// --- block headers -------------------------------------------------------

void build_fixed(decoder &d)
{
	std::uint8_t lengths[288];
	unsigned count[max_bits + 1];
	for (unsigned s = 0; s < 288; s++)
		lengths[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
	(void)code_shape(lengths, 288, count);
	build(d.fixed_litlen, table_kind::litlen, lengths, 288, litlen_root,
	      count);
	for (unsigned s = 0; s < 32; s++)
		lengths[s] = 5;
	(void)code_shape(lengths, 32, count);
	build(d.fixed_dist, table_kind::dist, lengths, 32, dist_root, count);
}

// Bits wanted: false when the input ends first.
bool have(decoder &d, unsigned n)
{
	if (d.count < n)
		refill(d);
	return d.count >= n;
}

unsigned take(decoder &d, unsigned n)
{
	unsigned v = low_bits(d.bits, n);
	drop(d, n);
	return v;
}

// The code-length code: its lengths, then its table.
step code_length_code(decoder &d, unsigned ncode)
{
	std::uint8_t code_lengths[19] = {};
	for (unsigned i = 0; i < ncode; i++) {
		if (!have(d, 3))
			return stop_with(ending::cut);
		code_lengths[lens_order[i]] =
			static_cast<std::uint8_t>(take(d, 3));
	}
	unsigned count[max_bits + 1];
	shape lens_shape = code_shape(code_lengths, 19, count);
	if (lens_shape == shape::empty) {
		// inflate takes a code-length code of no codes, and reads
		// each length as a zero of one bit: the end of block then
		// has no code.
		for (std::uint32_t &e : d.lens)
			e = entry(table_kind::lens, 0, 1);
		return go_on;
	}
	if (lens_shape != shape::complete)
		return stop_with(ending::damaged, "invalid code lengths set");
	build(d.lens, table_kind::lens, code_lengths, 19, lens_root, count);
	return go_on;
}

// The n code lengths into d.lengths, a repeat taken with its extra bits.
step read_code_lengths(decoder &d, unsigned n)
{
	std::uint8_t *lengths = d.lengths;
	unsigned done = 0;
	while (done < n) {
		refill(d);
		std::uint32_t e = d.lens[d.bits & ((1U << lens_root) - 1)];
		unsigned code_bits = (e >> 8) & 15;
		unsigned symbol = e >> 16;
		if (symbol < 16) {
			if (code_bits > d.count)
				return stop_with(ending::cut);
			drop(d, code_bits);
			lengths[done++] = static_cast<std::uint8_t>(symbol);
			continue;
		}
		unsigned extra = symbol == 16 ? 2 : symbol == 17 ? 3 : 7;
		if (code_bits + extra > d.count)
			return stop_with(ending::cut);
		drop(d, code_bits);
		unsigned repeat = take(d, extra) + (symbol == 18 ? 11 : 3);
		if ((symbol == 16 && done == 0) || done + repeat > n)
			return stop_with(ending::damaged,
					 "invalid bit length repeat");
		std::uint8_t value = symbol == 16 ? lengths[done - 1] : 0;
		std::memset(lengths + done, value, repeat);
		done += repeat;
	}
	return go_on;
}

// The literal/length and distance tables from the lengths read.
step dynamic_tables(decoder &d, unsigned nlen, unsigned ndist)
{
	const std::uint8_t *lengths = d.lengths;
	if (lengths[256] == 0)
		return stop_with(ending::damaged,
				 "invalid code -- missing end-of-block");
	unsigned count[max_bits + 1];
	shape s = code_shape(lengths, nlen, count);
	if (s != shape::complete && s != shape::single)
		return stop_with(ending::damaged,
				 "invalid literal/lengths set");
	build(d.dynamic_litlen, table_kind::litlen, lengths, nlen, litlen_root,
	      count);
	s = code_shape(lengths + nlen, ndist, count);
	if (s != shape::complete && s != shape::single && s != shape::empty)
		return stop_with(ending::damaged, "invalid distances set");
	build(d.dynamic_dist, table_kind::dist, lengths + nlen, ndist,
	      dist_root, count);
	d.litlen = d.dynamic_litlen;
	d.dist = d.dynamic_dist;
	return go_on;
}

// The header of a dynamic block. Each piece is judged as soon as its bits
// are there, as inflate judges it.
step dynamic_header(decoder &d)
{
	if (!have(d, 14))
		return stop_with(ending::cut);
	unsigned nlen = take(d, 5) + 257;
	unsigned ndist = take(d, 5) + 1;
	unsigned ncode = take(d, 4) + 4;
	if (nlen > 286 || ndist > 30)
		return stop_with(ending::damaged,
				 "too many length or distance symbols");
	step s = code_length_code(d, ncode);
	if (s.go)
		s = read_code_lengths(d, nlen + ndist);
	if (s.go)
		s = dynamic_tables(d, nlen, ndist);
	return s;
}

step block_header(decoder &d)
{
	if (!have(d, 3))
		return stop_with(ending::cut);
	d.last = take(d, 1) != 0;
	unsigned type = take(d, 2);
	d.started = true;
	switch (type) {
	case 0: {
		// The rest of the byte skipped, the whole bytes in the bit
		// buffer given back.
		d.in -= d.count >> 3;
		d.bits = 0;
		d.count = 0;
		if (input_left(d) < 4)
			return stop_with(ending::cut);
		unsigned length = static_cast<unsigned>(d.in[0] | d.in[1] << 8);
		unsigned check = static_cast<unsigned>(d.in[2] | d.in[3] << 8);
		if (length != (~check & 0xffff))
			return stop_with(ending::damaged,
					 "invalid stored block lengths");
		d.in += 4;
		d.stored_left = length;
		d.where = place::stored;
		return go_on;
	}
	case 1:
		d.litlen = d.fixed_litlen;
		d.dist = d.fixed_dist;
		d.where = place::huffman;
		return go_on;
	case 2: {
		step s = dynamic_header(d);
		if (s.go)
			d.where = place::huffman;
		return s;
	}
	default:
		return stop_with(ending::damaged, "invalid block type");
	}
}

template <typename T> step stored_copy(decoder &d, run<T> &r)
{
	std::size_t n = d.stored_left;
	auto room = static_cast<std::size_t>(r.end - r.out);
	bool cut = input_left(d) < n;
	if (cut)
		n = input_left(d);
	if (room < n)
		n = room;
	for (std::size_t i = 0; i < n; i++)
		r.out[i] = d.in[i];
	r.out += n;
	d.in += n;
	d.stored_left -= static_cast<std::uint32_t>(n);
	if (d.stored_left == 0) {
		d.where = d.last ? place::finished : place::header;
		return go_on;
	}
	return stop_with(cut && r.out != r.end ? ending::cut : ending::full);
}

// Writing symbols: true once the last window_size of them hold no marker.
template <typename T> bool markers_gone(const decoder &d, const run<T> &r)
{
	return sizeof(T) == 2 && r.out - r.begin >= clean_at(d);
}

// One step of decoding where the decoder stands; go_on to go on.
template <typename T> step next_step(decoder &d, run<T> &r)
{
	if (d.match_left != 0) {
		if (r.out == r.end)
			return stop_with(ending::full);
		careful_copy(d, r, d.match_left, d.match_dist);
		return go_on;
	}
	switch (d.where) {
	case place::finished:
		return stop_with(ending::final_block);
	case place::header:
		if (d.started && bit_position(d) >= d.stop)
			return stop_with(ending::boundary);
		return block_header(d);
	case place::stored:
		return stored_copy(d, r);
	case place::huffman:
		break;
	}
	fast_loop(d, r);
	if (markers_gone(d, r))
		return go_on;
	step s = careful_symbol(d, r);
	// The end of a block is no reason to stop.
	return s.end == ending::boundary ? go_on : s;
}

// Decodes into r until the call must end, or, writing symbols, until the
// last window_size of them hold no marker (then returns go_on).
template <typename T> step decode_into(decoder &d, run<T> &r)
{
	while (!markers_gone(d, r)) {
		step s = next_step(d, r);
		if (!s.go)
			return s;
	}
	return go_on;
}

// From symbols to bytes: the window's last entries hold no marker.
void switch_to_bytes(decoder &d)
{
	const std::uint16_t *from = d.window16 + d.end16 - window_size;
	for (std::size_t i = 0; i < window_size; i++)
		d.window8[i] = static_cast<unsigned char>(from[i]);
	d.end8 = window_size;
	d.symbols = false;
}

} // namespace

decoder *new_decoder()
{
	auto *d = static_cast<decoder *>(std::malloc(sizeof(decoder)));
	if (d == nullptr)
		return nullptr;
	std::memset(d, 0, sizeof *d);
	build_fixed(*d);
	begin(d, nullptr, 0, 0);
	return d;
}

void free_decoder(decoder *d)
{
	std::free(d);
}

void begin(decoder *d, const unsigned char *data, std::size_t size,
	   std::uint64_t bit)
{
	std::uint64_t byte = bit / 8;
	if (data == nullptr)
		size = 0;
	d->data = data;
	d->end = data == nullptr ? data : data + size;
	d->in = data == nullptr ? data : data + (byte < size ? byte : size);
	d->bits = 0;
	d->count = 0;
	if (byte < size) {
		refill(*d);
		drop(*d, static_cast<unsigned>(bit % 8));
	}
	d->stop = no_bit;
	d->where = place::header;
	d->last = false;
	d->started = false;
	d->stored_left = 0;
	d->match_left = 0;
	d->match_dist = 0;
	d->symbols = false;
	d->written = 0;
	d->last_marker = -static_cast<std::int64_t>(window_size) - 1;
	d->history = 0;
	d->end8 = window_size;
}

void set_window(decoder *d, const unsigned char *window, std::size_t n)
{
	if (n > window_size) {
		window += n - window_size;
		n = window_size;
	}
	if (n != 0)
		std::memcpy(d->window8 + window_size - n, window, n);
	d->end8 = window_size;
	d->history = n;
	d->symbols = false;
}

void set_unknown_window(decoder *d)
{
	for (std::size_t i = 0; i < window_size; i++)
		d->window16[i] = static_cast<std::uint16_t>(marker_base + i);
	d->end16 = window_size;
	d->history = window_size;
	d->symbols = true;
	d->written = 0;
	d->last_marker = -1;
}

void stop_at(decoder *d, std::uint64_t bit)
{
	d->stop = bit;
}

bool writing_symbols(const decoder *d)
{
	return d->symbols;
}

progress decode(decoder *d, const output &out)
{
	progress p{ending::full, 0, 0, 0, nullptr};
	step s = go_on;
	if (d->symbols) {
		run<std::uint16_t> r = room_of(out.symbols, out.symbol_room);
		s = decode_into(*d, r);
		p.symbols = static_cast<std::size_t>(r.out - r.begin);
		keep_window(*d, r.begin, p.symbols);
		d->written += static_cast<std::int64_t>(p.symbols);
		if (s.go)
			switch_to_bytes(*d);
	}
	if (!d->symbols && s.go) {
		run<unsigned char> r = room_of(out.bytes, out.byte_room);
		s = decode_into(*d, r);
		p.bytes = static_cast<std::size_t>(r.out - r.begin);
		keep_window(*d, r.begin, p.bytes);
	}
	p.end = s.end;
	p.message = s.message;
	p.bit = bit_position(*d);
	return p;
}

} // namespace flate
