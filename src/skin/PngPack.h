// The image pack: PNG pictures carried in one scrambled, digest-checked resource, handed out by
// numeric identifier.
//
// Thread contract: a pack is used from one thread (the GUI thread). GetImage moves the position
// of the one shared stream, so calls on one pack must not overlap.
#pragma once

#include <QBuffer>
#include <QImage>
#include <QString>

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace korvalen {

// One directory record, stored as three little-endian 32-bit integers.
struct TEntry {
    std::int32_t id;
    std::int32_t aux;  // written by the pack tool, never interpreted here
    std::int32_t offset;
};
static_assert(sizeof(TEntry) == 12);

// What the pack throws; what() carries a diagnostic for the log, never a text for the player.
class PackError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The pack's resource is missing, fails its digest or is not a well-formed pack: broken built-in
// data, on which the launcher must not start.
class PackLoadError : public PackError {
public:
    using PackError::PackError;
};

class TPngPack {
public:
    // A null name leaves the pack empty; otherwise the pack is loaded at once (see Load, whose
    // PackLoadError the constructor lets through).
    explicit TPngPack(const QString& resourceName = QString());
    ~TPngPack();
    TPngPack(const TPngPack&) = delete;
    TPngPack& operator=(const TPngPack&) = delete;

    // resourceName: a name or a number in decimal digits, looked up as rcdataPath(resourceName),
    // so resources registered at run time (QResource::registerResource) are found as well.
    // A null name returns at once and changes nothing. A resource that is missing, fails its
    // digest or is not a well-formed pack throws PackLoadError and leaves the pack empty: the
    // pictures are part of the program, and its main ends with status 1 on such a pack.
    void Load(const QString& resourceName);
    // What Load does with the resource's bytes once it has them: stored is the scrambled payload
    // and its trailer, source what a PackLoadError names. The same failures as Load.
    void LoadStored(const QByteArray& stored, const QString& source);

    // Replaces image with the picture of the first directory record whose id matches (the one
    // stored nearest the end of the payload). Throws PackError "No such image!" when no record
    // matches, and PackError when the bytes at the record's offset are not a PNG picture.
    void GetImage(std::int32_t id, QImage& image);

    const std::vector<TEntry>& Entries() const { return entries; }

private:
    QBuffer stream;               // the plain payload after a successful Load
    std::vector<TEntry> entries;  // element 0 is the record stored last in the payload
};

}  // namespace korvalen
