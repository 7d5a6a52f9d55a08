// Our own deflate decoder on whole gzip files in memory.
//
//   inflate FILE           decodes every member to standard output
//   inflate --zlib FILE    the same with zlib's inflate: the reference
//   inflate --speed FILE   output rates, best of 5: ours, zlib's, ISA-L's
//   inflate --blocks FILE  the block finder over the first member
//
// zlib reads each member's header, as the tool has it read (stream/member.h);
// the decoder decodes the deflate data, and the trailer is checked here with
// zlib's crc32, in the order and words inflate uses. What comes after the last
// member is judged as one inflate call over each member judges it: nothing or
// zeros, or trailing bytes. Damage prints inflate's text, a cut or trailing
// bytes a line of their own; each ends with status 1.

#include "inflate/inflate.h"
#include "stream/member.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#if GZC_BENCH_ISAL
#include <isa-l/igzip_lib.h>
#endif

namespace {

const char *file_name = "";

[[noreturn]] void die(const char *what)
{
	(void)std::fprintf(stderr, "inflate: %s: %s\n", file_name, what);
	std::exit(1);
}

void *allocate(std::size_t n)
{
	void *p = std::malloc(n != 0 ? n : 1);
	if (p == nullptr)
		die("out of memory");
	return p;
}

struct buffer {
	unsigned char *data;
	std::size_t size;
};

buffer read_whole(const char *path)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		die(std::strerror(errno));
	buffer b{nullptr, 0};
	std::size_t room = 1 << 20;
	b.data = static_cast<unsigned char *>(allocate(room));
	for (;;) {
		if (b.size == room) {
			room *= 2;
			b.data = static_cast<unsigned char *>(
				std::realloc(b.data, room));
			if (b.data == nullptr)
				die("out of memory");
		}
		ssize_t n = read(fd, b.data + b.size, room - b.size);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			die(std::strerror(errno));
		if (n == 0)
			break;
		b.size += static_cast<std::size_t>(n);
	}
	close(fd);
	return b;
}

void put(const unsigned char *data, std::size_t n)
{
	if (n != 0 && std::fwrite(data, 1, n, stdout) != n)
		die("write failed");
}

// --- the member loop ---------------------------------------------------

enum class verdict { ok, trailing, cut, damaged };

struct outcome {
	verdict how;
	const char *message;
};

// zlib's inflate, and the header it reads into.
struct reader {
	z_stream z;
	gz_header header;
};

void start_reader(reader &r)
{
	r = {};
	if (!gzip::start_inflate(r.z))
		die("out of memory");
}

// Reads a member's header at `at` as the tool does, and stops before the
// first block: its end, or the outcome when the header does not get there.
// A header cut short after the first member begins none: trailing bytes.
bool read_header(reader &r, const buffer &in, std::size_t &at, bool first,
		 outcome &o)
{
	gzip::header_read h =
		gzip::read_header(r.z, r.header, in.data + at, in.size - at);
	switch (h.state) {
	case gzip::header_state::read:
		at += h.length;
		return true;
	case gzip::header_state::reading:
	case gzip::header_state::cut:
		o = {first ? verdict::cut : verdict::trailing, nullptr};
		return false;
	case gzip::header_state::damaged:
		o = {verdict::damaged, h.message};
		return false;
	case gzip::header_state::no_memory:
		die("out of memory");
	}
	return false;
}

constexpr std::size_t out_size = std::size_t{1} << 20;

// Decodes the deflate data at byte at with our decoder, then checks the
// trailer: true with at past it, or false with the outcome.
bool own_member(flate::decoder *d, const buffer &in, std::size_t &at,
		unsigned char *out, outcome &o)
{
	flate::begin(d, in.data, in.size, 8 * static_cast<std::uint64_t>(at));
	std::uint32_t crc = 0;
	std::uint32_t length = 0;
	for (;;) {
		flate::progress p =
			flate::decode(d, {nullptr, 0, out, out_size});
		put(out, p.bytes);
		crc = static_cast<std::uint32_t>(
			crc32(crc, out, static_cast<uInt>(p.bytes)));
		length += static_cast<std::uint32_t>(p.bytes);
		if (p.end == flate::ending::full)
			continue;
		if (p.end == flate::ending::cut) {
			o = {verdict::cut, nullptr};
			return false;
		}
		if (p.end == flate::ending::damaged) {
			o = {verdict::damaged, p.message};
			return false;
		}
		at = static_cast<std::size_t>((p.bit + 7) / 8);
		break;
	}
	// The check value first, then the length, each as soon as its
	// bytes are there.
	if (in.size - at < 4) {
		o = {verdict::cut, nullptr};
		return false;
	}
	if (gzip::get32(in.data + at) != crc) {
		o = {verdict::damaged, "incorrect data check"};
		return false;
	}
	if (in.size - at < gzip::trailer_size) {
		o = {verdict::cut, nullptr};
		return false;
	}
	if (gzip::get32(in.data + at + 4) != length) {
		o = {verdict::damaged, "incorrect length check"};
		return false;
	}
	at += gzip::trailer_size;
	return true;
}

// The same with zlib's inflate, going on from the header.
bool zlib_member(z_stream &z, const buffer &in, std::size_t &at,
		 unsigned char *out, outcome &o)
{
	z.next_in = in.data + at;
	z.avail_in = static_cast<uInt>(in.size - at);
	for (;;) {
		z.next_out = out;
		z.avail_out = static_cast<uInt>(out_size);
		int code = inflate(&z, Z_NO_FLUSH);
		put(out, out_size - z.avail_out);
		if (code == Z_STREAM_END)
			break;
		if (code == Z_OK && z.avail_out == 0)
			continue;
		if (code == Z_OK || code == Z_BUF_ERROR) {
			o = {verdict::cut, nullptr};
			return false;
		}
		o = {verdict::damaged,
		     z.msg != nullptr ? z.msg : "compressed data error"};
		return false;
	}
	at = in.size - z.avail_in;
	return true;
}

bool starts_member(const buffer &in, std::size_t at)
{
	return gzip::starts_member(in.data + at, in.size - at);
}

outcome decode_file(const buffer &in, bool with_zlib)
{
	if (!starts_member(in, 0)) {
		put(in.data, in.size);
		return {verdict::ok, nullptr};
	}
	reader r;
	start_reader(r);
	flate::decoder *d = flate::new_decoder();
	if (d == nullptr)
		die("out of memory");
	auto *out = static_cast<unsigned char *>(allocate(out_size));
	outcome o{verdict::ok, nullptr};
	std::size_t at = 0;
	for (bool first = true;; first = false) {
		if (!read_header(r, in, at, first, o))
			break;
		if (!(with_zlib ? zlib_member(r.z, in, at, out, o)
				: own_member(d, in, at, out, o)))
			break;
		gzip::follows next =
			gzip::what_follows(in.data + at, in.size - at);
		if (next == gzip::follows::garbage)
			o.how = verdict::trailing;
		if (next != gzip::follows::member)
			break;
	}
	std::free(out);
	flate::free_decoder(d);
	(void)inflateEnd(&r.z);
	return o;
}

int decode_main(const buffer &in, bool with_zlib)
{
	outcome o = decode_file(in, with_zlib);
	if (std::fflush(stdout) != 0)
		die("write failed");
	switch (o.how) {
	case verdict::ok:
		return 0;
	case verdict::trailing:
		die("trailing bytes after the last member");
	case verdict::cut:
		die("the input ends inside a member");
	case verdict::damaged:
		die(o.message);
	}
	return 1;
}

// --- speed ---------------------------------------------------------------

double now()
{
	timespec t{};
	clock_gettime(CLOCK_MONOTONIC, &t);
	return static_cast<double>(t.tv_sec) +
	       static_cast<double>(t.tv_nsec) * 1e-9;
}

// Whole-buffer decoders of every member into out: each returns the bytes
// written, or SIZE_MAX on any failure.
std::size_t own_whole(flate::decoder *d, reader &r, const buffer &in,
		      unsigned char *out, std::size_t room, bool check = true)
{
	std::size_t at = 0;
	std::size_t done = 0;
	outcome o{};
	for (bool first = true; starts_member(in, at); first = false) {
		if (!read_header(r, in, at, first, o))
			return SIZE_MAX;
		flate::begin(d, in.data, in.size,
			     8 * static_cast<std::uint64_t>(at));
		flate::progress p =
			flate::decode(d, {nullptr, 0, out + done, room - done});
		if (p.end != flate::ending::final_block)
			return SIZE_MAX;
		auto crc = check ? static_cast<std::uint32_t>(
					   crc32(0, out + done,
						 static_cast<uInt>(p.bytes)))
				 : gzip::get32(in.data + (p.bit + 7) / 8);
		at = static_cast<std::size_t>((p.bit + 7) / 8);
		if (in.size - at < gzip::trailer_size)
			return SIZE_MAX;
		gzip::trailer t = gzip::read_trailer(in.data + at);
		if (t.check != crc ||
		    t.length != static_cast<std::uint32_t>(p.bytes))
			return SIZE_MAX;
		at += gzip::trailer_size;
		done += p.bytes;
	}
	return done;
}

std::size_t zlib_whole(z_stream &z, const buffer &in, unsigned char *out,
		       std::size_t room)
{
	std::size_t at = 0;
	std::size_t done = 0;
	while (starts_member(in, at)) {
		(void)inflateReset(&z);
		z.next_in = in.data + at;
		z.avail_in = static_cast<uInt>(in.size - at);
		z.next_out = out + done;
		z.avail_out = static_cast<uInt>(room - done);
		if (inflate(&z, Z_FINISH) != Z_STREAM_END)
			return SIZE_MAX;
		at = in.size - z.avail_in;
		done = room - z.avail_out;
	}
	return done;
}

#if GZC_BENCH_ISAL
inflate_state isal;

std::size_t isal_whole(const buffer &in, unsigned char *out, std::size_t room)
{
	std::size_t at = 0;
	std::size_t done = 0;
	while (starts_member(in, at)) {
		isal_inflate_init(&isal);
		isal.crc_flag = ISAL_GZIP;
		isal.next_in = in.data + at;
		isal.avail_in = static_cast<std::uint32_t>(in.size - at);
		isal.next_out = out + done;
		isal.avail_out = static_cast<std::uint32_t>(room - done);
		if (isal_inflate(&isal) != ISAL_DECOMP_OK ||
		    isal.block_state != ISAL_BLOCK_FINISH)
			return SIZE_MAX;
		at = in.size - isal.avail_in;
		done = room - isal.avail_out;
	}
	return done;
}
#endif

constexpr int rounds = 5;

template <typename F> double best_rate(std::size_t bytes, F decode_once)
{
	double best = 0;
	for (int i = 0; i < rounds; i++) {
		double start = now();
		if (decode_once() != bytes)
			die("a decoder disagrees");
		double rate =
			static_cast<double>(bytes) / (now() - start) / 1e6;
		if (rate > best)
			best = rate;
	}
	return best;
}

// A rough first size: deflate expands at most 1032 times.
std::size_t output_room(const buffer &in, z_stream &z)
{
	std::size_t room = std::size_t{64} << 20;
	for (;;) {
		auto *out = static_cast<unsigned char *>(allocate(room));
		std::size_t n = zlib_whole(z, in, out, room);
		std::free(out);
		if (n != SIZE_MAX && n < room)
			return n;
		if (room > 1032 * in.size + 1024)
			die("zlib cannot decode the file whole");
		room *= 2;
	}
}

// Unknown against known window, on the same stretches: from every true
// block start at least 1 MiB of input after the last one, the next 1 MiB of
// output, decoded with markers (and bytes once they are gone) and again
// with the real window before.
void window_rates(const buffer &in, std::size_t start,
		  const unsigned char *whole)
{
	flate::decoder *d = flate::new_decoder();
	flate::decoder *probe = flate::new_decoder();
	if (d == nullptr || probe == nullptr)
		die("out of memory");
	constexpr std::size_t piece = std::size_t{1} << 20;
	struct stretch {
		std::uint64_t bit;
		std::size_t out_at;
	};
	stretch found[4096];
	std::size_t count = 0;
	flate::begin(probe, in.data, in.size,
		     8 * static_cast<std::uint64_t>(start));
	std::size_t out_at = 0;
	std::uint64_t last = 0;
	std::uint64_t at_bit = 8 * static_cast<std::uint64_t>(start);
	static unsigned char scratch[std::size_t{1} << 16];
	for (;;) {
		flate::progress p{};
		// One block at a time, its output counted and dropped.
		flate::stop_at(probe, at_bit + 1);
		do {
			p = flate::decode(
				probe, {nullptr, 0, scratch, sizeof scratch});
			out_at += p.bytes;
		} while (p.end == flate::ending::full);
		if (p.end != flate::ending::boundary)
			break;
		at_bit = p.bit;
		if (at_bit - last >= 8 * (std::uint64_t{1} << 20) &&
		    out_at >= flate::window_size && count < 4096) {
			found[count++] = {at_bit, out_at};
			last = at_bit;
		}
	}
	if (count == 0) {
		std::printf("unknown-window - known-window -\n");
		return;
	}
	static std::uint16_t symbols[piece];
	static unsigned char bytes[piece];
	double best_unknown = 0;
	double best_known = 0;
	for (int i = 0; i < rounds; i++) {
		double t0 = now();
		for (std::size_t k = 0; k < count; k++) {
			flate::begin(d, in.data, in.size, found[k].bit);
			flate::set_unknown_window(d);
			flate::progress p =
				flate::decode(d, {symbols, piece, bytes, 0});
			if (p.symbols < piece && p.end == flate::ending::full)
				(void)flate::decode(d, {symbols, 0, bytes,
							piece - p.symbols});
		}
		double t1 = now();
		for (std::size_t k = 0; k < count; k++) {
			flate::begin(d, in.data, in.size, found[k].bit);
			flate::set_window(
				d, whole + found[k].out_at - flate::window_size,
				flate::window_size);
			(void)flate::decode(d, {nullptr, 0, bytes, piece});
		}
		double t2 = now();
		double n = static_cast<double>(count * piece) / 1e6;
		if (n / (t1 - t0) > best_unknown)
			best_unknown = n / (t1 - t0);
		if (n / (t2 - t1) > best_known)
			best_known = n / (t2 - t1);
	}
	std::printf("unknown-window %.0f known-window %.0f stretches %zu\n",
		    best_unknown, best_known, count);
	flate::free_decoder(d);
	flate::free_decoder(probe);
}

int speed_main(const buffer &in)
{
	reader r;
	start_reader(r);
	z_stream &z = r.z;
	std::size_t bytes = output_room(in, z);
	// Room for the word copies' slack.
	std::size_t room = bytes + 4096;
	auto *out = static_cast<unsigned char *>(allocate(room));
	flate::decoder *d = flate::new_decoder();
	if (d == nullptr)
		die("out of memory");
	double own = best_rate(bytes,
			       [&] { return own_whole(d, r, in, out, room); });
	double zlib =
		best_rate(bytes, [&] { return zlib_whole(z, in, out, room); });
	std::printf("own %.0f zlib %.0f", own, zlib);
#if GZC_BENCH_ISAL
	double isa =
		best_rate(bytes, [&] { return isal_whole(in, out, room); });
	std::printf(" isal %.0f", isa);
#endif
	double alone = best_rate(
		bytes, [&] { return own_whole(d, r, in, out, room, false); });
	std::printf("\nown without its crc32 %.0f\n", alone);
	// The first member's header ends where its deflate data starts.
	std::size_t start = 0;
	outcome o{};
	if (zlib_whole(z, in, out, room) != bytes ||
	    !read_header(r, in, start, true, o))
		die("zlib cannot decode the file whole");
	window_rates(in, start, out);
	std::free(out);
	flate::free_decoder(d);
	(void)inflateEnd(&z);
	return 0;
}

// --- blocks --------------------------------------------------------------

// The member's true starts of non-final dynamic and stored blocks, from
// the decoder's own record, one block a call; end_bit is where the final
// block ends.
struct true_starts {
	std::uint64_t *bits;
	std::size_t n;
	std::uint64_t end_bit;
};

bool stored_at(const buffer &in, std::uint64_t bit)
{
	unsigned header = in.data[bit / 8];
	if (bit / 8 + 1 < in.size)
		header |= unsigned{in.data[bit / 8 + 1]} << 8;
	return ((header >> (bit % 8)) & 7) == 0;
}

bool counted_block(const buffer &in, std::uint64_t bit)
{
	unsigned header = in.data[bit / 8];
	if (bit / 8 + 1 < in.size)
		header |= unsigned{in.data[bit / 8 + 1]} << 8;
	header >>= bit % 8;
	unsigned type = (header >> 1) & 3;
	return (header & 1) == 0 && (type == 0 || type == 2);
}

true_starts record_starts(flate::decoder *d, const buffer &in,
			  std::uint64_t first)
{
	std::size_t room = 64;
	true_starts t{static_cast<std::uint64_t *>(
			      allocate(room * sizeof(std::uint64_t))),
		      0, 0};
	static unsigned char scratch[std::size_t{1} << 16];
	flate::begin(d, in.data, in.size, first);
	for (std::uint64_t bit = first;;) {
		if (counted_block(in, bit)) {
			if (t.n == room) {
				room *= 2;
				t.bits = static_cast<std::uint64_t *>(
					std::realloc(
						t.bits,
						room * sizeof(std::uint64_t)));
				if (t.bits == nullptr)
					die("out of memory");
			}
			t.bits[t.n++] = bit;
		}
		flate::stop_at(d, bit + 1);
		flate::progress p{};
		do
			p = flate::decode(
				d, {nullptr, 0, scratch, sizeof scratch});
		while (p.end == flate::ending::full);
		if (p.end == flate::ending::final_block) {
			t.end_bit = p.bit;
			return t;
		}
		if (p.end != flate::ending::boundary)
			die(p.message != nullptr ? p.message
						 : "the first member is cut");
		bit = p.bit;
	}
}

int blocks_main(const buffer &in)
{
	reader r;
	start_reader(r);
	std::size_t start = 0;
	outcome o{};
	if (!starts_member(in, 0) || !read_header(r, in, start, true, o))
		die("no gzip member");
	flate::decoder *d = flate::new_decoder();
	if (d == nullptr)
		die("out of memory");
	std::uint64_t first = 8 * static_cast<std::uint64_t>(start);
	true_starts t = record_starts(d, in, first);
	std::uint64_t *starts = t.bits;
	std::size_t n = t.n;
	std::uint64_t end_bit = t.end_bit;
	// The finder over the whole member, one start after another.
	std::uint64_t tried = 0;
	std::size_t found = 0;
	std::size_t next_true = 0;
	double t0 = now();
	for (std::uint64_t from = first;;) {
		std::uint64_t c = flate::find_block(d, in.data, in.size, from,
						    end_bit, &tried);
		if (c == flate::no_bit)
			break;
		while (next_true < n && starts[next_true] < c &&
		       !flate::same_block(in.data, in.size, starts[next_true],
					  c))
			next_true++;
		if (next_true < n &&
		    flate::same_block(in.data, in.size, starts[next_true], c)) {
			found++;
			next_true++;
		}
		// A stored block can start at any of the zero bits before
		// its length: past them all.
		from = stored_at(in, c) ? (c + 3 + 7) / 8 * 8 - 2 : c + 1;
	}
	double seconds = now() - t0;
	double mib = static_cast<double>(end_bit - first) / 8 / (1 << 20);
	std::printf("true %zu found %zu tried %llu ms/MiB %.2f\n", n, found,
		    static_cast<unsigned long long>(tried),
		    seconds * 1000 / mib);
	std::free(starts);
	flate::free_decoder(d);
	(void)inflateEnd(&r.z);
	return 0;
}

} // namespace

int main(int argc, char **argv)
{
	const char *mode = argc == 3 ? argv[1] : "";
	if (!(argc == 2 ||
	      (argc == 3 && (std::strcmp(mode, "--zlib") == 0 ||
			     std::strcmp(mode, "--speed") == 0 ||
			     std::strcmp(mode, "--blocks") == 0)))) {
		(void)std::fprintf(
			stderr,
			"usage: inflate [--zlib | --speed | --blocks] FILE\n");
		return 2;
	}
	file_name = argv[argc - 1];
	buffer in = read_whole(file_name);
	int status = 0;
	if (std::strcmp(mode, "--speed") == 0)
		status = speed_main(in);
	else if (std::strcmp(mode, "--blocks") == 0)
		status = blocks_main(in);
	else
		status = decode_main(in, std::strcmp(mode, "--zlib") == 0);
	std::free(in.data);
	return status;
}
