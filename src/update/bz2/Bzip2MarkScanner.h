// Finds where the blocks of a bzip2 stream may begin and end without decoding them.
//
// Nothing in a stream after its 4-byte header is byte-aligned: a block starts with the 48-bit
// magic 0x314159265359 and the stream's end marker with 0x177245385090, each at any bit offset,
// and a block's length is written nowhere. Either pattern can also turn up by chance inside a
// block's coded bits, so a mark found here is only a candidate: the decoder confirms or rejects it.
//
// Thread contract: stateless; any thread, any number at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace korvalen {

struct Bzip2Mark {
    enum class Kind : std::uint8_t { Block, End };
    std::uint64_t bit = 0;  // position of the magic's first bit
    Kind kind = Kind::Block;
};

class Bzip2MarkScanner {
public:
    static constexpr std::uint64_t kBlockMagic = 0x314159265359ull;
    static constexpr std::uint64_t kEndMagic = 0x177245385090ull;
    static constexpr int kMagicBits = 48;

    // Appends, in order, every bit position p >= fromBit whose 48 bits lie within bytes[0, size)
    // and equal either magic (bit 0 is the most significant bit of bytes[0]). Returns the first
    // position that was not looked at, where a later call over a longer buffer goes on.
    static std::uint64_t scan(const unsigned char* bytes, std::size_t size, std::uint64_t fromBit,
                              std::vector<Bzip2Mark>& marks);

    // The same, one bit at a time: the reference the fast scan is measured and tested against.
    static std::uint64_t scanSlowly(const unsigned char* bytes, std::size_t size, std::uint64_t fromBit,
                                    std::vector<Bzip2Mark>& marks);
};

}  // namespace korvalen
