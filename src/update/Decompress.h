// Unpacking one whole bzip2 stream from one device into another, as the extractor and the
// self-update need it.
//
// Thread contract: free of shared state; any thread may call it, each call with its own devices.
// The progress callback runs on the calling thread.
#pragma once

#include <QIODevice>

#include <functional>

namespace korvalen {

// Decompresses the bzip2 stream that begins at source's current position into target, reading
// the source in 131072-byte pieces and writing the target in pieces of at most 65536 bytes.
// progress, when given, runs after every decompression step. True when the stream ended exactly
// where the source did; the target is then back at its start. A source with no bytes left is an
// empty file and succeeds. False (with a diagnostic on stderr) for anything else: not bzip2, a
// corrupt or truncated stream, bytes after its end, a failed read or write, or an exception
// thrown by progress. On failure the target holds whatever was written so far.
bool decompressStream(QIODevice& source, QIODevice& target, const std::function<void()>& progress = {});

}  // namespace korvalen
