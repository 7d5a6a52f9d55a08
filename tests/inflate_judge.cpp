// How the judge decodes: zlib with one call and room for everything, as a
// caller with the whole stream in memory would; ours in each of the ways a
// caller can drive it, every one of which must come to zlib's bytes and
// words. The unknown-window ways are judged by what the stream means: from
// its start, a marker can only stand for a distance too far back; from a
// block boundary, the markers resolved with the true window give the true
// bytes.

#include "inflate_judge.h"

#include "inflate/inflate.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <zlib.h>

namespace {

// Deflate expands at most 1032 times, plus the last block's few bytes.
std::size_t most_output(std::size_t n)
{
	return 1032 * n + 1024;
}

flate::decoder *shared_decoder()
{
	static flate::decoder *d = flate::new_decoder();
	if (d == nullptr)
		std::abort();
	return d;
}

verdict of(flate::ending end)
{
	switch (end) {
	case flate::ending::final_block:
		return verdict::complete;
	case flate::ending::cut:
		return verdict::cut;
	default:
		return verdict::damaged;
	}
}

const auto *bytes_of(const std::string &s)
{
	return reinterpret_cast<const unsigned char *>(s.data());
}

// Decodes what remains, writing symbols and bytes, with rooms of room
// entries (all it can need, for 0).
struct symbols_and_bytes {
	std::vector<std::uint16_t> symbols;
	std::string bytes;
	flate::progress last;
};

symbols_and_bytes drain(flate::decoder *d, std::size_t most, std::size_t room)
{
	symbols_and_bytes r;
	std::size_t step = room != 0 ? room : most + 64;
	// Left as they come: the decoder may write anywhere in its room.
	std::unique_ptr<std::uint16_t[]> s(new std::uint16_t[step]);
	std::unique_ptr<unsigned char[]> b(new unsigned char[step]);
	for (;;) {
		r.last = flate::decode(d, {s.get(), step, b.get(), step});
		r.symbols.insert(r.symbols.end(), s.get(),
				 s.get() + r.last.symbols);
		r.bytes.append(reinterpret_cast<char *>(b.get()), r.last.bytes);
		if (r.last.end != flate::ending::full)
			return r;
		// Room for all it can need and still full: a fault.
		if (room == 0)
			return r;
	}
}

inflated finish(const symbols_and_bytes &r)
{
	inflated out{r.bytes, of(r.last.end), ""};
	if (out.how == verdict::damaged)
		out.message = r.last.message != nullptr ? r.last.message
							: "(no message)";
	if (r.last.end == flate::ending::full ||
	    r.last.end == flate::ending::boundary)
		out.message = "(stopped early)";
	return out;
}

bool same(const inflated &a, const inflated &b)
{
	return a.data == b.data && a.how == b.how && a.message == b.message;
}

std::string resolved(const std::vector<std::uint16_t> &symbols,
		     const std::string &window, bool &sound)
{
	std::string out(symbols.size(), '\0');
	auto r = std::make_unique<flate::resolver>();
	flate::set_window(r.get(), bytes_of(window), window.size());
	sound = flate::resolve(r.get(), symbols.data(), symbols.size(),
			       reinterpret_cast<unsigned char *>(out.data()));
	return out;
}

std::size_t first_marker(const std::vector<std::uint16_t> &symbols)
{
	for (std::size_t i = 0; i < symbols.size(); i++)
		if (symbols[i] >= flate::marker_base)
			return i;
	return symbols.size();
}

} // namespace

inflated zlib_raw(const std::string &stream)
{
	z_stream z{};
	if (inflateInit2(&z, -15) != Z_OK)
		std::abort();
	std::size_t room = most_output(stream.size());
	auto *out = static_cast<unsigned char *>(std::malloc(room));
	if (out == nullptr)
		std::abort();
	z.next_in = const_cast<unsigned char *>(bytes_of(stream));
	z.avail_in = static_cast<uInt>(stream.size());
	z.next_out = out;
	z.avail_out = static_cast<uInt>(room);
	int code = inflate(&z, Z_NO_FLUSH);
	inflated r{
		std::string(reinterpret_cast<char *>(out), room - z.avail_out),
		verdict::cut, ""};
	std::free(out);
	if (code == Z_STREAM_END) {
		r.how = verdict::complete;
	} else if (code == Z_DATA_ERROR) {
		r.how = verdict::damaged;
		r.message = z.msg != nullptr ? z.msg : "(no message)";
	} else if (code != Z_OK && code != Z_BUF_ERROR) {
		std::abort();
	}
	(void)inflateEnd(&z);
	return r;
}

inflated own_raw(const std::string &stream, std::size_t room)
{
	flate::decoder *d = shared_decoder();
	flate::begin(d, bytes_of(stream), stream.size(), 0);
	return finish(drain(d, most_output(stream.size()), room));
}

std::string describe(const inflated &r)
{
	std::string s = std::to_string(r.data.size()) + " bytes, ";
	switch (r.how) {
	case verdict::complete:
		return s + "complete";
	case verdict::cut:
		return s + "cut" + r.message;
	case verdict::damaged:
		break;
	}
	return s + "damaged: " + r.message;
}

std::string judge_raw(const std::string &stream)
{
	inflated want = zlib_raw(stream);
	for (std::size_t room : {std::size_t{0}, std::size_t{1}, std::size_t{7},
				 std::size_t{300}}) {
		inflated got = own_raw(stream, room);
		if (!same(got, want))
			return "rooms of " + std::to_string(room) + ": " +
			       describe(got) + ", zlib " + describe(want);
	}

	// Block by block, each boundary noted with the output before it.
	flate::decoder *d = shared_decoder();
	std::size_t most = most_output(stream.size());
	flate::begin(d, bytes_of(stream), stream.size(), 0);
	struct boundary {
		std::uint64_t bit;
		std::size_t out;
	};
	std::vector<boundary> boundaries;
	std::string joined;
	symbols_and_bytes part;
	for (std::uint64_t bit = 0;;) {
		flate::stop_at(d, bit + 1);
		part = drain(d, most, 0);
		joined += part.bytes;
		if (part.last.end != flate::ending::boundary)
			break;
		if (part.last.bit <= bit)
			return "a boundary that does not move on";
		bit = part.last.bit;
		boundaries.push_back({bit, joined.size()});
	}
	part.bytes = joined;
	if (!same(finish(part), want))
		return "block by block: " + describe(finish(part)) + ", zlib " +
		       describe(want);

	// From the start with the window unknown.
	flate::begin(d, bytes_of(stream), stream.size(), 0);
	flate::set_unknown_window(d);
	symbols_and_bytes u = drain(d, most, 0);
	bool sound = false;
	std::string text = resolved(u.symbols, "", sound) + u.bytes;
	if (sound) {
		part.bytes = text;
		part.last = u.last;
		if (!same(finish(part), want))
			return "unknown window from the start: " +
			       describe(finish(part)) + ", zlib " +
			       describe(want);
	} else {
		std::size_t at = first_marker(u.symbols);
		if (want.how != verdict::damaged ||
		    want.message != "invalid distance too far back" ||
		    want.data.size() != at ||
		    text.compare(0, at, want.data) != 0)
			return "a marker from the start where zlib has " +
			       describe(want);
	}

	// From block boundaries with the window unknown, then resolved.
	if (want.how != verdict::complete)
		return "";
	std::size_t step = boundaries.size() / 8 + 1;
	for (std::size_t k = 0; k < boundaries.size(); k += step) {
		const boundary &b = boundaries[k];
		std::size_t from = b.out > flate::window_size
					   ? b.out - flate::window_size
					   : 0;
		flate::begin(d, bytes_of(stream), stream.size(), b.bit);
		flate::set_unknown_window(d);
		u = drain(d, most, 0);
		text = resolved(u.symbols, want.data.substr(from, b.out - from),
				sound) +
		       u.bytes;
		if (!sound || u.last.end != flate::ending::final_block ||
		    text != want.data.substr(b.out))
			return "from the boundary at bit " +
			       std::to_string(b.bit) +
			       " with markers: not the bytes after it";
	}
	return "";
}
