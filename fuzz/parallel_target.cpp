// Compresses arbitrary input with the parallel engine, in process, and holds
// it to its promise: zlib's inflate gives back exactly the input from one
// complete member; two pools with different numbers of workers write the same
// bytes, and those are the scheme's, made here on their own: at the default
// strategy libdeflate's pieces (2 MiB at levels 8 and 9, 1 MiB below, at
// libdeflate's level one up from 5 to 7), each made
// non-final where zlib's inflate sees its final block start and followed by
// an empty stored block; at the other strategies one block after another
// with zlib's raw deflate, and an input of one block is the single stream's
// member, byte for byte.
//
// The first byte picks the level and strategy. The second, from 128 up, asks
// for an input of that many steps beyond the rest (4 KiB for zlib's blocks,
// 64 KiB for pieces), made of the rest repeated with every repetition changed
// a little, so that small cases reach across blocks; below 128 the rest is
// the input as it is.

#include "target.h"

#include "run_tool.h"

#include "pools/pools.h"
#include "stream/stream.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <libdeflate.h>
#include <unistd.h>
#include <zlib.h>

namespace {

constexpr std::size_t block = std::size_t{128} * 1024;

std::size_t piece_size(int level)
{
	return level >= 8 ? std::size_t{2} << 20 : std::size_t{1} << 20;
}

int deflate_level(int level)
{
	return level >= 5 && level <= 7 ? level + 1 : level;
}
constexpr std::size_t step = std::size_t{4} * 1024;
constexpr std::size_t piece_step = std::size_t{64} * 1024;
constexpr std::size_t window = std::size_t{32} * 1024;

// The engine ends the process on any failure; none may happen here.
bool compressing;

void exit_while_compressing()
{
	if (compressing) {
		(void)std::fprintf(stderr, "the engine ended the process\n");
		std::abort();
	}
}

std::string contents(int fd)
{
	std::string data = whole_file(fd);
	close(fd);
	return data;
}

std::string with_engine(const std::string &data, compress_pool &pool)
{
	int in = memory_file("in", data);
	int out = memory_file("out", "");
	std::FILE *input = fdopen(in, "rb");
	if (input == nullptr)
		std::abort();
	compressing = true;
	copy_compress_parallel(input, dup(out), "<fuzz>", pool);
	compressing = false;
	return contents(out);
}

std::string with_single_stream(const std::string &data, const char *mode)
{
	int in = memory_file("in", data);
	int out = memory_file("out", "");
	std::FILE *input = fdopen(in, "rb");
	gzFile output = gzdopen(dup(out), mode);
	if (input == nullptr || output == nullptr)
		std::abort();
	compressing = true;
	copy_compress(input, output, nullptr);
	compressing = false;
	return contents(out);
}

void put_little_endian(std::string &out, unsigned long value)
{
	for (int i = 0; i < 4; i++)
		out += static_cast<char>(value >> (8 * i) & 0xff);
}

// The bits at which zlib's inflate, stopping at each block boundary, sees a
// block end, up to the first past the bit after (all of them when none):
// where the final block ends it counts whole bytes.
std::vector<std::uint64_t> boundaries(const std::string &stream,
				      std::uint64_t after)
{
	z_stream z = {};
	if (inflateInit2(&z, -15) != Z_OK)
		std::abort();
	std::string in = stream;
	std::string out(1 << 16, '\0');
	z.next_in = reinterpret_cast<Bytef *>(in.data());
	z.avail_in = static_cast<uInt>(in.size());
	std::vector<std::uint64_t> found;
	for (;;) {
		z.next_out = reinterpret_cast<Bytef *>(out.data());
		z.avail_out = static_cast<uInt>(out.size());
		int ret = inflate(&z, Z_BLOCK);
		std::uint64_t bit = std::uint64_t{z.total_in} * 8 -
				    static_cast<unsigned>(z.data_type & 7);
		if (ret == Z_STREAM_END) {
			found.push_back(bit);
			break;
		}
		// With no progress left to make, inflate says Z_BUF_ERROR.
		if (ret != Z_OK)
			std::abort();
		if ((z.data_type & 128) != 0 && (z.data_type & 64) == 0 &&
		    (found.empty() || found.back() != bit))
			found.push_back(bit);
		if (!found.empty() && found.back() > after)
			break;
	}
	inflateEnd(&z);
	return found;
}

// One piece as libdeflate's whole-buffer compressor writes it, and unless it
// is the last, made non-final and followed by an empty stored block.
std::string expected_piece(const std::string &data, int level, bool last)
{
	libdeflate_compressor *c =
		libdeflate_alloc_compressor(deflate_level(level));
	if (c == nullptr)
		std::abort();
	std::string out(libdeflate_deflate_compress_bound(c, data.size()),
			'\0');
	std::size_t n = libdeflate_deflate_compress(c, data.data(), data.size(),
						    out.data(), out.size());
	libdeflate_free_compressor(c);
	if (n == 0)
		std::abort();
	out.resize(n);
	if (last)
		return out;
	std::vector<std::uint64_t> all = boundaries(out, UINT64_MAX);
	std::uint64_t start = all.size() > 1 ? all[all.size() - 2] : 0;
	auto clear = [](std::string &s, std::uint64_t bit) {
		s[bit / 8] = static_cast<char>(
			static_cast<unsigned char>(s[bit / 8]) &
			~(1U << (bit % 8)));
	};
	clear(out, start);
	// Non-final, the block ends where zlib counts bits.
	std::uint64_t end = boundaries(out, start).back();
	if (end <= start)
		std::abort();
	out.resize((end + 7) / 8);
	if (end % 8 != 0)
		out.back() = static_cast<char>(
			static_cast<unsigned char>(out.back()) &
			((1U << (end % 8)) - 1));
	out.resize((end + 3 + 7) / 8, '\0');
	out += std::string("\0\0\xff\xff", 4);
	return out;
}

// zlib's block that starts at start: a raw deflate with the 32 KiB before it
// as dictionary, ended with a sync flush, the last with a finish.
std::string expected_block(const std::string &data, std::size_t start,
			   int level, int strategy)
{
	std::size_t length = std::min(block, data.size() - start);
	bool last = start + length == data.size();
	z_stream z = {};
	if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy) != Z_OK)
		std::abort();
	const auto *in = reinterpret_cast<const Bytef *>(data.data());
	if (start > 0)
		(void)deflateSetDictionary(&z, in + start - window, window);
	std::string out(deflateBound(&z, length) + 64, '\0');
	z.next_in = const_cast<Bytef *>(in + start);
	z.avail_in = static_cast<uInt>(length);
	z.next_out = reinterpret_cast<Bytef *>(out.data());
	z.avail_out = static_cast<uInt>(out.size());
	int ret = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
	if (ret != (last ? Z_STREAM_END : Z_OK) || z.avail_out == 0)
		std::abort();
	out.resize(z.total_out);
	deflateEnd(&z);
	return out;
}

// The scheme in one thread, libdeflate's pieces or zlib's blocks; the header
// is the single stream's for an empty input.
std::string expected_member(const std::string &data, const char *mode)
{
	int level = mode[2] - '0';
	int strategy = mode[3] == 'f'   ? Z_FILTERED
		       : mode[3] == 'h' ? Z_HUFFMAN_ONLY
		       : mode[3] == 'R' ? Z_RLE
					: Z_DEFAULT_STRATEGY;
	std::string member = with_single_stream("", mode).substr(0, 10);
	bool pieces = strategy == Z_DEFAULT_STRATEGY;
	std::size_t each = pieces ? piece_size(level) : block;
	std::size_t start = 0;
	do {
		std::size_t length = std::min(each, data.size() - start);
		member += pieces ? expected_piece(data.substr(start, length),
						  level,
						  start + length == data.size())
				 : expected_block(data, start, level, strategy);
		start += length;
	} while (start < data.size());
	const auto *in = reinterpret_cast<const Bytef *>(data.data());
	put_little_endian(member,
			  crc32(0L, in, static_cast<uInt>(data.size())));
	put_little_endian(member, data.size() & 0xffffffffUL);
	return member;
}

std::string make_input(const std::uint8_t *bytes, std::size_t size,
		       std::size_t each)
{
	std::string rest(reinterpret_cast<const char *>(bytes) + 2, size - 2);
	if (bytes[1] < 128 || rest.empty())
		return rest;
	std::size_t length = (bytes[1] - 128U) * each + rest.size();
	std::string data;
	data.reserve(length);
	for (unsigned round = 0; data.size() < length; round++) {
		std::string piece = rest;
		char &changed = piece[round % piece.size()];
		changed = static_cast<char>(
			static_cast<unsigned char>(changed) ^ (round & 0xffU));
		data += piece;
	}
	data.resize(length);
	return data;
}

void fail(const char *what, const std::string &data, const char *mode)
{
	(void)std::fprintf(stderr, "%s: %zu bytes, mode %s\n", what,
			   data.size(), mode);
	std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes,
				      std::size_t size)
{
	static const char strategies[] = {'\0', 'f', 'h', 'R'};
	// Made again only when the mode changes: a pool belongs to one.
	static char mode[5];
	static compress_pool *two = nullptr;
	static compress_pool *five = nullptr;
	if (size < 2)
		return 0;
	if (two == nullptr)
		(void)std::atexit(exit_while_compressing);
	char wanted[5] = {'w', 'b', static_cast<char>('1' + bytes[0] % 9),
			  strategies[bytes[0] / 9 % 4], '\0'};
	if (two == nullptr || std::strcmp(wanted, mode) != 0) {
		delete two;
		delete five;
		std::memcpy(mode, wanted, sizeof mode);
		two = new compress_pool(2, mode);
		five = new compress_pool(5, mode);
	}

	bool pieces = wanted[3] == '\0';
	std::string data = make_input(bytes, size, pieces ? piece_step : step);
	std::string member = with_engine(data, *two);
	// Bytes after the member would not be the scheme's, checked below.
	std::string decoded;
	if (!reference_decode(member, decoded) || decoded != data)
		fail("the member does not give back the input", data, mode);
	if (with_engine(data, *five) != member)
		fail("two and five workers wrote other bytes", data, mode);
	if (expected_member(data, mode) != member)
		fail("not the scheme's bytes", data, mode);
	if (!pieces && data.size() <= block &&
	    with_single_stream(data, mode) != member)
		fail("one block is not the single stream's member", data, mode);
	return 0;
}
