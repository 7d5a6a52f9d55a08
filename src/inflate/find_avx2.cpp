// The block finder's checks with AVX2, which find.cpp describes and calls
// where the processor has it: the only code of the decoder built for AVX2,
// and none of the portable build's.

#include "inflate/find.h"

#ifdef FLATE_WIDE

#include "inflate/inflate.h"

#include <immintrin.h>
#include <utility>

namespace flate {

// lens_table in registers: each code is or-ed into the entries that end in
// its bits, 16 at a time, with no branch on the lengths, which are random
// here.
[[gnu::target("avx2")]] void
finder::lens_table_wide(const std::uint8_t (&code_lengths)[19],
			std::uint16_t *table)
{
	unsigned next[8];
	first_codes(code_lengths, next);
	__m256i entries[8];
	__m256i index[8];
	for (int v = 0; v < 8; v++) {
		entries[v] = _mm256_setzero_si256();
		index[v] = _mm256_add_epi16(
			_mm256_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11,
					  12, 13, 14, 15),
			_mm256_set1_epi16(static_cast<short>(16 * v)));
	}
	for (unsigned s = 0; s < 19; s++) {
		unsigned bits = code_lengths[s];
		unsigned r = reversal[(next[bits]++ << (7 - bits)) & 127];
		// A symbol without a code matches no entry.
		__m256i low = _mm256_set1_epi16(
			static_cast<short>(bits == 0 ? 0 : (1U << bits) - 1));
		__m256i code = _mm256_set1_epi16(
			static_cast<short>(bits == 0 ? 0xffff : r));
		__m256i e = _mm256_set1_epi16(
			static_cast<short>(length_symbol(s, bits)));
		for (int v = 0; v < 8; v++)
			entries[v] = _mm256_or_si256(
				entries[v],
				_mm256_and_si256(
					e,
					_mm256_cmpeq_epi16(
						_mm256_and_si256(index[v], low),
						code)));
	}
	for (std::size_t v = 0; v < 8; v++)
		_mm256_storeu_si256(reinterpret_cast<__m256i *>(table + 16 * v),
				    entries[v]);
}

namespace {

// Checks 1 and 2 on 32 positions at once, where the processor has AVX2.
// The bits are laid out in planes: byte m of plane s stands for the bits
// from 8m + s on, so that a field at a fixed distance from 32 positions
// 8 bits apart is one load from one plane. Positions of the same residue
// modulo 8 share a vector; the survivors of a group of 32 bytes are put
// back in order, rare as they are.
constexpr std::size_t plane_span = 512;
// The fields of a header reach 10 bytes past its position; a whole group
// of 32 more keeps every load inside the planes.
constexpr std::size_t plane_reach = 32;
constexpr std::size_t plane_size = plane_span + plane_reach;

struct planes {
	// The Kraft weight, in units of 2^-7, of the 3-bit code length there.
	alignas(32) std::uint8_t weight[8][plane_size];
	// The 4 bits there.
	alignas(32) std::uint8_t nibble[8][plane_size];
};

[[gnu::target("avx2")]] void fill_planes(const unsigned char *p, planes &pl)
{
	const __m256i weights = _mm256_setr_epi8(
		0, 64, 32, 16, 8, 4, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 64, 32,
		16, 8, 4, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0);
	const __m256i seven = _mm256_set1_epi8(7);
	const __m256i fifteen = _mm256_set1_epi8(15);
	for (std::size_t m = 0; m < plane_size; m += 32) {
		__m256i a = _mm256_loadu_si256(
			reinterpret_cast<const __m256i *>(p + m));
		__m256i b = _mm256_loadu_si256(
			reinterpret_cast<const __m256i *>(p + m + 1));
		for (int s = 0; s < 8; s++) {
			// 16-bit shifts: what crosses into a neighbouring byte
			// is the very bits that byte needs from the other
			// load.
			__m256i w = _mm256_or_si256(
				_mm256_srl_epi16(a, _mm_cvtsi32_si128(s)),
				_mm256_sll_epi16(b, _mm_cvtsi32_si128(8 - s)));
			_mm256_store_si256(
				reinterpret_cast<__m256i *>(pl.weight[s] + m),
				_mm256_shuffle_epi8(
					weights, _mm256_and_si256(w, seven)));
			_mm256_store_si256(
				reinterpret_cast<__m256i *>(pl.nibble[s] + m),
				_mm256_and_si256(w, fifteen));
		}
	}
}

// The bits at distance d from the positions 8 (k + i) + r, i < 32.
template <unsigned r, unsigned d>
[[gnu::target("avx2")]] __m256i
plane_at(const std::uint8_t (&plane)[8][plane_size], std::size_t k)
{
	return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(
		plane[(r + d) % 8] + k + (r + d) / 8));
}

template <unsigned r, unsigned j>
[[gnu::target("avx2")]] __m256i add_weight(const planes &pl, std::size_t k,
					   __m256i sum, __m256i hclen)
{
	__m256i w = plane_at<r, 17 + 3 * j>(pl.weight, k);
	if constexpr (j >= 4)
		w = _mm256_and_si256(
			w, _mm256_cmpgt_epi8(hclen, _mm256_set1_epi8(j - 4)));
	// Saturating: a sum past 128 stays past it.
	return _mm256_adds_epu8(sum, w);
}

template <unsigned r, unsigned... j>
[[gnu::target("avx2")]] __m256i
kraft_sum(const planes &pl, std::size_t k, __m256i hclen,
	  std::integer_sequence<unsigned, j...> /*fields*/)
{
	__m256i sum = _mm256_setzero_si256();
	((sum = add_weight<r, j>(pl, k, sum, hclen)), ...);
	return sum;
}

// Bit i: position 8 (k + i) + r passes checks 1 and 2.
template <unsigned r>
[[gnu::target("avx2")]] std::uint32_t residue_passes(const planes &pl,
						     std::size_t k)
{
	__m256i header = _mm256_cmpeq_epi8(plane_at<r, 0>(pl.weight, k),
					   _mm256_set1_epi8(8));
	__m256i too_many =
		_mm256_or_si256(_mm256_cmpeq_epi8(plane_at<r, 4>(pl.nibble, k),
						  _mm256_set1_epi8(15)),
				_mm256_cmpeq_epi8(plane_at<r, 9>(pl.nibble, k),
						  _mm256_set1_epi8(15)));
	__m256i hclen = plane_at<r, 13>(pl.nibble, k);
	__m256i sum = kraft_sum<r>(pl, k, hclen,
				   std::make_integer_sequence<unsigned, 19>{});
	__m256i pass = _mm256_andnot_si256(
		too_many,
		_mm256_and_si256(
			header, _mm256_cmpeq_epi8(
					sum, _mm256_set1_epi8(
						     static_cast<char>(128)))));
	return static_cast<std::uint32_t>(_mm256_movemask_epi8(pass));
}

template <unsigned... r>
[[gnu::target("avx2")]] bool
group_passes(const planes &pl, std::size_t k, std::uint32_t (&mask)[8],
	     std::integer_sequence<unsigned, r...> /*residues*/)
{
	std::uint32_t any = 0;
	((any |= mask[r] = residue_passes<r>(pl, k)), ...);
	return any != 0;
}

// The earliest survivor left in a group, by its bit from the group's
// start, taken out; 256 when none is left.
unsigned next_survivor(std::uint32_t (&mask)[8])
{
	unsigned first = 256;
	unsigned of = 0;
	for (unsigned r = 0; r < 8; r++) {
		if (mask[r] == 0)
			continue;
		unsigned at =
			8 * static_cast<unsigned>(__builtin_ctz(mask[r])) + r;
		if (at < first) {
			first = at;
			of = r;
		}
	}
	if (first < 256)
		mask[of] &= mask[of] - 1;
	return first;
}

} // namespace

// Checks 1 to 3 as next_dynamic makes them, a plane span at a time.
[[gnu::target("avx2")]] std::uint64_t
finder::next_dynamic_wide(const unsigned char *data, std::size_t size,
			  std::uint64_t from, std::uint64_t to,
			  std::uint64_t *limit)
{
	planes pl;
	std::uint64_t c = from / 8;
	for (; c + plane_size + 33 <= size && 8 * c < to; c += plane_span) {
		fill_planes(data + c, pl);
		for (std::size_t k = 0; k < plane_span; k += 32) {
			std::uint32_t mask[8];
			if (!group_passes(
				    pl, k, mask,
				    std::make_integer_sequence<unsigned, 8>{}))
				continue;
			for (unsigned at = next_survivor(mask); at < 256;
			     at = next_survivor(mask)) {
				std::uint64_t bit = 8 * (c + k) + at;
				if (bit >= from && bit < to &&
				    plausible_lengths(data, size, bit, true))
					return bit;
			}
		}
	}
	*limit = 8 * c;
	return no_bit;
}

// A look at what libgcc found at start-up: no static of our own, whose
// guard would need the C++ runtime.
bool finder::has_avx2()
{
	return static_cast<bool>(__builtin_cpu_supports("avx2"));
}

namespace {

[[gnu::target("avx2")]] __m256i load32(const unsigned char *p)
{
	return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

} // namespace

// next_stored on 32 bytes at once.
[[gnu::target("avx2")]] std::uint64_t
finder::next_stored_wide(const unsigned char *data, std::size_t size,
			 std::uint64_t from, std::uint64_t to, std::uint64_t *b)
{
	const __m256i ff = _mm256_set1_epi8(-1);
	for (; *b + 35 <= size && 8 * *b < to + 10; *b += 32) {
		// Bit i: bytes i and i + 1 are the complements of the two
		// after them.
		__m256i low = _mm256_cmpeq_epi8(
			_mm256_xor_si256(load32(data + *b),
					 load32(data + *b + 2)),
			ff);
		__m256i high = _mm256_cmpeq_epi8(
			_mm256_xor_si256(load32(data + *b + 1),
					 load32(data + *b + 3)),
			ff);
		for (auto m = static_cast<std::uint32_t>(
			     _mm256_movemask_epi8(_mm256_and_si256(low, high)));
		     m != 0; m &= m - 1) {
			std::uint64_t s = stored_start(
				data, size,
				*b + static_cast<unsigned>(__builtin_ctz(m)),
				from);
			if (s != no_bit)
				return s;
		}
	}
	return no_bit;
}

} // namespace flate

#endif
