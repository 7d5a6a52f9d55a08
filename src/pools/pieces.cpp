#include "pools/pieces.h"

#include "inflate/inflate.h"

#include <cstdint>

#include <libdeflate.h>
#include <sys/mman.h>

namespace {

// gzc's level to libdeflate's, each the fastest no larger than zlib's at that
// level (docs/design.md).
constexpr int libdeflate_level[7] = {0, 1, 2, 3, 4, 6, 7};

// The size of the huge page a piece lies on.
constexpr std::size_t huge_page = std::size_t{2} << 20;

// An empty stored block, not final, after the piece's last block: its three
// header bits, then its length and the length's complement from the next
// byte boundary.
constexpr std::size_t join_size = 5;

} // namespace

bool level_has_pieces(int level)
{
	return level <= 6;
}

libdeflate_compressor *new_piece_compressor(int level)
{
	return libdeflate_alloc_compressor(libdeflate_level[level]);
}

void free_piece_compressor(libdeflate_compressor *c)
{
	libdeflate_free_compressor(c);
}

std::size_t piece_room(libdeflate_compressor *c)
{
	return libdeflate_deflate_compress_bound(c, piece_size) + join_size;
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

unsigned char *new_piece_input(std::size_t before)
{
	// The whole huge page stays mapped, or the system grants none.
	std::size_t mapped = 3 * huge_page;
	void *at = mmap(nullptr, mapped, PROT_READ | PROT_WRITE,
			MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (at == MAP_FAILED)
		return nullptr;
	auto *base = static_cast<unsigned char *>(at);
	auto address = reinterpret_cast<std::uintptr_t>(base) + before;
	std::size_t skip = (huge_page - address % huge_page) % huge_page;
	unsigned char *piece = base + before + skip;
	unsigned char *end = piece + huge_page;
	// Only the stretch used stays mapped.
	if (skip > 0)
		(void)munmap(base, skip);
	(void)munmap(end, static_cast<std::size_t>(base + mapped - end));
	// Only a hint: without it the piece takes small pages.
	(void)madvise(piece, huge_page, MADV_HUGEPAGE);
	return piece - before;
}

void free_piece_input(unsigned char *input, std::size_t before)
{
	(void)munmap(input, before + huge_page);
}

unsigned long piece_check(const unsigned char *data, std::size_t length)
{
	return libdeflate_crc32(0, data, length);
}
