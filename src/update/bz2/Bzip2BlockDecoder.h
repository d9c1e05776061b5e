// Unpacks one bzip2 stream on all the threads of a DecodePool: the calling thread reads the
// archive, finds the candidate block marks, cuts each block out and re-wraps it as a stream of
// its own; the pool's threads decode the blocks (Bzip2BlockInflater, which fails exactly where
// libbz2 fails and checks each block's CRC); the calling thread checks the stream's combined CRC and
// writes the blocks' bytes in order.
//
// The outcome is always decompressStream's on the same bytes: success exactly when it succeeds,
// then the same bytes; a stream that is damaged, cut short anywhere (inside a block or inside the
// end marker), followed by anything (a second stream included) or not bzip2 at all fails; a source
// with no bytes left is an empty file. Only what cannot be told apart cheaply goes to
// decompressStream itself (see Options and Report::handedOver).
//
// A mark that turns up by chance inside a block's bits cuts it in two: the first piece cannot end
// where the cut is, which the decoder sees before it gives out a byte of it (Bzip2BlockWrapper), so
// the pieces are joined and the block decoded again. A block's bytes are written only once they
// are known to come from a whole block, so nothing written is ever taken back; a block whose CRC
// is wrong fails the stream with what came before it written, as decompressStream fails.
//
// Memory stays bounded whatever the archive: a fixed number of blocks in flight (read, queued,
// decoding, or decoded and waiting for their turn), a fixed budget of decoded bytes held back,
// beyond which the threads of later blocks wait, and the block being written streams out in
// pieces, so even a block that unpacks to tens of megabytes never sits whole in memory.
//
// Thread contract: call from any thread that is not one of the pool's (from a job of the pool it
// decodes on that thread alone, as decompressStream). The devices are used only by the calling
// thread; progress and stop run on it. Several calls may share one pool at once.
#pragma once

#include <QIODevice>

#include <chrono>
#include <functional>

namespace korvalen {

class DecodePool;

class Bzip2BlockDecoder {
public:
    struct Options {
        // Compressed bytes used so far, counted from where the source stood: at most once per
        // progressInterval, and once with the stream's whole length when it has been unpacked.
        std::function<void(qint64 consumed)> progress;
        std::chrono::milliseconds progressInterval{40};
        // Asked on the calling thread at least once per progressInterval (or per 10 ms, if that is
        // longer); true ends the work.
        std::function<bool()> stop;
        // Streams with fewer bytes than this are unpacked on the calling thread alone: one or two
        // blocks would not spread.
        qint64 parallelFrom = 1 << 20;
        // Blocks in flight at once; 0 means twice the pool's threads (at least 2).
        int blocksInFlight = 0;
    };

    enum class Outcome { Done, Failed, Stopped };

    struct Report {
        Outcome outcome = Outcome::Failed;
        // decompressStream did all the work on the calling thread: the stream was small, the
        // source cannot seek (pieces are read again to be joined), or the call came from a thread
        // of the pool.
        bool alone = false;
        // Begun block-parallel, then handed to decompressStream from the stream's start, the
        // bytes already written skipped, because blocks alone could not decide: a piece between
        // two marks larger than any block a bzip2 writer makes, a block cut by more chance marks
        // than are worth joining, or a failure that is not about the data (memory).
        bool handedOver = false;
        int blocks = 0;              // blocks written
        int joins = 0;               // pieces joined to the one before them
        int peakBlocksInFlight = 0;  // instrumentation: never above blocksInFlight()
        qint64 peakHeldBytes = 0;    // decoded bytes held back at once; never above heldBound()
    };

    // The pool must outlive the decoder.
    explicit Bzip2BlockDecoder(DecodePool& pool);
    Bzip2BlockDecoder(DecodePool& pool, Options options);

    // Unpacks the bzip2 stream that begins at source's current position into target at its
    // current position, and on success seeks target back to its start. Why a stream failed goes
    // to the log.
    Report decompress(QIODevice& source, QIODevice& target) const;

    // The bounds decompress() keeps: blocks in flight, and decoded bytes held back for their turn
    // (the blocks' compressed bytes, at most one block each, and one inflater of about 4.5 MB per
    // thread of the pool come on top).
    int blocksInFlight() const;
    qint64 heldBound() const;

private:
    DecodePool& pool_;
    Options options_;
};

}  // namespace korvalen
