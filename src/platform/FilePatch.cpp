#include "platform/FilePatch.h"

#include <QFile>

// The stable buffers and the frame header reader are in the library's advanced interface, which
// Debian's shared library exports.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace korvalen {

static_assert(FilePatch::kReferenceLimit == qint64(1) << ZSTD_WINDOWLOG_MAX_64);

namespace {

std::string shown(const QString& path) {
    return path.toStdString();
}

std::string systemError() {
    return std::strerror(errno);
}

// The library's error codes become messages here, and only here.
size_t checked(size_t result, const char* what) {
    if (ZSTD_isError(result)) {
        throw PatchError(std::string(what) + ": " + ZSTD_getErrorName(result));
    }
    return result;
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// A whole file mapped; an empty file maps to nothing.
class Mapping {
public:
    Mapping(int fd, qint64 size, bool writable, const QString& path) : size_(static_cast<size_t>(size)) {
        if (size_ == 0) {
            return;
        }
        const int protection = writable ? PROT_READ | PROT_WRITE : PROT_READ;
        void* at = ::mmap(nullptr, size_, protection, writable ? MAP_SHARED : MAP_PRIVATE, fd, 0);
        if (at == MAP_FAILED) {
            throw PatchError(shown(path) + ": cannot map the file: " + systemError());
        }
        data_ = static_cast<char*>(at);
    }
    ~Mapping() {
        if (data_ != nullptr) {
            ::munmap(data_, size_);
        }
    }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;

    char* data() const { return data_; }
    size_t size() const { return size_; }
    void advise(int advice) const {
        if (data_ != nullptr) {
            ::madvise(data_, size_, advice);
        }
    }

private:
    char* data_ = nullptr;
    size_t size_;
};

struct FreeCCtx {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct FreeDCtx {
    void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};
struct FreeParams {
    void operator()(ZSTD_CCtx_params* p) const { ZSTD_freeCCtxParams(p); }
};

// A regular file opened for reading, with its size. O_NONBLOCK, so that a FIFO in its place is
// refused instead of waited on.
struct Input {
    explicit Input(const QString& path)
        : fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)) {
        struct stat st {};
        if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
            throw PatchError(shown(path) + ": cannot open: " + systemError());
        }
        if (!S_ISREG(st.st_mode)) {
            throw PatchError(shown(path) + ": not a regular file");
        }
        size = st.st_size;
    }
    Fd fd;
    qint64 size = 0;
};

int createOutput(const QString& path, int access) {
    const int fd = ::open(QFile::encodeName(path).constData(),
                          access | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0644);
    if (fd < 0) {
        throw PatchError(shown(path) + ": cannot create: " + systemError());
    }
    return fd;
}

void writeAll(int fd, const char* data, size_t length, const QString& path) {
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            throw PatchError(shown(path) + ": cannot write: " + systemError());
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
}

size_t readSome(int fd, char* data, size_t room, const QString& path) {
    for (;;) {
        const ssize_t n = ::read(fd, data, room);
        if (n >= 0) {
            return static_cast<size_t>(n);
        }
        if (errno != EINTR) {
            throw PatchError(shown(path) + ": cannot read: " + systemError());
        }
    }
}

// zstd's patch mode, as its command line sets it up: a window just above the larger file, so that
// every byte of the reference can be matched, and long-distance matching to find those matches.
void setParameters(const FilePatch::MakeOptions& options, qint64 oldSize, qint64 newSize, const auto& set) {
    const auto larger = static_cast<quint64>(std::max<qint64>({oldSize, newSize, 1}));
    const int windowLog =
        std::clamp(static_cast<int>(std::bit_width(larger)), ZSTD_WINDOWLOG_MIN, ZSTD_WINDOWLOG_MAX_64);
    set(ZSTD_c_compressionLevel, options.level, "compression level");
    set(ZSTD_c_windowLog, windowLog, "window");
    set(ZSTD_c_enableLongDistanceMatching, 1, "long-distance matching");
    // The library's defaults for the matcher's table, given here because its memory estimate
    // divides by them without filling them in: one entry per 128 bytes of window, 8 bytes each.
    const int ldmHashLog = std::max(ZSTD_HASHLOG_MIN, windowLog - 7);
    set(ZSTD_c_ldmHashLog, ldmHashLog, "long-distance table");
    set(ZSTD_c_ldmHashRateLog, windowLog - ldmHashLog, "long-distance sampling");
    set(ZSTD_c_ldmBucketSizeLog, 3, "long-distance buckets");
    set(ZSTD_c_ldmMinMatch, 64, "long-distance matches");
    set(ZSTD_c_checksumFlag, 1, "checksum");
    set(ZSTD_c_contentSizeFlag, 1, "content size");
    if (options.threads > 1) {
        set(ZSTD_c_nbWorkers, options.threads, "threads");
    }
}

}  // namespace

bool FilePatch::patchable(qint64 oldSize, qint64 newSize) {
    return oldSize >= 0 && newSize >= 0 && oldSize <= kReferenceLimit && newSize <= kReferenceLimit;
}

qint64 FilePatch::makeMemory(qint64 oldSize, qint64 newSize, const MakeOptions& options) {
    std::unique_ptr<ZSTD_CCtx_params, FreeParams> params(ZSTD_createCCtxParams());
    if (!params) {
        throw PatchError("no memory for the patch's parameters");
    }
    setParameters(options, oldSize, newSize, [&](ZSTD_cParameter p, int value, const char* what) {
        checked(ZSTD_CCtxParams_setParameter(params.get(), p, value), what);
    });
    // The estimate is for one thread; the library's own workers each hold tables of their own.
    return static_cast<qint64>(ZSTD_estimateCCtxSize_usingCCtxParams(params.get())) *
           std::max(1, options.threads);
}

qint64 FilePatch::make(const QString& oldPath, const QString& newPath, const QString& patchPath,
                       const MakeOptions& options) {
    const Input oldFile(oldPath);
    const Input newFile(newPath);
    if (!patchable(oldFile.size, newFile.size)) {
        throw PatchError(shown(newPath) + ": no patch for files above " + std::to_string(kReferenceLimit) +
                         " bytes");
    }
    const Mapping reference(oldFile.fd.get(), oldFile.size, false, oldPath);
    const Mapping source(newFile.fd.get(), newFile.size, false, newPath);
    source.advise(MADV_SEQUENTIAL);

    std::unique_ptr<ZSTD_CCtx, FreeCCtx> cctx(ZSTD_createCCtx());
    if (!cctx) {
        throw PatchError("no memory for a patch");
    }
    setParameters(options, oldFile.size, newFile.size, [&](ZSTD_cParameter p, int value, const char* what) {
        checked(ZSTD_CCtx_setParameter(cctx.get(), p, value), what);
    });
    // The whole new file is handed over at once and stays where it is, so the library reads it in
    // place instead of copying it into a window of its own.
    checked(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_stableInBuffer, 1), "stable input");
    checked(ZSTD_CCtx_setPledgedSrcSize(cctx.get(), static_cast<unsigned long long>(newFile.size)), "size");
    // Referenced, not copied: the library reads the old file through the mapping.
    checked(ZSTD_CCtx_refPrefix(cctx.get(), reference.data(), reference.size()), "reference");

    const Fd out(createOutput(patchPath, O_WRONLY));
    std::vector<char> buffer(ZSTD_CStreamOutSize() * 8);
    ZSTD_inBuffer in{source.data(), source.size(), 0};
    qint64 written = 0;
    for (;;) {
        ZSTD_outBuffer chunk{buffer.data(), buffer.size(), 0};
        const size_t left = checked(ZSTD_compressStream2(cctx.get(), &chunk, &in, ZSTD_e_end), "patch");
        writeAll(out.get(), buffer.data(), chunk.pos, patchPath);
        written += static_cast<qint64>(chunk.pos);
        if (left == 0) {
            break;
        }
    }
    return written;
}

qint64 FilePatch::apply(const QString& oldPath, const QString& patchPath, const QString& outPath,
                        qint64 outputCap) {
    const Input oldFile(oldPath);
    const Input patch(patchPath);
    const std::string name = shown(patchPath);

    std::vector<char> buffer(ZSTD_DStreamInSize());
    size_t filled = 0;
    // The frame's header says what the result will be; it is checked before anything is written.
    ZSTD_frameHeader header{};
    for (;;) {
        const size_t need = checked(ZSTD_getFrameHeader(&header, buffer.data(), filled), name.c_str());
        if (need == 0) {
            break;
        }
        const size_t n = readSome(patch.fd.get(), buffer.data() + filled, buffer.size() - filled, patchPath);
        if (n == 0) {
            throw PatchError(name + ": cut short before the end of its header");
        }
        filled += n;
    }
    if (header.frameType != ZSTD_frame) {
        throw PatchError(name + ": not a patch (a skippable frame)");
    }
    if (header.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN) {
        throw PatchError(name + ": does not say the size of its result");
    }
    if (header.dictID != 0 || !header.checksumFlag) {
        throw PatchError(name + ": not a patch of this kind (a dictionary, or no checksum)");
    }
    if (outputCap < 0 || header.frameContentSize > static_cast<unsigned long long>(outputCap)) {
        throw PatchError(name + ": its result of " + std::to_string(header.frameContentSize) +
                         " bytes is larger than the " + std::to_string(outputCap) + " allowed");
    }
    const auto size = static_cast<qint64>(header.frameContentSize);

    const Fd out(createOutput(outPath, O_RDWR));
    // Reserved at once: a write into a mapping that the disk cannot hold would end the process.
    if (size > 0) {
        if (const int e = ::posix_fallocate(out.get(), 0, size); e != 0) {
            throw PatchError(shown(outPath) + ": no room for " + std::to_string(size) +
                             " bytes: " + std::strerror(e));
        }
    }
    const Mapping reference(oldFile.fd.get(), oldFile.size, false, oldPath);
    const Mapping result(out.get(), size, true, outPath);

    std::unique_ptr<ZSTD_DCtx, FreeDCtx> dctx(ZSTD_createDCtx());
    if (!dctx) {
        throw PatchError("no memory to apply a patch");
    }
    checked(ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, ZSTD_WINDOWLOG_MAX_64), "window");
    // The result is one buffer, the mapping, so the library decodes straight into it and looks
    // back into it for matches instead of keeping a window as large as the file in the heap.
    checked(ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_stableOutBuffer, 1), "stable output");
    checked(ZSTD_DCtx_refPrefix(dctx.get(), reference.data(), reference.size()), "reference");

    char empty = 0;
    ZSTD_outBuffer output{size > 0 ? result.data() : &empty, result.size(), 0};
    bool ended = false;
    for (;;) {
        ZSTD_inBuffer in{buffer.data(), filled, 0};
        while (in.pos < in.size && !ended) {
            const size_t before = in.pos + output.pos;
            ended = checked(ZSTD_decompressStream(dctx.get(), &output, &in), name.c_str()) == 0;
            if (!ended && in.pos + output.pos == before) {
                throw PatchError(name + ": goes on past the size its header says");
            }
        }
        if (ended) {
            if (in.pos < in.size || readSome(patch.fd.get(), buffer.data(), 1, patchPath) != 0) {
                throw PatchError(name + ": bytes after the end of the patch");
            }
            break;
        }
        filled = readSome(patch.fd.get(), buffer.data(), buffer.size(), patchPath);
        if (filled == 0) {
            throw PatchError(name + ": cut short");
        }
    }
    if (output.pos != result.size()) {
        throw PatchError(name + ": made " + std::to_string(output.pos) + " bytes where its header says " +
                         std::to_string(size));
    }
    return size;
}

}  // namespace korvalen
