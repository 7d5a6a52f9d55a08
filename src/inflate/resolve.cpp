// Resolving markers once the window is known. Markers are in about a third
// of all groups of sixteen symbols of text, too many to look up only them:
// every symbol is looked up in the table, and a group without a marker
// becomes its low bytes at once with SSE2.

#include "inflate/inflate.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace flate {
namespace {

// Symbols [from, to) looked up; with check, nonzero when one of them names
// a byte the window lacks. Where the whole window is known, nothing can,
// and the loop goes faster without asking.
template <bool check>
unsigned look_up(const unsigned char *stands_for, std::size_t missing,
		 const std::uint16_t *in, std::size_t from, std::size_t to,
		 unsigned char *bytes)
{
	unsigned unknown = 0;
	for (std::size_t i = from; i < to; i++) {
		unsigned v = in[i];
		bytes[i] = stands_for[v];
		if constexpr (check)
			unknown |= static_cast<unsigned>(
				static_cast<std::uint16_t>(v - marker_base) <
				missing);
	}
	return unknown;
}

template <bool check>
bool resolve_with(const resolver &r, const std::uint16_t *in, std::size_t n,
		  unsigned char *bytes)
{
	// Held here: as bytes may alias r, each byte written would have them
	// loaded again.
	const unsigned char *stands_for = r.stands_for;
	std::size_t missing = r.missing;
	unsigned unknown = 0;
	std::size_t i = 0;
#if defined(__SSE2__)
	for (; i + 16 <= n; i += 16) {
		__m128i a = _mm_loadu_si128(
			reinterpret_cast<const __m128i *>(in + i));
		__m128i b = _mm_loadu_si128(
			reinterpret_cast<const __m128i *>(in + i + 8));
		// A marker has its top bit set, a literal is below 256: packed
		// with signed saturation, only a marker gives a negative byte.
		if (_mm_movemask_epi8(_mm_packs_epi16(a, b)) == 0) {
			_mm_storeu_si128(reinterpret_cast<__m128i *>(bytes + i),
					 _mm_packus_epi16(a, b));
			continue;
		}
		unknown |= look_up<check>(stands_for, missing, in, i, i + 16,
					  bytes);
	}
#endif
	unknown |= look_up<check>(stands_for, missing, in, i, n, bytes);
	return unknown == 0;
}

} // namespace

void set_window(resolver *r, const unsigned char *window, std::size_t n)
{
	if (n > window_size) {
		window += n - window_size;
		n = window_size;
	}
	for (unsigned i = 0; i < 256; i++)
		r->stands_for[i] = static_cast<unsigned char>(i);
	r->missing = window_size - n;
	std::memset(r->stands_for + marker_base, 0, r->missing);
	if (n != 0)
		std::memcpy(r->stands_for + marker_base + r->missing, window,
			    n);
}

bool resolve(const resolver *r, const std::uint16_t *symbols, std::size_t n,
	     unsigned char *bytes)
{
	if (r->missing == 0)
		return resolve_with<false>(*r, symbols, n, bytes);
	return resolve_with<true>(*r, symbols, n, bytes);
}

} // namespace flate
