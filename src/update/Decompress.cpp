#include "Decompress.h"

#include <QByteArray>
#include <QString>

#include <bzlib.h>

#include <limits>
#include <stdexcept>
#include <string>

#include "update/UpdateLog.h"

namespace korvalen {

namespace {

constexpr qint64 kInputPiece = 131072;
constexpr qint64 kOutputPiece = 65536;

class DecompressError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::string codeText(const char* format, int code) {
    return QString::asprintf(format, code).toStdString();
}

// libbz2's result codes become exceptions here and nowhere else. A code that is neither an error
// nor a result decompression can give means the library itself went wrong. (Its own internal-error
// hook, bz_internal_error, belongs to the system's libbz2 and ends the process there; C frames
// without unwind tables cannot carry an exception out of it, so it is left as it is.)
void checkResult(int code) {
    if (code < 0) {
        throw DecompressError(codeText("error %d", code));
    }
    if (code != BZ_OK && code != BZ_STREAM_END) {
        throw DecompressError(codeText("Compression Error %d", code));
    }
}

// Plain bytes read forward from a bzip2 source. It owns the libbz2 state; a constructor that
// throws never reaches the destructor, so BZ2_bzDecompressEnd only ever sees a state whose init
// succeeded. There is nothing to write through it: reading is all it offers.
class BzipReadStream {
public:
    BzipReadStream(QIODevice& source, const std::function<void()>& progress)
        : source_(source),
          progress_(progress),
          input_(kInputPiece, Qt::Uninitialized),
          sourcePosition_(source.pos()) {
        checkResult(BZ2_bzDecompressInit(&stream_, 0, 0));
    }
    ~BzipReadStream() { BZ2_bzDecompressEnd(&stream_); }

    // libbz2 keeps a pointer back to stream_, so the state must stay where it was set up.
    BzipReadStream(const BzipReadStream&) = delete;
    BzipReadStream& operator=(const BzipReadStream&) = delete;

    // Fills up to size bytes of buffer; 0 once the stream has ended and the source with it.
    qint64 read(char* buffer, qint64 size) {
        Q_ASSERT(size >= 0 && size <= std::numeric_limits<unsigned int>::max());
        stream_.next_out = buffer;
        stream_.avail_out = static_cast<unsigned int>(size);
        while (stream_.avail_out > 0) {
            if (stream_.avail_in == 0 && !refill()) {
                // libbz2 never reports a stream cut short: with its input used up it keeps
                // answering BZ_OK, so only the end of the source tells.
                if (!ended_ && sourceHadBytes_) {
                    throw DecompressError("the stream ends before its end-of-stream marker");
                }
                break;
            }
            // After the end of the stream another call is BZ_SEQUENCE_ERROR: trailing bytes fail.
            const int code = BZ2_bzDecompress(&stream_);
            if (progress_) {
                progress_();
            }
            checkResult(code);
            if (code == BZ_STREAM_END) {
                ended_ = true;
            }
        }
        return size - stream_.avail_out;
    }

private:
    bool refill() {
        // The progress callback (or anybody else) may have moved the source in the meantime.
        if (!source_.isSequential() && source_.pos() != sourcePosition_ && !source_.seek(sourcePosition_)) {
            throw DecompressError("cannot return to the read position of the source");
        }
        const qint64 got = source_.read(input_.data(), input_.size());
        if (got < 0) {
            throw DecompressError("cannot read the source: " + source_.errorString().toStdString());
        }
        if (got == 0) {
            return false;
        }
        sourcePosition_ += got;
        sourceHadBytes_ = true;
        stream_.next_in = input_.data();
        stream_.avail_in = static_cast<unsigned int>(got);
        return true;
    }

    QIODevice& source_;
    const std::function<void()>& progress_;
    QByteArray input_;
    qint64 sourcePosition_;
    bool sourceHadBytes_ = false;
    bool ended_ = false;
    bz_stream stream_{};
};

}  // namespace

bool decompressStream(QIODevice& source, QIODevice& target, const std::function<void()>& progress) {
    try {
        BzipReadStream stream(source, progress);
        QByteArray buffer(kOutputPiece, Qt::Uninitialized);
        for (;;) {
            const qint64 got = stream.read(buffer.data(), buffer.size());
            if (got == 0) {
                break;
            }
            if (target.write(buffer.constData(), got) != got) {
                throw DecompressError("cannot write the target: " + target.errorString().toStdString());
            }
        }
        if (!target.seek(0)) {
            throw DecompressError("cannot return to the start of the target");
        }
        return true;
    } catch (const std::exception& e) {
        qCWarning(lcUpdate, "decompression failed: %s", e.what());
    } catch (...) {
        qCWarning(lcUpdate, "decompression failed");
    }
    return false;
}

}  // namespace korvalen
