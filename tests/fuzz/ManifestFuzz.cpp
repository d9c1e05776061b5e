// The manifest reader over arbitrary bytes: it reads or raises ManifestError; anything else is a find.
#include <QByteArray>

#include <cstddef>
#include <cstdint>

#include "update/Manifest.h"

// Parses the input and feeds the result through the document's accessors, then each entry's path
// through the address and folder helpers; results are dropped, and a ManifestError at any step
// skips the remaining calls for that input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    try {
        const korvalen::ManifestDocument document = korvalen::ManifestDocument::parse(bytes);
        for (qsizetype i = 0; i < document.childCount(); ++i) {
            (void)document.child(i);
        }
        (void)document.timestamp();
        const bool self = document.selfEntry().has_value();
        // The argument follows the input: 2 when selfEntry() holds a value, otherwise 1, so both
        // calls get exercised.
        for (const korvalen::File& file : document.entries(self ? 2 : 1)) {
            (void)korvalen::entryAddress(QStringLiteral("http://h/"), file.path);
            (void)korvalen::selfAddress(QStringLiteral("http://h/"), file.path);
            (void)korvalen::leavesFolder(file.path);
        }
    } catch (const korvalen::ManifestError&) {
    }
    return 0;
}
