// The folder a publication goes to, laid out so that a reader finds one consistent set at every
// moment, also when a publisher is killed at any point:
//
//   OUT/publish.lock            held (flock) by the one publisher at work; never served
//   OUT/current                 a relative symlink to the generation that launchers are served
//   OUT/gen-<16 hex digits>/    one whole publication: files.xml, files.xml.sig, <path>.bz2;
//                               the digits are its timestamp, so names sort as publications do
//   OUT/gen-<…>.state           the publisher's record of that generation's archives (PublishState)
//   OUT/gen-<…>.tmp/            a generation being built; a leftover of a publisher that died
//   OUT/current.tmp             the link being switched; a leftover likewise
//
// A generation is built in full under its temporary name, made durable, renamed, and only then
// does `current` change, through a new link renamed over the old one, which a reader sees
// happen all at once. The generation `current` left is kept for one more publication: a reader
// that resolved the old link a moment ago (a server holding the folder open, a mirror copying
// it) still finds every archive of its files.xml. Older generations are removed.
//
// Thread contract: one OutFolder per publication, used by the thread that runs it.
#pragma once

#include <QString>
#include <QtGlobal>

namespace korvalen {

class OutFolder {
public:
    // out is absolute and ends in "/". Creates the folder when missing and takes its lock for the
    // object's life. Throws PublishError, also when another publisher holds the lock or `current`
    // is something other than a link. Leaving before switchCurrent() removes what was begun.
    explicit OutFolder(const QString& out);
    ~OutFolder();
    OutFolder(const OutFolder&) = delete;
    OutFolder& operator=(const OutFolder&) = delete;

    const QString& path() const { return out_; }

    // The folder of the generation that `current` led to at the start, ending in "/", and its
    // state file; empty when there is none.
    QString currentFolder() const;
    QString currentState() const;

    // Removes what publishers that did not end left behind, and every generation but `current`
    // and the one before it. What cannot be removed is left for the next publication.
    void removeLeftovers();

    // An empty folder to build the generation of timestamp in, ending in "/". Throws PublishError.
    QString begin(quint64 timestamp);
    // Where the state of the generation being built goes.
    QString beginState() const;

    // Makes everything written below OUT durable and gives the generation begun its name.
    // Throws PublishError.
    void commit();
    // Points `current` at the committed generation: the one step that readers see, all at once.
    // Throws PublishError; `current` is then unchanged.
    void switchCurrent();
    // Removes every generation but the new one and the one `current` left.
    void prune();

    static QString generationName(quint64 timestamp);

private:
    void removeGenerationsBut(const QString& keep, const QString& alsoKeep);

    struct Descriptor {
        int fd = -1;
        Descriptor() = default;
        ~Descriptor();
        Descriptor(const Descriptor&) = delete;
        Descriptor& operator=(const Descriptor&) = delete;
    };

    QString out_;
    Descriptor lock_;
    QString current_;   // generation name at the start; empty for none
    QString building_;  // generation name begun
    bool committed_ = false;
    bool switched_ = false;
};

}  // namespace korvalen
