// Feeds arbitrary bytes to our deflate decoder as a raw deflate stream, and
// holds it to zlib's inflate in every way it can be driven (judge_raw): the
// same bytes, verdict and words at once, in small rooms, block by block,
// and with an unknown window, from the start and from each block boundary.
// The block finder then searches the same bytes; what it reports must lie in
// the range it was given.

#include "target.h"

#include "inflate_judge.h"

#include "inflate/inflate.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes,
				      std::size_t size)
{
	std::string data(reinterpret_cast<const char *>(bytes), size);
	std::string problem = judge_raw(data);
	if (!problem.empty()) {
		(void)std::fprintf(stderr, "inflate differs from zlib: %s\n",
				   problem.c_str());
		std::abort();
	}
	static flate::decoder *d = flate::new_decoder();
	if (d == nullptr)
		std::abort();
	std::uint64_t to = 8 * static_cast<std::uint64_t>(size);
	for (std::uint64_t from = 0; from < to;) {
		std::uint64_t found =
			flate::find_block(d, bytes, size, from, to, nullptr);
		if (found == flate::no_bit)
			break;
		if (found < from || found >= to) {
			(void)std::fprintf(stderr,
					   "a block found outside its range\n");
			std::abort();
		}
		from = found + 1;
	}
	return 0;
}
