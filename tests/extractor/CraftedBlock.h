// A bzip2 block written by hand, so that a test can put into its bits what libbz2's own encoder
// would put there only once in 2^47 positions: one of the two 48-bit magics, inside the block.
#pragma once

#include <QByteArray>

#include <cstdint>

namespace korvalen::test {

struct CraftedStream {
    QByteArray stream;            // "BZh9", the one block, the end marker: a valid bzip2 stream
    QByteArray plain;             // what it unpacks to
    std::uint64_t falseMark = 0;  // bit position of the planted magic in stream
};

// A block of plain text over 24 letters whose first coding table begins with magic (either
// block or end-of-stream magic): a bzip2 coding table may take any path of +1/-1 steps between
// two code lengths, so the code lengths are chosen to be those the magic's bits spell.
CraftedStream streamWithFalseMark(std::uint64_t magic, std::uint32_t seed);

}  // namespace korvalen::test
