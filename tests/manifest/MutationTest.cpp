// No bytes crash the reader: mutated manifests either read or raise ManifestError, nothing else.
// The mutation stream is seeded, so a failure repeats; inputs that once broke the reader (kept from
// fuzzing under tests/manifest/regressions/) run first.
#include <QByteArray>
#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <exception>
#include <random>

#include "update/Manifest.h"

namespace korvalen {
namespace {

enum class Outcome { Read, Refused };

// Everything the run asks of a document, so that every accessor meets the damaged input.
Outcome exercise(const QByteArray& bytes) {
    try {
        const ManifestDocument document = ManifestDocument::parse(bytes);
        for (qsizetype i = 0; i < document.childCount(); ++i) {
            (void)document.child(i);
        }
        (void)document.timestamp();
        const bool self = document.selfEntry().has_value();
        const WorkList list = document.entries(self ? 2 : 1);
        for (const File& file : list) {
            (void)entryAddress(QStringLiteral("http://h/"), file.path);
            (void)selfAddress(QStringLiteral("http://h/"), file.path);
            (void)leavesFolder(file.path);
            (void)fileNamePart(file.path);
        }
        return Outcome::Read;
    } catch (const ManifestError&) {
        return Outcome::Refused;
    }
}

const char kSample[] =
    "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE files [<!ENTITY dir \"data\">]>\n"
    "<!-- published -->\n"
    "<k:files xmlns:k=\"urn:korvalen\" xmlns=\"urn:default\">\n"
    "  <k:header timestamp=\"65F1a2B3\" note=\"x\"/>\n"
    "  <self path=\"korvalen\" hash=\"0123456789ABCDEF0123456789ABCDEF\" size=\"123456\"/>\n"
    "  <critical path=\"&dir;\\core.dat\" hash=\"FEDCBA9876543210FEDCBA9876543210\" size=\"77\" "
    "once=\"0\"/>\n"
    "  <file path=\"caf\xC3\xA9 \xD9\x85\\a%b#c?.dat\" hash=\"00000000000000000000000000000000\" "
    "size=\"+9\">\n"
    "    <inner a=\"&amp;&lt;&#x41;\"><![CDATA[ <x/> ]]><!-- c --><?pi d?>text</inner>\n"
    "  </file>\n"
    "  <k:critical k:path=\"..\\up\" hash=\"A\" size=\"-1\"/>\n"
    "</k:files>\n";

QList<QByteArray> keptInputs() {
    QList<QByteArray> inputs;
    const QDir dir(QStringLiteral(KORVALEN_SOURCE_DIR "/tests/manifest/regressions"));
    for (const QString& name : dir.entryList(QDir::Files, QDir::Name)) {
        QFile file(dir.filePath(name));
        EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name.toStdString();
        inputs.append(file.readAll());
    }
    return inputs;
}

TEST(ManifestMutations, KeptInputsReadOrRefuse) {
    const QList<QByteArray> inputs = keptInputs();
    EXPECT_FALSE(inputs.isEmpty());
    for (const QByteArray& input : inputs) {
        exercise(input);
    }
}

// Nesting deeper than any stack would take, inside a child and left unclosed.
TEST(ManifestMutations, DeepNesting) {
    const QByteArray open = QByteArray("<x>").repeated(200000);
    const QByteArray close = QByteArray("</x>").repeated(200000);
    EXPECT_EQ(
        exercise("<r><h timestamp=\"1\"/><f path=\"a\" hash=\"H\" size=\"1\">" + open + close + "</f></r>"),
        Outcome::Read);
    EXPECT_EQ(exercise("<r><h timestamp=\"1\"/>" + open), Outcome::Refused);
}

TEST(ManifestMutations, SampleReads) {
    EXPECT_EQ(exercise(QByteArray(kSample)), Outcome::Read);
}

TEST(ManifestMutations, MutatedSamplesReadOrRefuse) {
    const QByteArray sample(kSample);
    // Fragments that change the document's structure rather than just its letters.
    const QByteArray fragments[] = {"<",
                                    ">",
                                    "</",
                                    "/>",
                                    "<!--",
                                    "-->",
                                    "<![CDATA[",
                                    "]]>",
                                    "<?",
                                    "?>",
                                    "&",
                                    "&amp;",
                                    "&#0;",
                                    "&#x110000;",
                                    "&dir;",
                                    "\"",
                                    "'",
                                    "=",
                                    "k:",
                                    "xmlns:q=\"\"",
                                    "\0",
                                    "\xFF\xFE",
                                    "\xEF\xBB\xBF",
                                    "\xC3",
                                    "\xE0\x80",
                                    "<self/>",
                                    "<x timestamp=\"\"/>",
                                    " once",
                                    "\\..\\",
                                    "%",
                                    "\n"};
    std::mt19937 random(20260101);
    const auto below = [&random](qsizetype bound) {
        return static_cast<qsizetype>(random() % static_cast<std::mt19937::result_type>(bound));
    };

    int read = 0;
    int refused = 0;
    for (int round = 0; round < 4000; ++round) {
        QByteArray bytes = sample;
        const int edits = 1 + static_cast<int>(below(4));
        for (int e = 0; e < edits && !bytes.isEmpty(); ++e) {
            const qsizetype at = below(bytes.size());
            switch (below(6)) {
                case 0:  // flip one bit
                    bytes[at] = static_cast<char>(bytes[at] ^ (1 << below(8)));
                    break;
                case 1:  // replace a byte by any byte
                    bytes[at] = static_cast<char>(below(256));
                    break;
                case 2:  // cut the document short
                    bytes.truncate(at);
                    break;
                case 3: {  // insert a structural fragment
                    const QByteArray& fragment = fragments[below(std::size(fragments))];
                    bytes.insert(at, fragment.isEmpty() ? QByteArray(1, '\0') : fragment);
                    break;
                }
                case 4:  // drop a run of bytes
                    bytes.remove(at, 1 + below(16));
                    break;
                default:  // repeat a run of bytes
                    bytes.insert(at, bytes.mid(at, 1 + below(64)));
                    break;
            }
        }
        try {
            (exercise(bytes) == Outcome::Read ? read : refused)++;
        } catch (const std::exception& error) {
            ADD_FAILURE() << "round " << round << ": " << error.what() << "\n" << bytes.toStdString();
        }
    }
    // Both ways out must have been taken, or the loop did not test what it claims to.
    EXPECT_GT(read, 100);
    EXPECT_GT(refused, 100);
}

}  // namespace
}  // namespace korvalen
