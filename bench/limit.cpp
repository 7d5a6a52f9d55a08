// The ceiling for any tool built on this zlib: deflates a file that is already
// in memory into one gzip member with a single call, then inflates it again,
// and reports the time of each. No file I/O and no stream layer is timed;
// the output buffers are touched before the clock starts so that page faults
// are not counted either.
//
//	limit FILE LEVEL[STRATEGY] [OUT]
//	limit -d FILE.gz	inflates only, see inflate_only
//	limit -V		prints the version of zlib in use
//
// LEVEL is 1 to 9, STRATEGY one of gzc's letters (f, h, R) or nothing. OUT,
// when given, receives the compressed member, for comparison with what gzc
// writes. Prints one line of key=value pairs; the round trip is checked.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <sys/stat.h>
#include <zlib.h>

namespace {

const char *program = "limit";

[[noreturn]] void die(const char *what, const char *detail)
{
	(void)std::fprintf(stderr, "%s: %s: %s\n", program, what, detail);
	std::exit(1);
}

double now()
{
	timespec t = {};
	clock_gettime(CLOCK_MONOTONIC, &t);
	return static_cast<double>(t.tv_sec) +
	       static_cast<double>(t.tv_nsec) * 1e-9;
}

unsigned char *allocate(std::size_t size)
{
	// One byte more, so that an empty input still gets a buffer.
	auto *p = static_cast<unsigned char *>(std::malloc(size + 1));
	if (p == nullptr)
		die("malloc", std::strerror(errno));
	std::memset(p, 0, size + 1);
	return p;
}

std::size_t load(const char *name, unsigned char **data)
{
	std::FILE *f = std::fopen(name, "rb");
	struct stat st = {};
	if (f == nullptr || fstat(fileno(f), &st) != 0)
		die(name, std::strerror(errno));
	auto size = static_cast<std::size_t>(st.st_size);
	*data = allocate(size);
	if (std::fread(*data, 1, size, f) != size || std::ferror(f) != 0)
		die(name, "short read");
	(void)std::fclose(f);
	return size;
}

int strategy_of(const char *mode)
{
	if (mode[0] < '1' || mode[0] > '9')
		die("level", mode);
	if (mode[1] == '\0')
		return Z_DEFAULT_STRATEGY;
	if (mode[2] == '\0') {
		if (mode[1] == 'f')
			return Z_FILTERED;
		if (mode[1] == 'h')
			return Z_HUFFMAN_ONLY;
		if (mode[1] == 'R')
			return Z_RLE;
	}
	die("strategy", mode);
}

std::size_t bound_of(std::size_t size, int level, int strategy)
{
	z_stream s = {};
	if (deflateInit2(&s, level, Z_DEFLATED, 15 + 16, 8, strategy) != Z_OK)
		die("deflateInit2", "failed");
	std::size_t bound = deflateBound(&s, static_cast<uLong>(size));
	deflateEnd(&s);
	return bound;
}

// Window bits 15 + 16 and memory level 8: what the library's gzip stream
// interface asks deflate for, so the member is the same, byte for byte.
std::size_t deflate_all(const unsigned char *in, std::size_t in_size,
			unsigned char *out, std::size_t out_size, int level,
			int strategy)
{
	z_stream s = {};
	if (deflateInit2(&s, level, Z_DEFLATED, 15 + 16, 8, strategy) != Z_OK)
		die("deflateInit2", "failed");
	s.next_in = const_cast<unsigned char *>(in);
	s.avail_in = static_cast<uInt>(in_size);
	s.next_out = out;
	s.avail_out = static_cast<uInt>(out_size);
	if (deflate(&s, Z_FINISH) != Z_STREAM_END)
		die("deflate", s.msg != nullptr ? s.msg : "did not finish");
	std::size_t size = s.total_out;
	deflateEnd(&s);
	return size;
}

// Streams into one reused buffer that stays in the cache, the way a tool
// passes data on. 1 MiB per call is the fastest here: faster than one call
// into a buffer the size of the data, and faster than 16 KiB per call, the
// block gzc reads. The gzip trailer's check value and length are verified by
// inflate itself.
constexpr std::size_t inflate_chunk = 1 << 20;
constexpr std::size_t tool_block = 16384;

std::size_t inflate_all(const unsigned char *in, std::size_t in_size,
			unsigned char *out, std::size_t chunk)
{
	z_stream s = {};
	if (inflateInit2(&s, 15 + 16) != Z_OK)
		die("inflateInit2", "failed");
	s.next_in = const_cast<unsigned char *>(in);
	s.avail_in = static_cast<uInt>(in_size);
	int ret = Z_OK;
	while (ret == Z_OK) {
		s.next_out = out;
		s.avail_out = static_cast<uInt>(chunk);
		ret = inflate(&s, Z_NO_FLUSH);
	}
	if (ret != Z_STREAM_END)
		die("inflate", s.msg != nullptr ? s.msg : "did not finish");
	std::size_t size = s.total_out;
	inflateEnd(&s);
	return size;
}

void store(const char *name, const unsigned char *data, std::size_t size)
{
	std::FILE *f = std::fopen(name, "wb");
	if (f == nullptr)
		die(name, std::strerror(errno));
	if (std::fwrite(data, 1, size, f) != size || std::fclose(f) != 0)
		die(name, "write failed");
}

// limit -d FILE: inflates one gzip member, once in the fastest way and once
// in blocks of gzc's size.
int inflate_only(const char *name)
{
	unsigned char *packed = nullptr;
	std::size_t packed_size = load(name, &packed);
	unsigned char *unpacked = allocate(inflate_chunk);
	// An untimed pass first, so that neither timed pass finds the caches
	// warmer than the other.
	std::size_t size =
		inflate_all(packed, packed_size, unpacked, inflate_chunk);
	double t0 = now();
	inflate_all(packed, packed_size, unpacked, inflate_chunk);
	double t1 = now();
	if (inflate_all(packed, packed_size, unpacked, tool_block) != size)
		die(name, "inflated to different lengths");
	double t2 = now();
	std::printf("inflate_s=%.6f inflate_16k_s=%.6f in=%zu out=%zu\n",
		    t1 - t0, t2 - t1, packed_size, size);
	std::free(unpacked);
	std::free(packed);
	return 0;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc == 2 && std::strcmp(argv[1], "-V") == 0) {
		std::printf("%s\n", zlibVersion());
		return 0;
	}
	if (argc == 3 && std::strcmp(argv[1], "-d") == 0)
		return inflate_only(argv[2]);
	if (argc != 3 && argc != 4) {
		(void)std::fprintf(stderr,
				   "usage: %s FILE LEVEL[STRATEGY] [OUT]\n"
				   "       %s -d FILE.gz\n"
				   "       %s -V\n",
				   program, program, program);
		return 2;
	}
	int level = argv[2][0] - '0';
	int strategy = strategy_of(argv[2]);

	unsigned char *data = nullptr;
	std::size_t size = load(argv[1], &data);
	// A single call must not meet the 32-bit counts of z_stream.
	if (size > 0xffffffffU / 2)
		die(argv[1], "too large for one call");
	std::size_t bound = bound_of(size, level, strategy);
	unsigned char *packed = allocate(bound);
	unsigned char *unpacked = allocate(inflate_chunk);

	double t0 = now();
	std::size_t packed_size =
		deflate_all(data, size, packed, bound, level, strategy);
	double t1 = now();
	std::size_t unpacked_size =
		inflate_all(packed, packed_size, unpacked, inflate_chunk);
	double t2 = now();

	if (unpacked_size != size)
		die("round trip", "inflated length differs from the input");
	if (argc == 4)
		store(argv[3], packed, packed_size);
	std::printf("deflate_s=%.6f inflate_s=%.6f in=%zu out=%zu\n", t1 - t0,
		    t2 - t1, size, packed_size);
	std::free(unpacked);
	std::free(packed);
	std::free(data);
	return 0;
}
