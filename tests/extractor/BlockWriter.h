// bzip2 blocks written field by field, so that a test can put into a block what no encoder writes:
// any origin pointer, symbol map, selector, code length or symbol, runs that overflow, a randomised
// block. The defaults make a sound block of the given bytes.
#pragma once

#include <QByteArray>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace korvalen::test {

// bzip2's CRC-32 of bytes (polynomial 0x04C11DB7, most significant bit first).
std::uint32_t bzip2Crc(const QByteArray& bytes);

// What a block is made of, before it is written as bits.
struct BlockFields {
    std::uint32_t crc = 0;
    bool randomised = false;
    std::uint32_t origin = 0;
    std::vector<std::uint8_t> used;  // the bytes of the symbol map, ascending
    int groups = 2;                  // written in 3 bits
    // The tables chosen for each group of 50 symbols (moved to front when written), and how many
    // the block says it has; by default the count of selectors.
    std::vector<int> selectors;
    std::optional<std::uint32_t> selectorCount;
    // Per table, a code length per symbol of the alphabet (used.size() + 2 symbols), written as
    // the first length and then steps. Coded symbols take the canonical codes of their table's
    // lengths, which must give each a code.
    std::vector<std::vector<int>> lengths;
    std::vector<int> symbols;  // RUNA 0, RUNB 1, move-to-front places + 1, end of block
    // Bits written as they are after the coded symbols: (value, count) pairs.
    std::vector<std::pair<std::uint64_t, int>> rawBits;
};

// The fields of a sound block of plain bytes (at most a few thousand: the transform sorts
// naively): first run-length step, transform, move to front, runs, and one code of equal lengths
// for both tables.
BlockFields soundBlock(const QByteArray& plain);
// The block whose bytes before the last run-length step are text, whatever they are (its CRC is
// left 0).
BlockFields blockOfText(const QByteArray& text);
// The block of this last column of the transform and this origin.
BlockFields blockOfTransformed(const QByteArray& lastColumn, std::uint32_t origin);

// The symbols that give these bytes of the last column through move to front and runs.
std::vector<int> symbolsOf(const QByteArray& lastColumn, const std::vector<std::uint8_t>& used);

struct WrittenStream {
    QByteArray stream;           // "BZh" and the level, the block, the end marker
    std::uint64_t blockBit = 0;  // the first bit after the block's magic
    std::uint64_t endBit = 0;    // the first bit of the end marker
};

// One stream with one block; the end marker's CRC is the block's stored one.
WrittenStream writeStream(const BlockFields& fields, int level = 9);
// One stream of these blocks, the end marker's CRC combined from their stored ones.
QByteArray writeStream(const std::vector<BlockFields>& blocks, int level = 9);

}  // namespace korvalen::test
