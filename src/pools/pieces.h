#pragma once

// Compression on threads at the default strategy: libdeflate's, in pieces of
// piece_size bytes, each compressed on its own, so that a piece needs no
// dictionary and libdeflate's whole-buffer compressor can take it. Every
// piece but the last is made non-final and ends on a byte boundary, and the
// pieces, one after another, are one deflate stream. For pools/compress.cpp
// alone.

#include <cstddef>

struct libdeflate_compressor;

// One MiB: at libdeflate's 7 the dictionary each piece loses is within
// 0.02 % of the size, and 64 MiB is four rounds of 15 workers, not two and a
// straggler (docs/design.md has the measurement).
constexpr std::size_t piece_size = std::size_t{1} << 20;

// Whether gzc's level is compressed in pieces: 7 to 9 keep zlib's blocks,
// where libdeflate is no faster a core on text.
bool level_has_pieces(int level);
// Null without memory for one.
libdeflate_compressor *new_piece_compressor(int level);
void free_piece_compressor(libdeflate_compressor *c);
// The room a piece of up to piece_size bytes needs, its join included.
std::size_t piece_room(libdeflate_compressor *c);
// Compresses data[0, length) into out; returns the bytes written, or 0 when
// the compressor failed or wrote a stream that does not walk.
std::size_t compress_piece(libdeflate_compressor *c, const unsigned char *data,
			   std::size_t length, bool last, unsigned char *out,
			   std::size_t room);
unsigned long piece_check(const unsigned char *data, std::size_t length);

// Memory for a piece with before bytes (a multiple of the page size) ahead of
// it and one byte after; null without it. The piece lies on a huge
// page where the system grants them: a fresh piece faults once, not 512
// times, which is most of what the thread that reads spends.
unsigned char *new_piece_input(std::size_t before);
void free_piece_input(unsigned char *input, std::size_t before);
