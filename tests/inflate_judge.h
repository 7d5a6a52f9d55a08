#pragma once

// zlib's inflate as the judge of our decoder: the same raw deflate input to
// both, any difference in the bytes written, the verdict or the message is a
// fault. Shared by the unit tests and the fuzz target.

#include <cstddef>
#include <cstdint>
#include <string>

enum class verdict { complete, cut, damaged };

struct inflated {
	std::string data;
	verdict how;
	std::string message;
};

// One inflate call over the whole raw stream, with room for all it can
// write.
inflated zlib_raw(const std::string &stream);

// Our decoder over the raw stream from its first bit, with a known empty
// window, given room rooms of output at a time (0: all at once).
inflated own_raw(const std::string &stream, std::size_t room = 0);

// Every way of decoding the stream against zlib's one call: at once, in
// small rooms, block by block, with an unknown window resolved afterwards,
// and from each block boundary with an unknown window against the window
// known. Empty when all agree; otherwise what differed.
std::string judge_raw(const std::string &stream);

std::string describe(const inflated &r);
