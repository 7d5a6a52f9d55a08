// Decompression on threads against the single stream, on the real program:
// from a regular file on standard input, GZC_THREADS=3 must give exactly the
// output, message and status of GZC_THREADS unset, whatever the damage.
//
// The threads take only inputs of several chunks, so the fuzzed bytes
// describe one instead of being it: the first byte picks the level and
// strategy, the second the size of the alphabet the data is drawn from
// (and so how well it compresses), the third how many members it is cut
// into; then three pairs of a position (in 1/65536 of the compressed
// length) and a mask to flip there, a cut, and what follows the last
// member. The rest seeds the data.

#include "target.h"

#include "run_tool.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <zlib.h>

namespace {

constexpr std::size_t data_size = std::size_t{3} << 20;

std::string deflate_member(const std::string &data, int level, int strategy)
{
	z_stream z = {};
	if (deflateInit2(&z, level, Z_DEFLATED, 31, 9, strategy) != Z_OK)
		std::abort();
	std::string out(deflateBound(&z, data.size()), '\0');
	z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
	z.avail_in = static_cast<uInt>(data.size());
	z.next_out = reinterpret_cast<Bytef *>(out.data());
	z.avail_out = static_cast<uInt>(out.size());
	if (deflate(&z, Z_FINISH) != Z_STREAM_END)
		std::abort();
	out.resize(z.total_out);
	deflateEnd(&z);
	return out;
}

// Words of letters from an alphabet of the given size, seeded by seed.
std::string make_data(const std::string &seed, unsigned alphabet)
{
	std::uint64_t state = 0x9e3779b97f4a7c15ULL;
	for (char c : seed)
		state = (state ^ static_cast<unsigned char>(c)) *
			0x100000001b3ULL;
	std::string data;
	data.reserve(data_size);
	while (data.size() < data_size) {
		state ^= state << 13;
		state ^= state >> 7;
		state ^= state << 17;
		if (!seed.empty() && state % 5 == 0) {
			data += seed.substr(0, state % 97);
			continue;
		}
		data += static_cast<char>('!' + state % alphabet);
	}
	data.resize(data_size);
	return data;
}

unsigned position(const std::uint8_t *at)
{
	return static_cast<unsigned>(at[0]) << 8 | at[1];
}

outcome decode(const std::string &input, const char *threads)
{
	if (threads == nullptr)
		unsetenv("GZC_THREADS");
	else
		setenv("GZC_THREADS", threads, 1);
	return run_tool({"gzc", "-d"}, input, nullptr);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes,
				      std::size_t size)
{
	constexpr std::size_t head = 14;
	if (size < head)
		return 0;
	static const int strategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED,
					 Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
	int level = bytes[0] % 10;
	int strategy = strategies[bytes[0] / 10 % 5];
	unsigned alphabet = 2 + bytes[1] % 94;
	unsigned members = 1 + bytes[2] % 4;
	std::string data = make_data(
		std::string(reinterpret_cast<const char *>(bytes) + head,
			    size - head),
		alphabet);

	std::string input;
	std::size_t piece = data.size() / members;
	for (unsigned i = 0; i < members; i++)
		input += deflate_member(data.substr(i * piece, piece), level,
					strategy);
	// Never empty: each member has its header and trailer.
	for (std::size_t i = 0; i < 3 && !input.empty(); i++) {
		std::uint8_t mask = bytes[5 + 3 * i];
		std::size_t at =
			input.size() * position(bytes + 3 + 3 * i) >> 16;
		input[at] = static_cast<char>(input[at] ^ mask);
	}
	// A cut only where asked: most inputs end whole.
	unsigned cut = position(bytes + 12);
	if (cut < 0x4000)
		input.resize(input.size() - 1 - (input.size() / 4 * cut >> 14));
	switch (bytes[13] % 4) {
	case 1:
		input += std::string(100, '\0');
		break;
	case 2:
		input += "\x1f\x8b\x08";
		break;
	case 3:
		input += "garbage";
		break;
	default:
		break;
	}

	outcome single = decode(input, nullptr);
	outcome threads = decode(input, "3");
	if (single.status != threads.status || single.out != threads.out ||
	    single.err != threads.err)
		broken("threads and the single stream differ", {"gzc", "-d"},
		       threads);
	return 0;
}
