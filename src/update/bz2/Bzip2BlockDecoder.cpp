#include "Bzip2BlockDecoder.h"

#include "Bzip2BlockInflater.h"
#include "Bzip2BlockWrapper.h"
#include "Bzip2MarkScanner.h"
#include "DecodePool.h"
#include "update/Decompress.h"
#include "update/UpdateLog.h"

#include <QByteArray>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvalen {

namespace {

constexpr qint64 kReadPiece = 1 << 20;
// The unit of buffer memory: a block's compressed bytes and its plain bytes travel in pages.
constexpr qsizetype kPageBytes = 128 * 1024;
// Decoded bytes the blocks after the one being written may hold back, per block in flight: a
// level-9 block of ordinary data unpacks to about 0.9 MB, so only blocks of long runs, which
// unpack to up to 46 MB, ever wait for their turn with their decoding half done.
constexpr qint64 kHeldBackPerBlock = 1 << 20;
// What the block being written may hold before its thread waits for the writer.
constexpr qint64 kWriteBacklog = 1 << 20;
// Blocks as bzip2 writers make them stay below about 2.3 MB (900,000 symbols of at most 20 bits,
// and their tables); a piece between two marks beyond this is a block padded on purpose or no
// bzip2 at all. It is left to decompressStream, so that what the reader holds stays bounded.
constexpr qint64 kLargestPiece = 8 << 20;
// A chance mark is rare (one in 2^47 bit positions); a block that one join does not mend is
// damaged, and past this many the stream is left to decompressStream to judge.
constexpr int kMostJoins = 8;

// The calling thread waits for a block at most a progress interval before it asks stop again, but
// no less than this: an interval of 0 would have it spin.
constexpr std::chrono::milliseconds kShortestWait{10};

constexpr std::uint64_t kHeaderBits = 32;
constexpr std::uint64_t kEndMarkerBits = 80;

std::uint32_t rotateLeft1(std::uint32_t value) {
    return (value << 1) | (value >> 31);
}

class DecodeFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Stopped : public std::runtime_error {
public:
    Stopped() : std::runtime_error("stopped") {}
};

// Each thread keeps one inflater, and with it the memory a block is rebuilt in (about 4.5 MB at
// level 9), for good: asked for afresh every 30 ms on every thread, the C library would either map
// fresh pages each time or keep what was freed in per-thread heaps that only grow.
thread_local Bzip2BlockInflater threadInflater;

enum class PieceResult {
    Whole,      // one whole block, its CRC right; every byte of it delivered
    Broken,     // the original stream's decoder fails on these bits too: the stream is damaged
    Short,      // the block goes on past the cut: join the next piece
    Odd,        // anything blocks alone cannot decide
    Abandoned,  // deliver() said stop
};

// Decodes a wrapped piece (Bzip2BlockWrapper) and hands its block's bytes to deliver in pieces of
// at most kPageBytes. The block's symbols are all read before its first byte comes out, so a piece
// that is not a whole block is Short, or Broken, before any of it is delivered; a failure on the
// piece's own bits is one that the original stream's decoder meets on the same bits.
//
// piece is the buffer the bytes are decoded into; deliver(piece) takes them and leaves in piece a
// buffer to go on with (the same or another). inputSpent() runs once the piece's bits are no longer
// needed.
template <typename Deliver, typename InputSpent>
PieceResult decodePiece(const Bzip2BlockWrapper::Wrapped& input, QByteArray& piece, Deliver&& deliver,
                        InputSpent&& inputSpent) {
    Bzip2BlockInflater& inflater = threadInflater;
    const int level = input.pages.front().at(3) - '0';
    const std::uint64_t first = input.cutBit + Bzip2MarkScanner::kMagicBits;
    const std::uint64_t end = static_cast<std::uint64_t>(input.blockEnd) * 8;
    const auto from = static_cast<qsizetype>(first / 8);
    unsigned char* bytes = inflater.input(static_cast<std::size_t>(input.blockEnd - from));
    qsizetype at = 0;
    for (const QByteArray& page : input.pages) {
        const qsizetype begin = std::max(from, at);
        const qsizetype stop = std::min(input.blockEnd, at + page.size());
        if (begin < stop) {
            std::memcpy(bytes + (begin - from), page.constData() + (begin - at),
                        static_cast<std::size_t>(stop - begin));
        }
        at += page.size();
    }
    inputSpent();
    const std::uint64_t shift = static_cast<std::uint64_t>(from) * 8;
    const Bzip2BlockInflater::Verdict verdict = inflater.decode(first - shift, end - shift, level);
    if (verdict == Bzip2BlockInflater::Verdict::Short) {
        return PieceResult::Short;
    }
    // A block whose symbols end before the cut is followed by bits that are no mark.
    if (verdict == Bzip2BlockInflater::Verdict::Broken || inflater.endedAt() != end - shift) {
        return PieceResult::Broken;
    }
    for (;;) {
        piece.resize(kPageBytes);
        const std::size_t got = inflater.read(reinterpret_cast<unsigned char*>(piece.data()),
                                              static_cast<std::size_t>(piece.size()));
        if (got == 0) {
            break;
        }
        piece.truncate(static_cast<qsizetype>(got));
        if (!deliver(piece)) {
            return PieceResult::Abandoned;
        }
    }
    return inflater.finish() == Bzip2BlockInflater::Verdict::Ended ? PieceResult::Whole : PieceResult::Broken;
}

// What the writer and the threads decoding its blocks share. Every field is guarded by lock.
struct Slot {
    std::deque<QByteArray> pieces;  // delivered, not yet taken by the writer
    qint64 held = 0;
    bool finished = false;
    bool abandoned = false;
    PieceResult result = PieceResult::Odd;
};

struct Shared {
    std::mutex lock;
    std::condition_variable changed;  // pieces delivered or taken, a slot finished, the head moved
    const Slot* head = nullptr;       // the slot being written
    qint64 held = 0;                  // bytes in all slots' pieces
    qint64 heldBudget = 0;
    qint64 peakHeld = 0;
    bool cancelled = false;
    int running = 0;
    // Pages handed back for the next block, so that memory is taken once and reused: one kind of
    // buffer for both a block's compressed bytes, which the inflater has copied before the block's
    // first plain byte comes out, and its plain bytes, written once the block's turn comes.
    std::vector<QByteArray> spares;
    std::size_t keep = 0;

    QByteArray takeSpare() {
        QByteArray page;
        if (!spares.empty()) {
            page = std::move(spares.back());
            spares.pop_back();
        }
        return page;
    }
    void keepSpare(QByteArray&& page) {
        if (spares.size() < keep && page.capacity() >= kPageBytes) {
            spares.push_back(std::move(page));
        }
        page = QByteArray();
    }
};

void decodeSlot(Shared& shared, Slot& slot, Bzip2BlockWrapper::Wrapped wrapped) {
    QByteArray piece;
    {
        std::lock_guard guard(shared.lock);
        if (shared.cancelled || slot.abandoned) {
            slot.finished = true;
            slot.result = PieceResult::Abandoned;
            shared.changed.notify_all();
            return;
        }
        ++shared.running;
        piece = shared.takeSpare();
    }
    const auto deliver = [&](QByteArray& full) {
        std::unique_lock guard(shared.lock);
        if (shared.cancelled || slot.abandoned) {
            return false;
        }
        slot.held += full.size();
        shared.held += full.size();
        slot.pieces.push_back(std::move(full));
        full = shared.takeSpare();
        shared.peakHeld = std::max(shared.peakHeld, shared.held);
        shared.changed.notify_all();
        // The writer drains only the head; later blocks wait once the budget is spent, the head
        // once its own backlog is. The head is always running, so this always ends.
        shared.changed.wait(guard, [&] {
            if (shared.cancelled || slot.abandoned) {
                return true;
            }
            return shared.head == &slot ? slot.held < kWriteBacklog : shared.held < shared.heldBudget;
        });
        return !shared.cancelled && !slot.abandoned;
    };
    const auto inputSpent = [&] {
        std::lock_guard guard(shared.lock);
        for (QByteArray& page : wrapped.pages) {
            shared.keepSpare(std::move(page));
        }
    };
    PieceResult result = PieceResult::Odd;
    try {
        result = decodePiece(wrapped, piece, deliver, inputSpent);
    } catch (const std::exception&) {
        result = PieceResult::Odd;  // memory
    }
    std::lock_guard guard(shared.lock);
    for (QByteArray& page : wrapped.pages) {
        shared.keepSpare(std::move(page));
    }
    shared.keepSpare(std::move(piece));
    slot.finished = true;
    slot.result = result;
    --shared.running;
    shared.changed.notify_all();
}

// A piece of the stream between two marks (or from the last mark to the source's end).
struct Piece {
    std::uint64_t first = 0;
    std::uint64_t end = 0;
    Bzip2Mark::Kind kind = Bzip2Mark::Kind::Block;
    bool last = false;  // no mark after it: it runs to the end of the source
    std::uint32_t crc = 0;
    std::shared_ptr<Slot> slot;  // a block piece being decoded on the pool
};

// Where decompressStream writes when it takes over: the bytes the block decoder has written
// already are dropped, the rest go on to the target.
class SkippingDevice : public QIODevice {
public:
    SkippingDevice(QIODevice& target, qint64 skip) : target_(target), skip_(skip) {
        open(QIODevice::WriteOnly);
    }

protected:
    qint64 readData(char*, qint64) override { return -1; }
    qint64 writeData(const char* data, qint64 length) override {
        const qint64 drop = std::min(skip_, length);
        skip_ -= drop;
        if (length > drop && target_.write(data + drop, length - drop) != length - drop) {
            setErrorString(target_.errorString());
            return -1;
        }
        return length;
    }

private:
    QIODevice& target_;
    qint64 skip_;
};

class ProgressClock {
public:
    explicit ProgressClock(const Bzip2BlockDecoder::Options& options) : options_(options) {}

    // Never back: when decompressStream takes over from the stream's start, the count stays where
    // the blocks had brought it until decompressStream passes it.
    void show(qint64 consumed, bool always) {
        if (!options_.progress || consumed <= shown_) {
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        if (!always && shown_ >= 0 && now - last_ < options_.progressInterval) {
            return;
        }
        last_ = now;
        shown_ = consumed;
        options_.progress(consumed);
    }

private:
    const Bzip2BlockDecoder::Options& options_;
    std::chrono::steady_clock::time_point last_{};
    qint64 shown_ = -1;
};

using Outcome = Bzip2BlockDecoder::Outcome;
using Report = Bzip2BlockDecoder::Report;

// One call of decompress() on the block-parallel road; everything here but the decoding of the
// queued slots runs on the calling thread.
class BlockRun {
public:
    BlockRun(QIODevice& source, QIODevice& target, DecodePool& pool,
             const Bzip2BlockDecoder::Options& options, int inFlight)
        : source_(source),
          target_(target),
          pool_(pool),
          options_(options),
          inFlight_(inFlight),
          start_(source.pos()),
          clock_(options),
          shared_(std::make_shared<Shared>()) {
        shared_->heldBudget = kHeldBackPerBlock * inFlight;
        // What may be held back, and pages enough for the compressed bytes of every block in flight
        // (a level-9 block of random bytes takes about 0.9 MB).
        shared_->keep = static_cast<std::size_t>((shared_->heldBudget + kWriteBacklog) / kPageBytes +
                                                 (1 << 20) / kPageBytes * (inFlight + pool.threads()));
    }

    ~BlockRun() {
        // No thread of the pool touches this run's slots once it has returned; queued slots that
        // start later see the cancel and leave at once.
        std::unique_lock guard(shared_->lock);
        shared_->cancelled = true;
        shared_->changed.notify_all();
        shared_->changed.wait(guard, [&] { return shared_->running == 0; });
    }

    BlockRun(const BlockRun&) = delete;
    BlockRun& operator=(const BlockRun&) = delete;

    Report run() {
        try {
            report_.outcome = decode();
        } catch (const Stopped&) {
            report_.outcome = Outcome::Stopped;
        } catch (const std::exception& e) {
            qCWarning(lcUpdate, "decompression failed: %s", e.what());
            report_.outcome = Outcome::Failed;
        }
        std::lock_guard guard(shared_->lock);
        report_.peakHeldBytes = shared_->peakHeld;
        return report_;
    }

private:
    Outcome decode();
    Outcome finish(const Piece& end);
    Outcome handOver();
    bool join();
    void commit(std::uint32_t crc, std::uint64_t end);
    bool maySeeMore() const { return !closed_ && !oversized_; }
    bool mayReadAhead() const { return maySeeMore() && static_cast<int>(pieces_.size()) < inFlight_; }
    void advance();
    void readMore();
    void cut(const Bzip2Mark& mark);
    void finishPiece(std::uint64_t end, bool last);
    QByteArray readAgain(qint64 from, qint64 count);
    void write(const QByteArray& bytes);
    void checkStop() {
        if (options_.stop && options_.stop()) {
            throw Stopped();
        }
    }
    void abandon(Piece& piece) {
        if (piece.slot) {
            std::lock_guard guard(shared_->lock);
            piece.slot->abandoned = true;
            if (shared_->head == piece.slot.get()) {
                shared_->head = nullptr;
            }
            shared_->held -= piece.slot->held;
            piece.slot->held = 0;
            piece.slot->pieces.clear();
            shared_->changed.notify_all();
        }
    }

    QIODevice& source_;
    QIODevice& target_;
    DecodePool& pool_;
    const Bzip2BlockDecoder::Options& options_;
    const int inFlight_;
    const qint64 start_;
    ProgressClock clock_;
    std::shared_ptr<Shared> shared_;
    Report report_;

    // The reader: bytes [windowStart_, windowStart_ + window_.size()) of the stream, counted from start_.
    QByteArray window_;
    qint64 windowStart_ = 0;
    qint64 readBytes_ = 0;
    std::uint64_t scanFrom_ = kHeaderBits;
    bool atEnd_ = false;      // the source has no more bytes
    bool closed_ = false;     // and the piece after the last mark is in pieces_
    bool oversized_ = false;  // the piece being read outgrew any block
    char level_ = 0;
    std::vector<Bzip2Mark> found_;
    std::deque<Bzip2Mark> marks_;  // found, not yet cut
    bool haveOpen_ = false;
    Bzip2Mark open_;  // the mark that begins the piece still being read

    std::deque<Piece> pieces_;  // read, not yet written, in stream order
    QByteArray joinPiece_;      // what joined pieces decode into
    const Bzip2BlockWrapper::PageSource spare_ = [this] {
        std::lock_guard guard(shared_->lock);
        return shared_->takeSpare();
    };
    std::uint32_t combined_ = 0;
    std::uint64_t committedBits_ = 0;
    qint64 written_ = 0;
};

Outcome BlockRun::decode() {
    advance();
    if (readBytes_ == 0) {
        if (!target_.seek(0)) {
            throw DecodeFailure("cannot return to the start of the target");
        }
        return Outcome::Done;  // nothing left in the source: an empty file
    }
    while (readBytes_ < 4 && !atEnd_) {
        advance();
    }
    const char* header = window_.constData();
    if (readBytes_ < 4 || std::memcmp(header, "BZh", 3) != 0 || header[3] < '1' || header[3] > '9') {
        throw DecodeFailure("not a bzip2 stream");
    }
    level_ = header[3];
    committedBits_ = kHeaderBits;

    for (;;) {
        checkStop();
        clock_.show(static_cast<qint64>(committedBits_ / 8), false);
        if (pieces_.empty()) {
            if (!maySeeMore()) {
                if (oversized_) {
                    return handOver();
                }
                throw DecodeFailure(haveOpen_ ? "the stream ends inside a block"
                                              : "no block after the header");
            }
            advance();
            continue;
        }
        Piece& head = pieces_.front();
        if (head.kind == Bzip2Mark::Kind::End) {
            return finish(head);
        }
        if (head.last) {
            // No end marker follows anywhere: decompressStream runs out of bytes inside this block.
            throw DecodeFailure("the stream ends before its end-of-stream marker");
        }
        if (!head.slot) {
            // Too short to hold a block.
            if (!join()) {
                return handOver();
            }
            continue;
        }
        Slot& slot = *head.slot;
        std::deque<QByteArray> taken;
        bool finished = false;
        PieceResult result = PieceResult::Odd;
        {
            std::unique_lock guard(shared_->lock);
            if (shared_->head != &slot) {
                shared_->head = &slot;
                shared_->changed.notify_all();
            }
            const auto ready = [&] { return !slot.pieces.empty() || slot.finished; };
            if (!ready() && !mayReadAhead()) {
                shared_->changed.wait_for(guard, std::max(options_.progressInterval, kShortestWait), ready);
            }
            taken.swap(slot.pieces);
            shared_->held -= slot.held;
            slot.held = 0;
            finished = slot.finished && slot.pieces.empty();
            result = slot.result;
            if (!taken.empty()) {
                shared_->changed.notify_all();
            }
        }
        for (const QByteArray& piece : taken) {
            write(piece);
        }
        if (!taken.empty()) {
            std::lock_guard guard(shared_->lock);
            for (QByteArray& piece : taken) {
                shared_->keepSpare(std::move(piece));
            }
        }
        if (!finished) {
            if (taken.empty() && mayReadAhead()) {
                advance();
            }
            continue;
        }
        switch (result) {
            case PieceResult::Whole:
                commit(head.crc, head.end);
                pieces_.pop_front();
                break;
            case PieceResult::Short:
                if (!join()) {
                    return handOver();
                }
                break;
            case PieceResult::Broken:
                throw DecodeFailure("the block at byte " + std::to_string(head.first / 8) + " is damaged");
            case PieceResult::Odd:
            case PieceResult::Abandoned:
                return handOver();
        }
    }
}

void BlockRun::commit(std::uint32_t crc, std::uint64_t end) {
    combined_ = rotateLeft1(combined_) ^ crc;
    committedBits_ = end;
    ++report_.blocks;
    // The written slot may go, and another take its address; the next head is named afresh.
    std::lock_guard guard(shared_->lock);
    shared_->head = nullptr;
}

// The head piece is not a whole block: a chance mark cut it, or it is damaged. Joins the pieces
// after it one by one and decodes the joined bits on this thread, until a whole block comes out
// or the stream is found damaged. False when decompressStream must decide.
bool BlockRun::join() {
    Piece head = std::move(pieces_.front());
    pieces_.pop_front();
    abandon(head);
    const std::uint64_t first = head.first;
    std::uint64_t end = head.end;
    for (int joins = 1;; ++joins) {
        checkStop();
        while (pieces_.empty() && maySeeMore()) {
            advance();
        }
        if (pieces_.empty()) {
            if (oversized_) {
                return false;
            }
            throw DecodeFailure("the stream ends inside a block");
        }
        Piece next = std::move(pieces_.front());
        pieces_.pop_front();
        abandon(next);
        if (next.last) {
            // The block would need a mark after it; there is none.
            throw DecodeFailure("the block at byte " + std::to_string(first / 8) + " has no end");
        }
        end = next.end;
        ++report_.joins;
        if (joins > kMostJoins || static_cast<qint64>((end - first) / 8) > kLargestPiece) {
            return false;
        }
        if (end - first < Bzip2BlockWrapper::kMinBlockBits) {
            // Still too short to be a block (marks may even overlap), so the block goes on past
            // the next mark as well.
            continue;
        }
        const auto from = static_cast<qint64>(first / 8);
        const qint64 needed = static_cast<qint64>((end + 7) / 8) - from;
        const QByteArray bytes = readAgain(from, needed);
        if (bytes.size() < needed) {
            // The bits were there when the marks were found; a source that has lost them since
            // must not be wrapped past its end.
            throw DecodeFailure("the source has fewer bytes than were read from it before");
        }
        const std::uint64_t shift = first % 8;
        Bzip2BlockWrapper::Wrapped wrapped =
            Bzip2BlockWrapper::wrap(level_, reinterpret_cast<const unsigned char*>(bytes.constData()), shift,
                                    shift + (end - first), kPageBytes, spare_);
        bool writeFailed = false;
        const auto deliver = [&](QByteArray& piece) {
            try {
                write(piece);
            } catch (const DecodeFailure&) {
                writeFailed = true;
                return false;
            }
            return true;
        };
        const PieceResult result = decodePiece(wrapped, joinPiece_, deliver, [] {});
        {
            std::lock_guard guard(shared_->lock);
            for (QByteArray& page : wrapped.pages) {
                shared_->keepSpare(std::move(page));
            }
        }
        if (writeFailed) {
            throw DecodeFailure("cannot write the target: " + target_.errorString().toStdString());
        }
        switch (result) {
            case PieceResult::Whole:
                commit(wrapped.blockCrc, end);
                return true;
            case PieceResult::Short:
                continue;
            case PieceResult::Broken:
                throw DecodeFailure("the block at byte " + std::to_string(first / 8) + " is damaged");
            case PieceResult::Odd:
            case PieceResult::Abandoned:
                return false;
        }
    }
}

// The head is the end marker: its combined CRC must be the blocks', and nothing may follow it.
Outcome BlockRun::finish(const Piece& end) {
    const std::uint64_t streamBits = end.first + kEndMarkerBits;
    const auto streamBytes = static_cast<qint64>((streamBits + 7) / 8);
    const auto from = static_cast<qint64>(end.first / 8);
    // One byte more than the marker needs, to see whether anything follows.
    const QByteArray bytes = readAgain(from, streamBytes - from + 1);
    if (bytes.size() < streamBytes - from) {
        throw DecodeFailure("the stream ends inside its end-of-stream marker");
    }
    const auto stored = static_cast<std::uint32_t>(Bzip2BlockWrapper::readBits(
        reinterpret_cast<const unsigned char*>(bytes.constData()), end.first % 8 + 48, 32));
    if (stored != combined_) {
        throw DecodeFailure("the stream's combined CRC is wrong");
    }
    if (bytes.size() > streamBytes - from) {
        throw DecodeFailure("bytes follow the end of the stream");
    }
    if (!source_.seek(start_ + streamBytes) || !target_.seek(0)) {
        throw DecodeFailure("cannot return to the start of the target");
    }
    clock_.show(streamBytes, true);
    return Outcome::Done;
}

// decompressStream decides from the stream's start; what is written already it writes again
// into nothing, since it comes out the same.
Outcome BlockRun::handOver() {
    report_.handedOver = true;
    for (Piece& piece : pieces_) {
        abandon(piece);
    }
    pieces_.clear();
    if (!source_.seek(start_)) {
        throw DecodeFailure("cannot return to the start of the source");
    }
    SkippingDevice rest(target_, written_);
    bool stopped = false;
    const bool ok = decompressStream(source_, rest, [&] {
        if (options_.stop && options_.stop()) {
            stopped = true;
            throw Stopped();
        }
        clock_.show(source_.pos() - start_, false);
    });
    if (stopped) {
        return Outcome::Stopped;
    }
    if (!ok) {
        return Outcome::Failed;
    }
    if (!target_.seek(0)) {
        throw DecodeFailure("cannot return to the start of the target");
    }
    clock_.show(source_.pos() - start_, true);
    return Outcome::Done;
}

void BlockRun::write(const QByteArray& bytes) {
    if (target_.write(bytes) != bytes.size()) {
        throw DecodeFailure("cannot write the target: " + target_.errorString().toStdString());
    }
    written_ += bytes.size();
}

QByteArray BlockRun::readAgain(qint64 from, qint64 count) {
    const qint64 position = source_.pos();
    QByteArray bytes;
    if (source_.seek(start_ + from)) {
        bytes = source_.read(count);
    }
    if (!source_.seek(position)) {
        throw DecodeFailure("cannot return to the read position of the source");
    }
    return bytes;
}

// One step of the reader: cuts the next mark found, or closes the last piece at the source's
// end, or reads and scans the next piece of the source.
void BlockRun::advance() {
    if (!marks_.empty()) {
        const Bzip2Mark mark = marks_.front();
        marks_.pop_front();
        cut(mark);
    } else if (atEnd_) {
        if (haveOpen_) {
            finishPiece(static_cast<std::uint64_t>(readBytes_) * 8, true);
        }
        closed_ = true;
    } else {
        readMore();
    }
}

void BlockRun::readMore() {
    // Bytes before the piece still open are done with.
    const qint64 keepFrom = haveOpen_ ? static_cast<qint64>(open_.bit / 8) : 0;
    if (keepFrom - windowStart_ >= kReadPiece) {
        window_.remove(0, keepFrom - windowStart_);
        windowStart_ = keepFrom;
    }
    // The progress step, or anybody, may have moved the source in the meantime.
    if (source_.pos() != start_ + readBytes_ && !source_.seek(start_ + readBytes_)) {
        throw DecodeFailure("cannot return to the read position of the source");
    }
    const qsizetype had = window_.size();
    window_.resize(had + kReadPiece);
    const qint64 got = source_.read(window_.data() + had, kReadPiece);
    if (got < 0) {
        throw DecodeFailure("cannot read the source: " + source_.errorString().toStdString());
    }
    window_.truncate(had + got);
    readBytes_ += got;
    if (got == 0) {
        atEnd_ = true;
        return;
    }
    found_.clear();
    const auto* bytes = reinterpret_cast<const unsigned char*>(window_.constData());
    const std::uint64_t base = static_cast<std::uint64_t>(windowStart_) * 8;
    scanFrom_ = base + Bzip2MarkScanner::scan(bytes, static_cast<std::size_t>(window_.size()),
                                              scanFrom_ - base, found_);
    for (Bzip2Mark& mark : found_) {
        mark.bit += base;
        marks_.push_back(mark);
    }
    if (!haveOpen_ && scanFrom_ > kHeaderBits && (marks_.empty() || marks_.front().bit != kHeaderBits)) {
        throw DecodeFailure("no block after the header");
    }
    if (marks_.empty() && haveOpen_ && readBytes_ - static_cast<qint64>(open_.bit / 8) > kLargestPiece) {
        if (open_.kind == Bzip2Mark::Kind::End) {
            // Whatever the end marker is followed by, the stream fails or ends there: no need to
            // read the rest.
            finishPiece(static_cast<std::uint64_t>(readBytes_) * 8, false);
            closed_ = true;
        } else {
            oversized_ = true;
        }
    }
}

void BlockRun::cut(const Bzip2Mark& mark) {
    if (!haveOpen_) {
        if (mark.bit != kHeaderBits) {
            throw DecodeFailure("no block after the header");
        }
        haveOpen_ = true;
        open_ = mark;
        return;
    }
    finishPiece(mark.bit, false);
    open_ = mark;
}

void BlockRun::finishPiece(std::uint64_t end, bool last) {
    Piece piece;
    piece.first = open_.bit;
    piece.end = end;
    piece.kind = open_.kind;
    piece.last = last;
    if (piece.kind == Bzip2Mark::Kind::Block && !last &&
        end - piece.first >= Bzip2BlockWrapper::kMinBlockBits) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(window_.constData()) +
                            (static_cast<qint64>(piece.first / 8) - windowStart_);
        const std::uint64_t shift = piece.first % 8;
        Bzip2BlockWrapper::Wrapped wrapped =
            Bzip2BlockWrapper::wrap(level_, bytes, shift, shift + (end - piece.first), kPageBytes, spare_);
        piece.crc = wrapped.blockCrc;
        piece.slot = std::make_shared<Slot>();
        pool_.post(
            [shared = shared_, slot = piece.slot, wrapped = std::move(wrapped)]() mutable {
                decodeSlot(*shared, *slot, std::move(wrapped));
            },
            DecodePool::Lane::Block);
    }
    pieces_.push_back(std::move(piece));
    report_.peakBlocksInFlight = std::max(report_.peakBlocksInFlight, static_cast<int>(pieces_.size()));
}

}  // namespace

Bzip2BlockDecoder::Bzip2BlockDecoder(DecodePool& pool) : pool_(pool) {}

Bzip2BlockDecoder::Bzip2BlockDecoder(DecodePool& pool, Options options)
    : pool_(pool), options_(std::move(options)) {}

int Bzip2BlockDecoder::blocksInFlight() const {
    return options_.blocksInFlight > 0 ? options_.blocksInFlight : std::max(2, 2 * pool_.threads());
}

qint64 Bzip2BlockDecoder::heldBound() const {
    // Each thread may deliver one piece past the budget before it waits; the block being written
    // holds its backlog and one piece more.
    return kHeldBackPerBlock * blocksInFlight() + kWriteBacklog + (pool_.threads() + 1) * kPageBytes;
}

Bzip2BlockDecoder::Report Bzip2BlockDecoder::decompress(QIODevice& source, QIODevice& target) const {
    const bool small = !source.isSequential() && source.size() - source.pos() < options_.parallelFrom;
    if (source.isSequential() || small || pool_.onPoolThread()) {
        Report report;
        report.alone = true;
        ProgressClock clock(options_);
        const qint64 start = source.pos();
        bool stopped = false;
        const bool ok = decompressStream(source, target, [&] {
            if (options_.stop && options_.stop()) {
                stopped = true;
                throw Stopped();
            }
            clock.show(source.pos() - start, false);
        });
        report.outcome = stopped ? Outcome::Stopped : ok ? Outcome::Done : Outcome::Failed;
        if (ok) {
            clock.show(source.pos() - start, true);
        }
        return report;
    }
    BlockRun run(source, target, pool_, options_, blocksInFlight());
    return run.run();
}

}  // namespace korvalen
