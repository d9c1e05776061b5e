// A bzip2 block written by hand, so that a test can put into its bits what libbz2's own encoder
// would put there only once in 2^47 positions: one of the two 48-bit magics, inside the block.
#pragma once

#include <QByteArray>

#include <cstdint>
#include <vector>

namespace korvalen::test {

struct CraftedStream {
    QByteArray stream;                      // "BZh9", the one block, the end marker: a valid bzip2 stream
    QByteArray plain;                       // what it unpacks to
    std::vector<std::uint64_t> falseMarks;  // bit positions of the planted magics in stream
};

// A block of plain bytes over as many distinct values as the planted marks need, whose first coding
// table holds marks copies of magic (the block or the end-of-stream magic): a bzip2 coding table
// may take any path of +1/-1 steps between two code lengths, so the code lengths are chosen to be
// those that the magic's bits spell.
CraftedStream streamWithFalseMarks(std::uint64_t magic, int marks, std::uint32_t seed);

}  // namespace korvalen::test
