#pragma once

// Between the block finder's portable checks (find.cpp) and their AVX2
// versions (find_avx2.cpp): what each takes from the other. For those two
// files alone; callers have inflate.h.

#include <array>
#include <cstddef>
#include <cstdint>

// The wide checks need AVX2, asked for at run time; FLATE_PORTABLE leaves
// them out, so that the tests can hold the two to the same results.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(FLATE_PORTABLE)
#define FLATE_WIDE 1
#endif

namespace flate::finder {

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
inline constexpr std::array<std::uint8_t, 128> reversal = reversals();

// What a code-length symbol sends, with the bits of its code added: bits
// 0-3 the bits it takes with its extra bits, 4-6 the code's own bits, 7-9
// the extra bits, 10-14 the length, or 16 for the previous one.
inline constexpr std::uint16_t sends_previous = 16;
constexpr std::uint16_t length_symbol(unsigned symbol, unsigned bits)
{
	unsigned extra = symbol == 16   ? 2
			 : symbol == 17 ? 3
			 : symbol == 18 ? 7
					: 0;
	unsigned value = symbol == 16  ? sends_previous
			 : symbol > 16 ? 0
				       : symbol;
	return static_cast<std::uint16_t>((bits + extra) | bits << 4 |
					  extra << 7 | value << 10);
}

// The first canonical code of each length: shorter first, then by symbol.
inline void first_codes(const std::uint8_t (&code_lengths)[19],
			unsigned (&next)[8])
{
	unsigned count[8] = {};
	for (std::uint8_t bits : code_lengths)
		count[bits]++;
	unsigned code = 0;
	count[0] = 0;
	next[0] = 0;
	for (unsigned bits = 1; bits <= 7; bits++) {
		code = (code + count[bits - 1]) << 1;
		next[bits] = code;
	}
}

// Check 3: the code lengths the header at bit sends, read with its
// complete code-length code: no repeat without a length before it or past
// the end, a literal/length code complete and never over-subscribed on the
// way, an end-of-block code, a distance code inflate takes. wide: the
// code-length code's table is built with AVX2.
bool plausible_lengths(const unsigned char *data, std::size_t size,
		       std::uint64_t bit, bool wide);

// The earliest start of a non-final stored block whose length is at byte
// b, at from or after it: zero bits for the header and its padding, within
// the byte before the length or two bits earlier. no_bit if there is none.
std::uint64_t stored_start(const unsigned char *data, std::size_t size,
			   std::uint64_t b, std::uint64_t from);

#ifdef FLATE_WIDE

// Whether the processor has AVX2, which the functions below need.
bool has_avx2();

// The table lens_table makes (find.cpp), made with AVX2.
[[gnu::target("avx2")]] void
lens_table_wide(const std::uint8_t (&code_lengths)[19], std::uint16_t *table);

// Checks 1 to 3 on [from, to) where every load is inside data: the first
// position that passes, or no_bit with *limit the first position left to
// the caller.
[[gnu::target("avx2")]] std::uint64_t
next_dynamic_wide(const unsigned char *data, std::size_t size,
		  std::uint64_t from, std::uint64_t to, std::uint64_t *limit);

// The first stored start at or after from, its length at byte *b or
// later, while every load is inside data and 8 * *b < to + 10; or no_bit
// with *b where it stopped.
[[gnu::target("avx2")]] std::uint64_t
next_stored_wide(const unsigned char *data, std::size_t size,
		 std::uint64_t from, std::uint64_t to, std::uint64_t *b);

#endif

} // namespace flate::finder
