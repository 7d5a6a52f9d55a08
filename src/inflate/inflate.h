#pragma once

// Our own deflate decoder, for input whole in memory, from any bit of it.
//
// A decoder is allocated once and reused: nothing is allocated per block or
// per call. It decodes from a block start given as a bit offset, and stops
// where `ending` says. What it refuses, it refuses where zlib's inflate
// does, with zlib's text, and it writes exactly what inflate writes before.
//
// The 32 KiB before the first byte may be known (none at a member's start)
// or unknown. With an unknown window the decoder writes 16-bit symbols: a
// byte, or from marker_base up a marker naming a byte of the unknown window
// that a match copied; a resolver replaces the markers once the window is
// known. When the last 32 KiB written hold no marker, nothing further can
// refer to the unknown window, and the decoder writes plain bytes from
// there on.
//
// Depends on nothing of the tool's own; check values are the caller's, with
// zlib's crc32 and crc32_combine.

#include <cstddef>
#include <cstdint>

namespace flate {

constexpr std::size_t window_size = 32768;
// Symbol marker_base + i stands for byte i of the unknown window; byte
// window_size - 1 is the one right before the first output.
constexpr std::uint16_t marker_base = 0x8000;
constexpr std::uint64_t no_bit = UINT64_MAX;

struct decoder;

// nullptr when out of memory.
decoder *new_decoder();
void free_decoder(decoder *d);

// Starts decoding at bit `bit` of data[0, size) (bit 0 is the lowest bit of
// data[0]), where a block must start, with an empty known window. The data
// must stay in place until the decoding ends.
void begin(decoder *d, const unsigned char *data, std::size_t size,
	   std::uint64_t bit);
// After begin: the n bytes (at most window_size) that came before the first
// output, known. Distances beyond them are damage.
void set_window(decoder *d, const unsigned char *window, std::size_t n);
// After begin: the whole 32 KiB before the first output is unknown.
void set_unknown_window(decoder *d);
// Stops at the first block boundary at or after bit, not counting the one
// decoding began at. no_bit (the default) stops only after the final block.
void stop_at(decoder *d, std::uint64_t bit);

enum class ending {
	// The final block ended; bit is the first bit after it.
	final_block,
	// A block ended at or after the stop bit, and it was not the final
	// one; bit is where the next block starts.
	boundary,
	// The output room is used up; decode again to go on.
	full,
	// The input ended inside the stream: everything complete before the
	// end was written, as inflate writes it.
	cut,
	// message holds inflate's text; everything before the damage was
	// written.
	damaged,
};

// Where one call writes: symbols while markers may still be referred to,
// then bytes. A call writes only within these rooms, but may use all of them
// as scratch beyond what it reports written.
struct output {
	std::uint16_t *symbols;
	std::size_t symbol_room;
	unsigned char *bytes;
	std::size_t byte_room;
};

struct progress {
	ending end;
	// Written by this call: symbols, then bytes, in that order.
	std::size_t symbols;
	std::size_t bytes;
	// Where decoding stands, at a block boundary or the final end.
	std::uint64_t bit;
	const char *message;
};

progress decode(decoder *d, const output &out);

// True while the decoder writes symbols: bytes room is needed only after.
bool writing_symbols(const decoder *d);

// What each symbol stands for once the window before the first one is
// known: a table with an entry for every symbol, looked up without a branch.
// Filled once for a stretch of symbols, resolved a piece at a time; at
// 64 KiB, best kept with the buffers it serves.
struct resolver {
	// A literal stands for itself, marker_base + i for byte i of the
	// window; the entries between are never looked up.
	unsigned char stands_for[marker_base + window_size];
	// How many of the window's first bytes are not known.
	std::size_t missing;
};

// The n bytes that came right before the first symbol, the last of them at
// window[n - 1]; only the last window_size count.
void set_window(resolver *r, const unsigned char *window, std::size_t n);

// Writes the n bytes that symbols, as decode wrote them, stand for into
// bytes. False when a marker names a byte before r's window, which only a
// damaged stream can do. bytes may be where the symbols lie: byte i lands
// below symbol i, which is read first.
bool resolve(const resolver *r, const std::uint16_t *symbols, std::size_t n,
	     unsigned char *bytes);

// The first bit in [from, to) of data where a non-final dynamic or stored
// block likely starts: its header passes every check inflate makes, and a
// few KiB decode from there with an unknown window. no_bit when there is
// none. tried counts the candidates that reached the trial decode. Uses d's
// tables: begin again after it.
//
// A stored block's header is followed by padding up to the byte boundary;
// where zero bits come before its length, its true start is not visible. The
// earliest bit it can start at is reported; same_block tells two such starts
// apart from different blocks.
std::uint64_t find_block(decoder *d, const unsigned char *data,
			 std::size_t size, std::uint64_t from, std::uint64_t to,
			 std::uint64_t *tried);

// True when decoding from bit a and from bit b of data reads the same
// block: a == b, or both lie in the zero bits before one stored block's
// length, after its header's earliest start.
bool same_block(const unsigned char *data, std::size_t size, std::uint64_t a,
		std::uint64_t b);

// A whole stream's blocks walked from its first bit, every code checked and
// nothing written, as for a stream with nothing before it: complete when its
// final block ends within size bytes, final_block the bit that block starts
// at, end the first bit after it, length the bytes the stream stands for.
struct walk_result {
	bool complete;
	std::uint64_t final_block;
	std::uint64_t end;
	std::uint64_t length;
};
walk_result walk_blocks(const unsigned char *data, std::size_t size);

} // namespace flate
