#include "Bzip2BlockInflater.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The table that says which bytes of a randomised block are flipped: libbz2's own, from the library,
// so that the two decoders can never flip different bytes.
extern "C" {
extern const int BZ2_rNums[512];
}

namespace korvalen {

namespace {

constexpr int kMinGroups = 2;
constexpr int kMaxGroups = 6;
// The two run symbols, one for every byte but the one in front, and the end of the block.
constexpr int kMaxAlphabet = 258;
// What a block of level 9 can use (2 + 900,000 / 50); more may be written, but only these are used.
constexpr int kMaxSelectors = 18002;
constexpr int kGroupSymbols = 50;
constexpr int kMaxCodeBits = 20;
constexpr int kLookupBits = 10;
// Zero bytes after the input: the bit reader loads eight bytes at a time and looks at most one
// group of symbols (50 codes of at most 20 bits) past the end before it checks where it is.
constexpr std::size_t kPadding = 512;
// Input kept for the next block; a piece larger than any block of level 9 is given back after use.
constexpr std::size_t kKeptInput = 3 << 20;

constexpr std::uint32_t kLinkMask = 0xFFFFF;  // 20 bits: a block holds at most 900,000 bytes
constexpr std::uint32_t kStartFlag = 1u << 31;
// Stretches of the permutation followed at once, and about how long each is: enough of them that
// the last few to finish leave little idle.
constexpr int kLanes = 12;
constexpr std::uint32_t kStretch = 1024;
constexpr std::uint32_t kMaxStretches = 1024;
// The lanes write their bytes in chunks of this size.
constexpr std::uint32_t kChunk = 4096;
constexpr std::uint32_t kMaxChunks = 900000 / kChunk + kLanes + 1;

std::uint64_t loadBigEndian64(const unsigned char* at) {
    std::uint64_t value;
    std::memcpy(&value, at, sizeof value);
    if constexpr (std::endian::native == std::endian::little) {
        value = __builtin_bswap64(value);
    }
    return value;
}

// Byte k of the value is at[k], so that the lowest byte found comes first.
std::uint64_t loadLittleEndian64(const unsigned char* at) {
    std::uint64_t value;
    std::memcpy(&value, at, sizeof value);
    if constexpr (std::endian::native == std::endian::big) {
        value = __builtin_bswap64(value);
    }
    return value;
}

std::uint32_t loadBigEndian32(const unsigned char* at) {
    std::uint32_t value;
    std::memcpy(&value, at, sizeof value);
    if constexpr (std::endian::native == std::endian::little) {
        value = __builtin_bswap32(value);
    }
    return value;
}

// bzip2's CRC-32 (polynomial 0x04C11DB7, most significant bit first), eight bytes a step: table k
// holds what a byte adds once k more bytes have followed it. A plain array: the checked indexing of
// the library's containers would cost a compare per byte.
struct CrcTables {
    std::uint32_t table[8][256];
};

constexpr CrcTables makeCrcTables() {
    CrcTables tables{};
    for (std::uint32_t byte = 0; byte < 256; ++byte) {
        std::uint32_t crc = byte << 24;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
        }
        tables.table[0][byte] = crc;
    }
    for (int k = 1; k < 8; ++k) {
        for (int byte = 0; byte < 256; ++byte) {
            const std::uint32_t before = tables.table[k - 1][byte];
            tables.table[k][byte] = (before << 8) ^ tables.table[0][before >> 24];
        }
    }
    return tables;
}

constexpr CrcTables kCrcTables = makeCrcTables();
constexpr const std::uint32_t (&kCrc)[8][256] = kCrcTables.table;

std::uint32_t updateCrc(std::uint32_t crc, const unsigned char* bytes, std::size_t count) {
    for (; count >= 8; count -= 8, bytes += 8) {
        const std::uint32_t a = loadBigEndian32(bytes) ^ crc;
        const std::uint32_t b = loadBigEndian32(bytes + 4);
        crc = kCrc[7][a >> 24] ^ kCrc[6][(a >> 16) & 0xFF] ^ kCrc[5][(a >> 8) & 0xFF] ^ kCrc[4][a & 0xFF] ^
              kCrc[3][b >> 24] ^ kCrc[2][(b >> 16) & 0xFF] ^ kCrc[1][(b >> 8) & 0xFF] ^ kCrc[0][b & 0xFF];
    }
    for (; count > 0; --count, ++bytes) {
        crc = (crc << 8) ^ kCrc[0][(crc >> 24) ^ *bytes];
    }
    return crc;
}

// Moves list[k] to the front of the 256 entries of list (16-byte aligned). Within the first 16 the
// chunk is rebuilt in a register and stored whole, which most symbols of text need: a store of one
// byte beside the chunk's would keep the next symbol's load of the chunk waiting until both reach
// the cache. Further down, the C library's move is the fastest there is on the machine.
inline void moveToFront(std::uint8_t* list, unsigned k) {
#if defined(__SSE2__)
    if (k < 16) {
        auto* const chunk = reinterpret_cast<__m128i*>(list);
        const __m128i v = _mm_load_si128(chunk);
        const __m128i moved = _mm_or_si128(_mm_slli_si128(v, 1), _mm_cvtsi32_si128(list[k]));
        const __m128i places = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
        const __m128i upToK = _mm_cmplt_epi8(places, _mm_set1_epi8(static_cast<char>(k + 1)));
        _mm_store_si128(chunk, _mm_or_si128(_mm_and_si128(upToK, moved), _mm_andnot_si128(upToK, v)));
        return;
    }
#endif
    const std::uint8_t chosen = list[k];
    std::memmove(list + 1, list, k);
    list[0] = chosen;
}

}  // namespace

// Bits read from the most significant of the first byte on: a 64-bit window refilled eight bytes at
// a time, so that one refill always leaves at least 56 bits to look at.
struct Bzip2BlockInflater::BitCursor {
    const unsigned char* base;
    const unsigned char* next;
    std::uint64_t window = 0;
    unsigned held = 0;  // bits of window that are the input's, from the top

    BitCursor(const unsigned char* bytes, std::uint64_t firstBit) : base(bytes), next(bytes + firstBit / 8) {
        refill();
        skip(static_cast<unsigned>(firstBit % 8));
    }
    void refill() {
        window |= loadBigEndian64(next) >> held;
        next += (63 - held) >> 3;
        held |= 56;
    }
    std::uint64_t position() const { return static_cast<std::uint64_t>(next - base) * 8 - held; }
    // 1 <= count <= 32, with count bits held.
    std::uint32_t peek(unsigned count) const { return static_cast<std::uint32_t>(window >> (64 - count)); }
    void skip(unsigned count) {
        window <<= count;
        held -= count;
    }
    // For the block's fields: false, with nothing read, when the bits run past end.
    bool take(unsigned count, std::uint32_t& value, std::uint64_t end) {
        if (position() + count > end) {
            return false;
        }
        refill();
        value = peek(count);
        skip(count);
        return true;
    }
};

// One coding table: a lookup of the next kLookupBits bits, and for the codes longer than that the
// canonical order, the highest code of each length and where its symbols begin. An incomplete or
// overfull table decodes as libbz2's does: at the shortest length whose highest code is not below
// the bits.
struct Bzip2BlockInflater::Table {
    std::uint16_t lookup[1 << kLookupBits];  // symbol << 5 | length; 0 for a longer code
    std::int64_t limit[kMaxCodeBits + 1];
    std::int64_t base[kMaxCodeBits + 1];
    std::uint16_t sorted[kMaxAlphabet];
    int shortest = 0;
    int longest = 0;

    void build(const std::uint8_t* lengths, int alphabet) {
        int count[kMaxCodeBits + 1] = {};
        shortest = kMaxCodeBits;
        longest = 0;
        for (int s = 0; s < alphabet; ++s) {
            ++count[lengths[s]];
            shortest = std::min<int>(shortest, lengths[s]);
            longest = std::max<int>(longest, lengths[s]);
        }
        int at = 0;
        for (int length = shortest; length <= longest; ++length) {
            for (int s = 0; s < alphabet; ++s) {
                if (lengths[s] == length) {
                    sorted[at++] = static_cast<std::uint16_t>(s);
                }
            }
        }
        std::memset(lookup, 0, sizeof lookup);
        std::int64_t first = 0;  // the first code of this length
        int shorter = 0;
        for (int length = shortest; length <= longest; ++length) {
            limit[length] = first + count[length] - 1;
            base[length] = first - shorter;
            if (length <= kLookupBits) {
                const std::int64_t last =
                    std::min<std::int64_t>(limit[length], (std::int64_t{1} << length) - 1);
                const int spread = kLookupBits - length;
                for (std::int64_t code = first; code <= last; ++code) {
                    const auto entry = static_cast<std::uint16_t>(sorted[code - base[length]] << 5 | length);
                    std::fill_n(lookup + (code << spread), std::size_t{1} << spread, entry);
                }
            }
            shorter += count[length];
            first = (limit[length] + 1) << 1;
        }
    }

    // A code longer than the lookup: the symbol, or -1 when no length up to the longest fits.
    int decodeLong(std::uint64_t window, unsigned& length) const {
        for (int l = std::max(kLookupBits + 1, shortest); l <= longest; ++l) {
            const auto code = static_cast<std::int64_t>(window >> (64 - l));
            if (code <= limit[l]) {
                length = static_cast<unsigned>(l);
                return sorted[code - base[l]];
            }
        }
        return -1;
    }
};

Bzip2BlockInflater::Bzip2BlockInflater()
    : tables_(new Table[kMaxGroups]),
      selectors_(new std::uint8_t[kMaxSelectors]),
      stretches_(new std::uint32_t[4 * kMaxStretches]),
      chunkNext_(new std::uint32_t[kMaxChunks]) {}

Bzip2BlockInflater::~Bzip2BlockInflater() = default;

unsigned char* Bzip2BlockInflater::input(std::size_t count) {
    const std::size_t need = count + kPadding;
    if (workSize_ < need || (workSize_ > kKeptInput && need <= kKeptInput)) {
        work_.reset();
        work_.reset(new unsigned char[need]);
        workSize_ = need;
    }
    inputSize_ = count;
    std::memset(work_.get() + count, 0, kPadding);
    ready_ = false;
    return work_.get();
}

Bzip2BlockInflater::Verdict Bzip2BlockInflater::decode(const unsigned char* bytes, std::uint64_t firstBit,
                                                       std::uint64_t endBit, int level) {
    if (endBit < firstBit) {
        return fail("not a block of a bzip2 stream");
    }
    const std::size_t from = firstBit / 8;
    const std::size_t to = (endBit + 7) / 8;
    unsigned char* copy = input(to - from);
    std::memcpy(copy, bytes + from, to - from);
    const Verdict verdict = decode(firstBit - from * 8, endBit - from * 8, level);
    endedAt_ += from * 8;
    return verdict;
}

Bzip2BlockInflater::Verdict Bzip2BlockInflater::fail(const char* why) {
    why_ = why;
    return Verdict::Broken;
}

Bzip2BlockInflater::Verdict Bzip2BlockInflater::decode(std::uint64_t firstBit, std::uint64_t endBit,
                                                       int level) {
    ready_ = false;
    why_ = "";
    endBit = std::min<std::uint64_t>(endBit, std::uint64_t{inputSize_} * 8);
    if (work_ == nullptr || level < 1 || level > 9 || firstBit > endBit) {
        return fail("not a block of a bzip2 stream");
    }
    blockMax_ = 100000u * static_cast<std::uint32_t>(level);
    // One entry more than the block may hold: the walk's lanes with nothing to do circle on it.
    if (ttSize_ < blockMax_ + 1) {
        tt_.reset();
        tt_.reset(new std::uint32_t[blockMax_ + 1]);
        ttSize_ = blockMax_ + 1;
    }
    BitCursor bits(work_.get(), firstBit);
    Verdict verdict = readHeader(bits, endBit);
    if (verdict == Verdict::Ended) {
        verdict = readSymbols(bits, endBit);
    }
    if (verdict != Verdict::Ended) {
        return verdict;
    }
    unwind();
    return Verdict::Ended;
}

Bzip2BlockInflater::Verdict Bzip2BlockInflater::readHeader(BitCursor& bits, std::uint64_t end) {
    std::uint32_t value = 0;
    if (!bits.take(32, storedCrc_, end) || !bits.take(1, value, end)) {
        return Verdict::Short;
    }
    randomised_ = value != 0;
    if (!bits.take(24, origin_, end)) {
        return Verdict::Short;
    }
    if (origin_ >= blockMax_) {
        return fail("the origin pointer lies past any block of the level");
    }

    std::uint32_t ranges = 0;
    if (!bits.take(16, ranges, end)) {
        return Verdict::Short;
    }
    inUse_ = 0;
    for (int range = 0; range < 16; ++range) {
        if (ranges & (0x8000u >> range)) {
            std::uint32_t used = 0;
            if (!bits.take(16, used, end)) {
                return Verdict::Short;
            }
            for (int i = 0; i < 16; ++i) {
                if (used & (0x8000u >> i)) {
                    symbolToByte_[inUse_++] = static_cast<std::uint8_t>(range * 16 + i);
                }
            }
        }
    }
    if (inUse_ == 0) {
        return fail("the block uses no byte");
    }

    std::uint32_t groups = 0;
    std::uint32_t selectors = 0;
    if (!bits.take(3, groups, end)) {
        return Verdict::Short;
    }
    if (groups < kMinGroups || groups > kMaxGroups) {
        return fail("the block has a number of coding tables bzip2 does not allow");
    }
    groups_ = static_cast<int>(groups);
    if (!bits.take(15, selectors, end)) {
        return Verdict::Short;
    }
    if (selectors == 0) {
        return fail("the block has no selectors");
    }
    for (std::uint32_t i = 0; i < selectors; ++i) {
        std::uint32_t rank = 0;
        for (;;) {
            std::uint32_t bit = 0;
            if (!bits.take(1, bit, end)) {
                return Verdict::Short;
            }
            if (bit == 0) {
                break;
            }
            if (++rank >= groups) {
                return fail("a selector names a coding table the block does not have");
            }
        }
        if (i < kMaxSelectors) {
            selectors_[i] = static_cast<std::uint8_t>(rank);
        }
    }
    selectorCount_ = static_cast<int>(std::min<std::uint32_t>(selectors, kMaxSelectors));
    std::uint8_t order[kMaxGroups];
    for (int g = 0; g < groups_; ++g) {
        order[g] = static_cast<std::uint8_t>(g);
    }
    for (int i = 0; i < selectorCount_; ++i) {
        const std::uint8_t rank = selectors_[i];
        const std::uint8_t table = order[rank];
        std::memmove(order + 1, order, rank);
        order[0] = table;
        selectors_[i] = table;
    }

    const int alphabet = inUse_ + 2;
    std::uint8_t lengths[kMaxAlphabet];
    for (int g = 0; g < groups_; ++g) {
        std::uint32_t length = 0;
        if (!bits.take(5, length, end)) {
            return Verdict::Short;
        }
        for (int s = 0; s < alphabet; ++s) {
            for (;;) {
                if (length < 1 || length > kMaxCodeBits) {
                    return fail("a code length lies outside 1 to 20");
                }
                std::uint32_t bit = 0;
                if (!bits.take(1, bit, end)) {
                    return Verdict::Short;
                }
                if (bit == 0) {
                    break;
                }
                if (!bits.take(1, bit, end)) {
                    return Verdict::Short;
                }
                length = bit ? length - 1 : length + 1;
            }
            lengths[s] = static_cast<std::uint8_t>(length);
        }
        tables_[g].build(lengths, alphabet);
    }
    return Verdict::Ended;
}

Bzip2BlockInflater::Verdict Bzip2BlockInflater::readSymbols(BitCursor& cursor, std::uint64_t end) {
    // A copy of the cursor the compiler can keep in registers: the bytes stored below could be the
    // caller's for all it knows.
    BitCursor bits = cursor;
    const int endOfBlock = inUse_ + 1;
    std::uint32_t* const tt = tt_.get();
    const std::uint32_t most = blockMax_;
    std::uint32_t n = 0;
    alignas(16) std::uint8_t list[256];
    std::memcpy(list, symbolToByte_, 256);
    std::memset(counts_, 0, sizeof counts_);
    std::uint32_t run = 0;  // copies of the front byte owed, from the run symbols so far
    unsigned digit = 0;
    // A failure is the block's only if the bits it rests on were all given.
    const auto broken = [&](const char* why) { return bits.position() > end ? Verdict::Short : fail(why); };

    for (int group = 0;; ++group) {
        if (bits.position() > end) {
            return Verdict::Short;
        }
        if (group == selectorCount_) {
            return fail("the block has more symbols than its selectors cover");
        }
        const Table& table = tables_[selectors_[group]];
        for (int i = 0; i < kGroupSymbols; ++i) {
            bits.refill();
            const std::uint16_t entry = table.lookup[bits.peek(kLookupBits)];
            unsigned length = entry & 31u;
            int symbol = entry >> 5;
            if (length == 0) {
                symbol = table.decodeLong(bits.window, length);
                if (symbol < 0) {
                    bits.skip(static_cast<unsigned>(table.longest));
                    return broken("a code matches no symbol");
                }
            }
            bits.skip(length);
            if (symbol <= 1) {
                // Runs are written in bijective base 2, least significant digit first.
                run += static_cast<std::uint32_t>(symbol + 1) << digit;
                ++digit;
                if (run > most - n) {
                    return broken("a run overflows the block");
                }
                continue;
            }
            if (run > 0) {
                const std::uint8_t front = list[0];
                std::fill_n(tt + n, run, front);
                counts_[front] += run;
                n += run;
                run = 0;
                digit = 0;
            }
            if (symbol == endOfBlock) {
                if (bits.position() > end) {
                    return Verdict::Short;
                }
                endedAt_ = bits.position();
                if (origin_ >= n) {
                    return fail("the origin pointer lies past the block's end");
                }
                length_ = n;
                return Verdict::Ended;
            }
            if (n == most) {
                return broken("the block holds more bytes than its level allows");
            }
            moveToFront(list, static_cast<unsigned>(symbol - 1));
            const std::uint8_t byte = list[0];
            tt[n++] = byte;
            ++counts_[byte];
        }
    }
}

// The inverse transform. Each entry of tt gets the place of the byte that follows its own in the
// block; following those links from the origin gives the bytes in order. Every step is a load that
// misses the cache, and each depends on the one before, so the permutation is cut at marked entries
// into stretches that are followed side by side; each lane writes its stretches' bytes one after the
// other into chunks of its own, and the stretches are then copied out in the order they follow each
// other, into tt's own memory, which nothing needs any more.
void Bzip2BlockInflater::unwind() {
    std::uint32_t* const tt = tt_.get();
    const std::uint32_t n = length_;
    std::uint32_t next[256];
    std::uint32_t sum = 0;
    for (int byte = 0; byte < 256; ++byte) {
        next[byte] = sum;
        sum += counts_[byte];
    }
    for (std::uint32_t i = 0; i < n; ++i) {
        tt[next[tt[i] & 0xFF]++] |= i << 8;
    }

    // Stretch 0 begins where the block's first byte is; the others at evenly spaced entries. Every
    // stretch ends before the next marked entry, the one of stretch 0 included.
    std::uint32_t* const starts = stretches_.get();
    const std::uint32_t first = (tt[origin_] >> 8) & kLinkMask;
    const std::uint32_t wanted = std::clamp<std::uint32_t>(n / kStretch, 1, kMaxStretches);
    stretchCount_ = 0;
    starts[stretchCount_++] = first;
    for (std::uint32_t m = 1; m < wanted; ++m) {
        const auto at = static_cast<std::uint32_t>(std::uint64_t{m} * n / wanted);
        if (at != first) {
            starts[stretchCount_++] = at;
        }
    }
    for (std::uint32_t m = 0; m < stretchCount_; ++m) {
        tt[starts[m]] |= kStartFlag;
    }
    // Every lane's chunks are full but its last.
    const std::size_t arena = (n / kChunk + kLanes + 1) * kChunk;
    if (workSize_ < arena) {
        work_.reset();
        work_.reset(new unsigned char[arena]);
        workSize_ = arena;
    }
    walk();

    // The stretches that stretch 0 leads to, in order, make one cycle of the permutation: the whole
    // block when the block is sound, else (as in a block of one repeated pattern) a part of it that
    // repeats.
    const std::uint32_t* const lengths = starts + kMaxStretches;
    const std::uint32_t* const follows = lengths + kMaxStretches;
    const std::uint32_t* const tapeAt = follows + kMaxStretches;
    const std::uint32_t* const chunkNext = chunkNext_.get();
    const unsigned char* const tapes = work_.get();
    auto* const bytes = reinterpret_cast<unsigned char*>(tt);
    std::uint32_t cycle = 0;
    std::uint32_t m = 0;
    do {
        std::uint32_t left = lengths[m];
        std::uint32_t from = tapeAt[m];
        for (;;) {
            const std::uint32_t chunk = from / kChunk;
            const std::uint32_t part = std::min(left, (chunk + 1) * kChunk - from);
            std::memcpy(bytes + cycle, tapes + from, part);
            cycle += part;
            left -= part;
            if (left == 0) {
                break;
            }
            from = chunkNext[chunk] * kChunk;
        }
        m = follows[m];
    } while (m != 0);

    for (std::uint32_t done = cycle; done < n;) {
        const std::uint32_t copy = std::min(done, n - done);
        std::memcpy(bytes + done, bytes, copy);
        done += copy;
    }
    if (randomised_) {
        std::uint32_t table = 0;
        int toGo = 0;
        for (std::uint32_t i = 0; i < n; ++i) {
            if (toGo == 0) {
                toGo = BZ2_rNums[table];
                table = (table + 1) % 512;
            }
            --toGo;
            if (toGo == 1) {
                bytes[i] ^= 1;
            }
        }
    }
    plain_ = bytes;
    at_ = 0;
    runFrom_ = 0;
    copies_ = 0;
    countMissing_ = false;
    crc_ = 0xFFFFFFFFu;
    ready_ = true;
}

// Follows every stretch to the next marked entry, kLanes at a time, each lane one stretch, writing
// their bytes to the lanes' chunks: which gives each stretch's length, the stretch that follows it
// and where its bytes are. A lane with no stretch left circles on the spare entry past the block,
// writing into a spare chunk, so that every round loads and stores for every lane.
void Bzip2BlockInflater::walk() {
    std::uint32_t* const tt = tt_.get();
    const std::uint32_t* const starts = stretches_.get();
    std::uint32_t* const lengths = stretches_.get() + kMaxStretches;
    std::uint32_t* const follows = lengths + kMaxStretches;
    std::uint32_t* const tapeAt = follows + kMaxStretches;
    std::uint32_t* const chunkNext = chunkNext_.get();
    unsigned char* const tapes = work_.get();
    const std::uint32_t idle = length_;
    tt[idle] = idle << 8;

    // Where each stretch begins, sorted, to find the one a stretch runs into.
    std::pair<std::uint32_t, std::uint32_t> byEntry[kMaxStretches];
    for (std::uint32_t m = 0; m < stretchCount_; ++m) {
        byEntry[m] = {starts[m], m};
    }
    std::sort(byEntry, byEntry + stretchCount_);

    constexpr std::uint32_t kNoChunk = ~0u;
    std::uint32_t entry[kLanes];
    std::uint32_t stretch[kLanes];
    std::uint32_t began[kLanes];  // the round the stretch began in
    unsigned char* out[kLanes];
    unsigned char* stop[kLanes];  // the end of the lane's chunk
    std::uint32_t chunkOf[kLanes];
    unsigned char spare[kChunk];
    std::uint32_t chunks = 0;
    std::uint32_t taken = 0;
    std::uint32_t rounds = 0;
    int active = 0;
    const auto newChunk = [&](int k) {
        if (chunkOf[k] != kNoChunk) {
            chunkNext[chunkOf[k]] = chunks;
        }
        chunkOf[k] = chunks++;
        out[k] = tapes + std::size_t{chunkOf[k]} * kChunk;
        stop[k] = out[k] + kChunk;
    };
    // Starts lane k on the next stretch, past its first entry (which is marked), or idles it.
    const auto begin = [&](int k) {
        if (taken == stretchCount_) {
            entry[k] = idle;
            out[k] = spare;
            stop[k] = spare + kChunk;
            return;
        }
        const std::uint32_t m = taken++;
        if (chunkOf[k] == kNoChunk || out[k] == stop[k]) {
            newChunk(k);
        }
        tapeAt[m] = static_cast<std::uint32_t>(out[k] - tapes);
        const std::uint32_t e = tt[starts[m]];
        *out[k]++ = static_cast<unsigned char>(e);
        stretch[k] = m;
        entry[k] = (e >> 8) & kLinkMask;
        began[k] = rounds;
        ++active;
    };
    for (int k = 0; k < kLanes; ++k) {
        chunkOf[k] = kNoChunk;
        begin(k);
    }

    while (active > 0) {
        // Rounds before the first lane's chunk is full: every lane stores one byte a round.
        std::ptrdiff_t room = kChunk;
        for (int k = 0; k < kLanes; ++k) {
            room = std::min(room, stop[k] - out[k]);
        }
        for (; room > 0; --room) {
            std::uint32_t e[kLanes];
            std::uint32_t seen = 0;
#pragma GCC unroll 16
            for (int k = 0; k < kLanes; ++k) {
                e[k] = tt[entry[k]];
                *out[k]++ = static_cast<unsigned char>(e[k]);
                seen |= e[k];
            }
            ++rounds;
            const bool ended = (seen & kStartFlag) != 0;
            if (ended) {
                for (int k = 0; k < kLanes; ++k) {
                    if (e[k] & kStartFlag) {
                        --out[k];  // the marked entry's byte is the next stretch's first
                        lengths[stretch[k]] = rounds - began[k];
                        follows[stretch[k]] =
                            std::lower_bound(byEntry, byEntry + stretchCount_,
                                             std::pair<std::uint32_t, std::uint32_t>{entry[k], 0})
                                ->second;
                        --active;
                        begin(k);
                        e[k] = entry[k] << 8;  // the new stretch's next entry is loaded next round
                    }
                }
            }
#pragma GCC unroll 16
            for (int k = 0; k < kLanes; ++k) {
                entry[k] = (e[k] >> 8) & kLinkMask;
            }
            if (ended) {
                break;
            }
        }
        for (int k = 0; k < kLanes; ++k) {
            if (out[k] == stop[k]) {
                if (entry[k] == idle) {
                    out[k] = spare;
                } else {
                    newChunk(k);
                }
            }
        }
    }
}

// The last step: four equal bytes are followed by a count of further copies of them (a count is
// no byte of a run itself). Between runs the bytes are copied as they are, found eight at a time.
std::size_t Bzip2BlockInflater::read(unsigned char* out, std::size_t room) {
    if (!ready_) {
        return 0;
    }
    // The state in locals: stores through out could otherwise be the members' own.
    const unsigned char* const bytes = plain_;
    const std::uint32_t n = length_;
    std::uint32_t at = at_;
    std::uint32_t from = runFrom_;
    std::uint32_t copies = copies_;
    unsigned char* o = out;
    unsigned char* const end = out + room;
    while (o < end) {
        if (copies > 0) {
            const auto k =
                static_cast<std::uint32_t>(std::min<std::size_t>(copies, static_cast<std::size_t>(end - o)));
            std::memset(o, bytes[at - 2], k);
            o += k;
            copies -= k;
            continue;
        }
        if (at == n) {
            break;
        }
        // The first run of four that ends at or after at, begins at or after from, and ends within
        // what there is room for: looking further would be looking again at the next call.
        const auto limit =
            static_cast<std::uint32_t>(at + std::min<std::size_t>(n - at, static_cast<std::size_t>(end - o)));
        std::uint32_t q = std::max(at, from + 3);
        bool found = false;
        for (; q < limit; q += 8) {
            const unsigned char* p = bytes + (q - 3);
            const std::uint64_t x = loadLittleEndian64(p);
            const std::uint64_t differ = (x ^ loadLittleEndian64(p + 1)) | (x ^ loadLittleEndian64(p + 2)) |
                                         (x ^ loadLittleEndian64(p + 3));
            const std::uint64_t zero = (differ - 0x0101010101010101ull) & ~differ & 0x8080808080808080ull;
            if (zero != 0) {
                q += static_cast<std::uint32_t>(__builtin_ctzll(zero)) / 8;
                found = q < limit;
                break;
            }
        }
        // The bytes up to the run's last, as they are, then its count.
        const std::uint32_t plain = (found ? q + 1 : limit) - at;
        std::memcpy(o, bytes + at, plain);
        o += plain;
        at += plain;
        if (found) {
            if (at == n) {
                countMissing_ = true;
            } else {
                copies = bytes[at];
                at += 1;
                from = at;
            }
        }
    }
    at_ = at;
    runFrom_ = from;
    copies_ = copies;
    crc_ = updateCrc(crc_, out, static_cast<std::size_t>(o - out));
    return static_cast<std::size_t>(o - out);
}

Bzip2BlockInflater::Verdict Bzip2BlockInflater::finish() {
    if (!ready_ || at_ != length_ || copies_ != 0) {
        return fail("the block is not all read");
    }
    if (countMissing_) {
        return fail("the block ends where the count of a run belongs");
    }
    if (~crc_ != storedCrc_) {
        return fail("the block's CRC is wrong");
    }
    return Verdict::Ended;
}

}  // namespace korvalen
