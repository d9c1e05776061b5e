#include "Archiver.h"

#include "ArchiveFile.h"
#include "WorkPool.h"
#include "platform/Digest.h"

#include <QFile>

#include <bzlib.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace korvalen {

namespace {

constexpr qint64 kChunk = 1 << 20;
constexpr int kBlockSize = 9;
constexpr int kWorkFactor = 30;  // libbz2's default

std::string text(const QString& s) {
    return s.toStdString();
}

// libbz2 asks for the same few blocks (its state, two arrays of the block's size, a table) for
// every stream, 7.6 MB at level 9. Given back each time, they would return from the system as fresh
// pages to fault in for every chunk; kept here, the next chunk on the same thread reuses them.
class BzMemory {
public:
    BzMemory() { blocks_.reserve(kKept); }  // nothing below may throw into libbz2's C frames
    ~BzMemory() {
        for (const Block& b : blocks_) {
            std::free(b.memory);
        }
    }
    BzMemory(const BzMemory&) = delete;
    BzMemory& operator=(const BzMemory&) = delete;

    static void* allocate(void* opaque, int count, int size) {
        return static_cast<BzMemory*>(opaque)->take(static_cast<std::size_t>(count) *
                                                    static_cast<std::size_t>(size));
    }
    static void release(void* opaque, void* memory) { static_cast<BzMemory*>(opaque)->give(memory); }

private:
    struct Block {
        void* memory;
        std::size_t size;
        bool inUse;
    };
    static constexpr std::size_t kKept = 8;

    void* take(std::size_t size) {
        for (Block& b : blocks_) {
            if (!b.inUse && b.size == size) {
                b.inUse = true;
                return b.memory;
            }
        }
        void* memory = std::malloc(size);
        if (memory && blocks_.size() < kKept) {
            blocks_.push_back({memory, size, true});
        }
        return memory;
    }
    void give(void* memory) {
        for (Block& b : blocks_) {
            if (b.memory == memory) {
                b.inUse = false;
                return;
            }
        }
        std::free(memory);
    }

    std::vector<Block> blocks_;
};

// A bz_stream set up for compression; BZ2_bzCompressEnd runs only after a successful init.
class BzCompressStream {
public:
    explicit BzCompressStream(BzMemory* memory = nullptr) {
        if (memory) {
            stream_.bzalloc = &BzMemory::allocate;
            stream_.bzfree = &BzMemory::release;
            stream_.opaque = memory;
        }
        const int rc = BZ2_bzCompressInit(&stream_, kBlockSize, 0, kWorkFactor);
        if (rc != BZ_OK) {
            throw ArchiveError(rc == BZ_MEM_ERROR ? "out of memory for bzip2" : "bzip2 cannot start");
        }
    }
    ~BzCompressStream() { BZ2_bzCompressEnd(&stream_); }
    BzCompressStream(const BzCompressStream&) = delete;
    BzCompressStream& operator=(const BzCompressStream&) = delete;
    bz_stream* operator->() { return &stream_; }
    bz_stream* get() { return &stream_; }

private:
    bz_stream stream_{};
};

// Buffers and libbz2's memory kept per thread: a publication runs thousands of small files through
// each thread, and 10 MB allocated, zeroed and faulted in for every file cost more than the files.
// Nothing that uses them nests on one thread: a file waiting for its chunks only compresses chunks.
struct ThreadScratch {
    std::vector<char> in = std::vector<char>(kChunk);
    std::vector<char> out = std::vector<char>(kChunk);
    std::vector<char> chunkOut;
    BzMemory bzMemory;
};

ThreadScratch& threadScratch() {
    thread_local ThreadScratch scratch;
    return scratch;
}

void openSource(QFile& file, const QString& path) {
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        throw ArchiveError("cannot read " + text(path) + ": " + text(file.errorString()));
    }
}

qint64 readChunk(QFile& file, char* buffer, const QString& path, qint64 size = kChunk) {
    const qint64 n = file.read(buffer, size);
    if (n < 0) {
        throw ArchiveError("cannot read " + text(path) + ": " + text(file.errorString()));
    }
    return n;
}

// Up to size bytes, fewer only at the end of the file.
qint64 readFully(QFile& file, char* buffer, const QString& path, qint64 size) {
    qint64 got = 0;
    while (got < size) {
        const qint64 n = readChunk(file, buffer + got, path, size - got);
        if (n == 0) {
            break;
        }
        got += n;
    }
    return got;
}

// One chunk of a large file: its plain bytes, compressed on some thread of the pool into a stream
// of one block.
struct Chunk {
    std::vector<char> plain;
    qint64 plainSize = 0;
    std::vector<char> packed;
    std::string error;              // written before done
    std::atomic<bool> done{false};  // the task has left the chunk to its file
};

void compressChunk(Chunk& chunk) {
    try {
        ThreadScratch& thread = threadScratch();
        std::vector<char>& scratch = thread.chunkOut;
        // libbz2's own bound for data that does not compress at all.
        const std::size_t plainSize = chunk.plain.size();
        scratch.resize(plainSize + plainSize / 100 + 600);
        BzCompressStream bz(&thread.bzMemory);
        bz->next_in = chunk.plain.data();
        bz->avail_in = static_cast<unsigned int>(plainSize);
        bz->next_out = scratch.data();
        bz->avail_out = static_cast<unsigned int>(scratch.size());
        const int rc = BZ2_bzCompress(bz.get(), BZ_FINISH);
        if (rc != BZ_STREAM_END) {
            chunk.error = "bzip2 failed (code " + std::to_string(rc) + ")";
            return;
        }
        // A finished chunk waiting for its turn holds only what it became.
        chunk.packed.assign(scratch.data(), scratch.data() + (scratch.size() - bz->avail_out));
        std::vector<char>().swap(chunk.plain);
    } catch (const std::exception& e) {
        chunk.error = e.what();
    }
}

// The chunks of one file between reading and writing, oldest first, and their places in the pool's
// budget. Its tasks refer to the chunks, so leaving it (through an exception too) first lets every
// queued or running chunk end (cancelled ones skip their work) before anything is freed.
class ChunkWindow {
public:
    ChunkWindow(WorkPool& pool, const std::atomic<bool>& stop) : pool_(pool), stop_(stop) {}
    ~ChunkWindow() {
        cancelled_ = true;
        pool_.helpUntil([this] {
            return std::all_of(chunks_.begin(), chunks_.end(), [](const auto& c) { return c->done.load(); });
        });
        chunks_.clear();
        for (; places_ > 0; --places_) {
            pool_.releaseChunk();
        }
    }
    ChunkWindow(const ChunkWindow&) = delete;
    ChunkWindow& operator=(const ChunkWindow&) = delete;

    bool reserve() {
        if (!pool_.reserveChunk()) {
            return false;
        }
        ++places_;
        return true;
    }
    void unreserve() {
        --places_;
        pool_.releaseChunk();
    }
    // Queues a chunk read into a reserved place.
    void start(std::unique_ptr<Chunk> chunk) {
        Chunk* c = chunk.get();
        chunks_.push_back(std::move(chunk));
        try {
            pool_.addChunk([c, &pool = pool_, &cancelled = cancelled_, &stop = stop_] {
                if (cancelled.load() || stop.load(std::memory_order_relaxed)) {
                    c->error = "stopped";
                } else {
                    compressChunk(*c);
                }
                c->done.store(true);
                pool.notify();  // the chunk is its file's again: not to be touched from here on
            });
        } catch (...) {
            chunks_.pop_back();  // never queued, so nothing would ever mark it done
            throw;
        }
    }
    bool empty() const { return chunks_.empty(); }
    bool frontDone() const { return !chunks_.empty() && chunks_.front()->done.load(); }
    const Chunk& front() const { return *chunks_.front(); }
    void popFront() {
        chunks_.pop_front();
        unreserve();
    }

private:
    WorkPool& pool_;
    const std::atomic<bool>& stop_;
    std::atomic<bool> cancelled_{false};
    std::deque<std::unique_ptr<Chunk>> chunks_;
    int places_ = 0;
};

}  // namespace

Archiver::Archiver(std::atomic<qint64>& progress, const std::atomic<bool>& stop)
    : progress_(progress), stop_(stop) {}

Archiver::Result Archiver::hash(const QString& sourcePath) {
    QFile file(sourcePath);
    openSource(file, sourcePath);
    std::vector<char>& buffer = threadScratch().in;
    Md5 md5;
    Sha256 sha256;
    Result result;
    for (;;) {
        if (stop_.load(std::memory_order_relaxed)) {
            throw ArchiveError("stopped");
        }
        const qint64 n = readChunk(file, buffer.data(), sourcePath);
        if (n == 0) {
            break;
        }
        md5.add(buffer.data(), n);
        sha256.add(buffer.data(), n);
        result.bytesIn += n;
        progress_.fetch_add(n, std::memory_order_relaxed);
    }
    result.md5 = md5.hex();
    result.sha256 = sha256.hex();
    return result;
}

QString Archiver::archiveSha256(const QString& archivePath) {
    QFile file(archivePath);
    openSource(file, archivePath);
    std::vector<char>& buffer = threadScratch().in;
    Sha256 sha256;
    for (;;) {
        if (stop_.load(std::memory_order_relaxed)) {
            throw ArchiveError("stopped");
        }
        const qint64 n = readChunk(file, buffer.data(), archivePath);
        if (n == 0) {
            break;
        }
        sha256.add(buffer.data(), n);
    }
    return sha256.hex();
}

Archiver::Result Archiver::compress(const QString& sourcePath, const QString& archivePath) {
    QFile file(sourcePath);
    openSource(file, sourcePath);
    ArchiveFile archive(archivePath);
    if (!archive.open()) {
        throw ArchiveError("cannot write " + text(archivePath) + ": " + text(archive.errorString()));
    }
    ThreadScratch& thread = threadScratch();
    std::vector<char>& in = thread.in;
    std::vector<char>& out = thread.out;
    Md5 md5;
    Sha256 sha256;
    BzCompressStream bz(&thread.bzMemory);
    Result result;

    auto drain = [&](int action) {
        // Runs the compressor until it has taken all input (BZ_RUN) or ended the stream (BZ_FINISH).
        for (;;) {
            bz->next_out = out.data();
            bz->avail_out = static_cast<unsigned int>(out.size());
            const int rc = BZ2_bzCompress(bz.get(), action);
            if (rc != BZ_RUN_OK && rc != BZ_FINISH_OK && rc != BZ_STREAM_END) {
                throw ArchiveError("bzip2 failed on " + text(sourcePath) + " (code " + std::to_string(rc) +
                                   ")");
            }
            const qint64 produced = static_cast<qint64>(out.size() - bz->avail_out);
            if (produced > 0 && archive.write(out.data(), produced) != produced) {
                throw ArchiveError("cannot write " + text(archivePath) + ": " + text(archive.errorString()));
            }
            result.bytesOut += produced;
            if (action == BZ_RUN ? bz->avail_in == 0 : rc == BZ_STREAM_END) {
                return;
            }
        }
    };

    for (;;) {
        if (stop_.load(std::memory_order_relaxed)) {
            throw ArchiveError("stopped");
        }
        const qint64 n = readChunk(file, in.data(), sourcePath);
        if (n == 0) {
            break;
        }
        md5.add(in.data(), n);
        sha256.add(in.data(), n);
        result.bytesIn += n;
        bz->next_in = in.data();
        bz->avail_in = static_cast<unsigned int>(n);
        drain(BZ_RUN);
        progress_.fetch_add(n, std::memory_order_relaxed);
    }
    drain(BZ_FINISH);
    if (!archive.commit()) {
        throw ArchiveError("cannot write " + text(archivePath) + ": " + text(archive.errorString()));
    }
    result.md5 = md5.hex();
    result.sha256 = sha256.hex();
    result.archiveSha256 = archive.sha256();
    return result;
}

Archiver::Result Archiver::compressInChunks(const QString& sourcePath, const QString& archivePath,
                                            WorkPool& pool) {
    QFile file(sourcePath);
    openSource(file, sourcePath);
    ArchiveFile archive(archivePath);
    if (!archive.open()) {
        throw ArchiveError("cannot write " + text(archivePath) + ": " + text(archive.errorString()));
    }
    Md5 md5;
    Sha256 sha256;
    Bzip2Splicer splicer;
    Result result;
    auto write = [&] {
        const QByteArray bytes = splicer.take();
        if (archive.write(bytes) != bytes.size()) {
            throw ArchiveError("cannot write " + text(archivePath) + ": " + text(archive.errorString()));
        }
        result.bytesOut += bytes.size();
    };

    ChunkWindow window(pool, stop_);
    bool ended = false;
    for (;;) {
        if (stop_.load(std::memory_order_relaxed)) {
            throw ArchiveError("stopped");
        }
        // What is done goes into the archive in the file's order.
        while (window.frontDone()) {
            const Chunk& chunk = window.front();
            if (!chunk.error.empty()) {
                throw ArchiveError("cannot compress " + text(sourcePath) + ": " + chunk.error);
            }
            try {
                splicer.append(chunk.packed.data(), chunk.packed.size());
            } catch (const SpliceError& e) {
                throw ArchiveError(text(sourcePath) + ": " + e.what());
            }
            progress_.fetch_add(chunk.plainSize, std::memory_order_relaxed);
            window.popFront();
            write();
        }
        if (ended && window.empty()) {
            break;
        }
        if (!ended && window.reserve()) {
            auto chunk = std::make_unique<Chunk>();
            chunk->plain.resize(Bzip2Splicer::kChunkBytes);
            const qint64 n =
                readFully(file, chunk->plain.data(), sourcePath, static_cast<qint64>(chunk->plain.size()));
            ended = n < static_cast<qint64>(chunk->plain.size());
            if (n == 0) {
                window.unreserve();
                continue;
            }
            chunk->plain.resize(static_cast<std::size_t>(n));
            chunk->plainSize = n;
            md5.add(chunk->plain.data(), n);
            sha256.add(chunk->plain.data(), n);
            result.bytesIn += n;
            window.start(std::move(chunk));
            continue;
        }
        pool.helpUntil([&] {
            return stop_.load(std::memory_order_relaxed) || window.frontDone() ||
                   (!ended && pool.chunkAvailable());
        });
    }
    splicer.finish();
    write();
    if (!archive.commit()) {
        throw ArchiveError("cannot write " + text(archivePath) + ": " + text(archive.errorString()));
    }
    result.md5 = md5.hex();
    result.sha256 = sha256.hex();
    result.archiveSha256 = archive.sha256();
    return result;
}

}  // namespace korvalen
