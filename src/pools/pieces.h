#pragma once

// Compression on threads at the default strategy: libdeflate's, in pieces of
// a fixed size by level, each compressed on its own, so that a piece needs no
// dictionary and libdeflate's whole-buffer compressor can take it. Every
// piece but the last is made non-final and ends on a byte boundary, and the
// pieces, one after another, are one deflate stream. For pools/compress.cpp
// alone.

#include <cstddef>

struct libdeflate_compressor;

// The largest piece: 2 MiB at levels 8 and 9, where the dictionary a piece
// loses costs most, 1 MiB below, where more pieces keep more workers busy.
std::size_t piece_size_of(int level);
// The compressor for gzc's level, at libdeflate's level that keeps the size
// of pigz's; null without memory for one.
libdeflate_compressor *new_piece_compressor(int level);
void free_piece_compressor(libdeflate_compressor *c);
// The room a piece of up to size bytes needs, its join included.
std::size_t piece_room(libdeflate_compressor *c, std::size_t size);
// Compresses data[0, length) into out; returns the bytes written, or 0 when
// the compressor failed or wrote a stream that does not walk.
std::size_t compress_piece(libdeflate_compressor *c, const unsigned char *data,
			   std::size_t length, bool last, unsigned char *out,
			   std::size_t room);
unsigned long piece_check(const unsigned char *data, std::size_t length);

// Memory for a piece of size bytes with before bytes (a multiple of the page
// size) ahead of it and one byte after; null without it. The piece lies on
// huge pages where the system grants them: a fresh piece faults once a huge
// page, not 512 times, which is most of what the thread that reads spends.
unsigned char *new_piece_input(std::size_t before, std::size_t size);
void free_piece_input(unsigned char *input, std::size_t before,
		      std::size_t size);
