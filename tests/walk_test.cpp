// The walk over a stream's blocks (walk_blocks), on streams that zlib and
// libdeflate make: where it says the final block starts and ends must be
// where zlib's inflate, stopping at each block boundary, sees them, and what
// it takes for a whole stream zlib's inflate must take too.

#include "inflate/inflate.h"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

std::string text(std::size_t n)
{
	std::string s;
	for (unsigned i = 0; s.size() < n; i++)
		s += "record " + std::to_string(i * 7919 % 1000) + " of " +
		     std::string(i % 11, 'x') + "\n";
	s.resize(n);
	return s;
}

std::string noise(std::size_t n, unsigned seed)
{
	std::mt19937 random(seed);
	std::string s(n, '\0');
	for (char &c : s)
		c = static_cast<char>(random() & 0xff);
	return s;
}

// zlib's raw deflate; with flush_every, a flush of that kind after each
// stretch of that many bytes, for more blocks and empty stored ones.
std::string zlib_stream(const std::string &data, int level, int strategy,
			std::size_t flush_every = 0, int flush = Z_NO_FLUSH)
{
	z_stream z = {};
	EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy), Z_OK);
	std::string out(
		deflateBound(&z, data.size()) + 1024 +
			(flush_every != 0 ? data.size() / flush_every * 16 : 0),
		'\0');
	z.next_out = reinterpret_cast<Bytef *>(out.data());
	z.avail_out = static_cast<uInt>(out.size());
	std::size_t at = 0;
	do {
		std::size_t n = flush_every != 0 ? std::min(flush_every,
							    data.size() - at)
						 : data.size() - at;
		z.next_in = reinterpret_cast<Bytef *>(
			const_cast<char *>(data.data() + at));
		z.avail_in = static_cast<uInt>(n);
		at += n;
		int ret = deflate(&z, at == data.size() ? Z_FINISH : flush);
		EXPECT_NE(ret, Z_STREAM_ERROR);
	} while (at < data.size());
	out.resize(z.total_out);
	deflateEnd(&z);
	return out;
}

std::string libdeflate_stream(const std::string &data, int level)
{
	libdeflate_compressor *c = libdeflate_alloc_compressor(level);
	EXPECT_NE(c, nullptr);
	std::string out(libdeflate_deflate_compress_bound(c, data.size()),
			'\0');
	std::size_t n = libdeflate_deflate_compress(c, data.data(), data.size(),
						    out.data(), out.size());
	libdeflate_free_compressor(c);
	EXPECT_GT(n, 0U);
	out.resize(n);
	return out;
}

struct inflated {
	bool whole;
	std::uint64_t length;
	// Every block boundary zlib stops at, in bits; the last is the
	// final block's end, counted in whole bytes.
	std::vector<std::uint64_t> boundaries;
};

// zlib's inflate over the raw stream, with no window, stopping at each
// block boundary (Z_BLOCK). Stops at the first boundary after past.
inflated inflate_blocks(const std::string &stream,
			std::uint64_t past = UINT64_MAX)
{
	inflated r = {false, 0, {0}};
	z_stream z = {};
	EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
	std::string in = stream;
	std::string out(1 << 16, '\0');
	z.next_in = reinterpret_cast<Bytef *>(in.data());
	z.avail_in = static_cast<uInt>(in.size());
	for (;;) {
		z.next_out = reinterpret_cast<Bytef *>(out.data());
		z.avail_out = static_cast<uInt>(out.size());
		int ret = inflate(&z, Z_BLOCK);
		std::uint64_t bit = std::uint64_t{z.total_in} * 8 -
				    static_cast<unsigned>(z.data_type & 7);
		if (ret == Z_STREAM_END) {
			r.whole = true;
			r.boundaries.push_back(bit);
			break;
		}
		// With no progress left to make, inflate says Z_BUF_ERROR.
		if (ret != Z_OK)
			break;
		if ((z.data_type & 128) != 0 && (z.data_type & 64) == 0 &&
		    r.boundaries.back() != bit)
			r.boundaries.push_back(bit);
		if (r.boundaries.back() > past)
			break;
	}
	r.length = z.total_out;
	inflateEnd(&z);
	return r;
}

// The walk against zlib: the final block's start, and its end in bits, seen
// as a boundary once that block is made non-final.
void expect_walk_as_zlib(const std::string &stream, std::size_t length)
{
	flate::walk_result w = flate::walk_blocks(
		reinterpret_cast<const unsigned char *>(stream.data()),
		stream.size());
	inflated z = inflate_blocks(stream);
	ASSERT_TRUE(z.whole);
	ASSERT_TRUE(w.complete);
	EXPECT_EQ(w.length, length);
	std::uint64_t start = z.boundaries.size() > 1
				      ? z.boundaries[z.boundaries.size() - 2]
				      : 0;
	EXPECT_EQ(w.final_block, start);
	std::string changed = stream;
	changed[start / 8] = static_cast<char>(
		static_cast<unsigned char>(changed[start / 8]) &
		~(1U << (start % 8)));
	inflated after = inflate_blocks(changed, start);
	EXPECT_EQ(w.end, after.boundaries.back());
	EXPECT_EQ((w.end + 7) / 8, stream.size());
}

TEST(Walk, ZlibStreamsAtEveryLevelAndStrategy)
{
	for (std::size_t n : {0UL, 1UL, 300UL, 70000UL, 1200000UL}) {
		for (const std::string &data : {text(n), noise(n, 3)}) {
			for (int level : {0, 1, 6, 9}) {
				for (int strategy :
				     {Z_DEFAULT_STRATEGY, Z_FILTERED,
				      Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED}) {
					SCOPED_TRACE(testing::Message()
						     << n << " bytes, level "
						     << level << " strategy "
						     << strategy);
					expect_walk_as_zlib(
						zlib_stream(data, level,
							    strategy),
						data.size());
				}
			}
		}
	}
}

TEST(Walk, ZlibFlushesMakeManyBlocksAndEmptyStoredOnes)
{
	std::string data = text(300000) + noise(100000, 4) + text(5000);
	for (int flush :
	     {Z_SYNC_FLUSH, Z_FULL_FLUSH, Z_PARTIAL_FLUSH, Z_BLOCK}) {
		for (std::size_t every : {1UL, 999UL, 65536UL}) {
			SCOPED_TRACE(testing::Message() << "flush " << flush
							<< " every " << every);
			std::string part =
				every == 1 ? data.substr(0, 3000) : data;
			expect_walk_as_zlib(zlib_stream(part, 6,
							Z_DEFAULT_STRATEGY,
							every, flush),
					    part.size());
		}
	}
}

TEST(Walk, LibdeflateStreamsAtEveryLevel)
{
	for (std::size_t n : {0UL, 1UL, 5000UL, 2UL << 20}) {
		for (const std::string &data :
		     {text(n), noise(n, 5), std::string(n, '\0')}) {
			for (int level = 0; level <= 12; level++) {
				SCOPED_TRACE(testing::Message()
					     << n << " bytes, level " << level);
				expect_walk_as_zlib(
					libdeflate_stream(data, level),
					data.size());
			}
		}
	}
}

TEST(Walk, ACutStreamIsNotWhole)
{
	for (const std::string &stream :
	     {libdeflate_stream(text(20000), 6),
	      zlib_stream(text(20000) + noise(3000, 6), 1, Z_DEFAULT_STRATEGY,
			  4000, Z_SYNC_FLUSH),
	      zlib_stream(text(3000), 6, Z_FIXED)}) {
		for (std::size_t n = 0; n < stream.size(); n++) {
			flate::walk_result w = flate::walk_blocks(
				reinterpret_cast<const unsigned char *>(
					stream.data()),
				n);
			EXPECT_FALSE(w.complete) << n << " bytes";
		}
	}
}

// Every stream that zlib's inflate takes whole after one bit changed, the
// walk takes too, for the same length and end.
TEST(Walk, AChangedBitIsTakenWhereZlibTakesIt)
{
	std::string stream = libdeflate_stream(text(3000) + noise(200, 7), 6);
	int taken = 0;
	for (std::size_t bit = 0; bit < stream.size() * 8; bit++) {
		std::string changed = stream;
		changed[bit / 8] = static_cast<char>(
			static_cast<unsigned char>(changed[bit / 8]) ^
			(1U << (bit % 8)));
		inflated z = inflate_blocks(changed);
		flate::walk_result w = flate::walk_blocks(
			reinterpret_cast<const unsigned char *>(changed.data()),
			changed.size());
		if (z.whole && z.boundaries.back() <= changed.size() * 8) {
			taken++;
			EXPECT_TRUE(w.complete) << "bit " << bit;
			EXPECT_EQ(w.length, z.length) << "bit " << bit;
			EXPECT_EQ((w.end + 7) / 8,
				  (z.boundaries.back() + 7) / 8)
				<< "bit " << bit;
		}
	}
	// Literals changed into others leave the stream whole.
	EXPECT_GT(taken, 0);
}

} // namespace
