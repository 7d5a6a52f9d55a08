#include "pools/pieces.h"

#include "inflate/inflate.h"

#include <cstdint>

#include <libdeflate.h>
#include <sys/mman.h>

namespace {

// The size of the huge pages a piece lies on, and of the small page that
// holds the byte after a piece that fills them.
constexpr std::size_t huge_page = std::size_t{2} << 20;
constexpr std::size_t small_page = 4096;

// An empty stored block, not final, after the piece's last block: its three
// header bits, then its length and the length's complement from the next
// byte boundary.
constexpr std::size_t join_size = 5;

// For each of gzc's levels, the lowest libdeflate level, and the smaller
// piece, whose output is at most 0.2 % over pigz's at that level on text; on
// binaries each is below pigz's (docs/design.md has the measurement).
struct piece_scheme {
	int deflate_level;
	std::size_t size;
};

constexpr std::size_t mib = std::size_t{1} << 20;
constexpr piece_scheme schemes[9] = {
	{1, mib}, {2, mib}, {3, mib},     {4, mib},     {6, mib},
	{7, mib}, {8, mib}, {8, 2 * mib}, {9, 2 * mib},
};

// Levels run from 1 to 9.
const piece_scheme &scheme_of(int level)
{
	return schemes[level - 1];
}

} // namespace

std::size_t piece_size_of(int level)
{
	return scheme_of(level).size;
}

libdeflate_compressor *new_piece_compressor(int level)
{
	return libdeflate_alloc_compressor(scheme_of(level).deflate_level);
}

void free_piece_compressor(libdeflate_compressor *c)
{
	libdeflate_free_compressor(c);
}

std::size_t piece_room(libdeflate_compressor *c, std::size_t size)
{
	return libdeflate_deflate_compress_bound(c, size) + join_size;
}

std::size_t compress_piece(libdeflate_compressor *c, const unsigned char *data,
			   std::size_t length, bool last, unsigned char *out,
			   std::size_t room)
{
	std::size_t n = libdeflate_deflate_compress(c, data, length, out,
						    room - join_size);
	if (n == 0 || last)
		return n;
	flate::walk_result w = flate::walk_blocks(out, n);
	if (!w.complete || w.length != length)
		return 0;
	auto clear = [out](std::uint64_t bit) {
		out[bit >> 3] = static_cast<unsigned char>(out[bit >> 3] &
							   ~(1U << (bit & 7)));
	};
	clear(w.final_block);
	// The bits after the final block's end, and the stored block's three
	// header bits, zero.
	std::size_t used = static_cast<std::size_t>(w.end >> 3);
	if ((w.end & 7) != 0)
		out[used] = static_cast<unsigned char>(
			out[used] & ((1U << (w.end & 7)) - 1));
	std::size_t end = static_cast<std::size_t>((w.end + 3 + 7) >> 3);
	for (std::size_t i = used + ((w.end & 7) != 0 ? 1 : 0); i < end; i++)
		out[i] = 0;
	out[end] = 0;
	out[end + 1] = 0;
	out[end + 2] = 0xff;
	out[end + 3] = 0xff;
	return end + 4;
}

namespace {

// The huge pages a piece of size bytes lies on, and what stays mapped from
// its start: whole huge pages, or the system grants none, and a small page
// more where the byte after the piece falls outside them.
std::size_t hinted_of(std::size_t size)
{
	return size <= huge_page ? huge_page : size / huge_page * huge_page;
}

std::size_t kept_of(std::size_t size)
{
	std::size_t hinted = hinted_of(size);
	return size + 1 <= hinted
		       ? hinted
		       : (size + 1 + small_page - 1) / small_page * small_page;
}

} // namespace

unsigned char *new_piece_input(std::size_t before, std::size_t size)
{
	std::size_t kept = kept_of(size);
	std::size_t mapped = before + kept + huge_page;
	void *at = mmap(nullptr, mapped, PROT_READ | PROT_WRITE,
			MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (at == MAP_FAILED)
		return nullptr;
	auto *base = static_cast<unsigned char *>(at);
	auto address = reinterpret_cast<std::uintptr_t>(base) + before;
	std::size_t skip = (huge_page - address % huge_page) % huge_page;
	unsigned char *piece = base + before + skip;
	unsigned char *end = piece + kept;
	// Only the stretch used stays mapped.
	if (skip > 0)
		(void)munmap(base, skip);
	(void)munmap(end, static_cast<std::size_t>(base + mapped - end));
	// Only a hint: without it the piece takes small pages.
	(void)madvise(piece, hinted_of(size), MADV_HUGEPAGE);
	return piece - before;
}

void free_piece_input(unsigned char *input, std::size_t before,
		      std::size_t size)
{
	(void)munmap(input, before + kept_of(size));
}

unsigned long piece_check(const unsigned char *data, std::size_t length)
{
	return libdeflate_crc32(0, data, length);
}
