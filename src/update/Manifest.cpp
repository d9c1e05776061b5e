#include "update/Manifest.h"

#include <QXmlStreamReader>

#include <algorithm>
#include <bit>
#include <cmath>

namespace korvalen {

namespace {

// Names that non-element children carry, as a DOM names such nodes.
const QString kText = QStringLiteral("#text");
const QString kCData = QStringLiteral("#cdata-section");
const QString kComment = QStringLiteral("#comment");
const QString kInstruction = QStringLiteral("#processing-instruction");
const QString kEntityReference = QStringLiteral("#entity-reference");

std::string utf8(const QString& text) {
    return text.toStdString();
}

std::string quoted(const QString& text) {
    return '"' + utf8(text) + '"';
}

std::string where(const ManifestDocument::Child& child) {
    return "line " + std::to_string(child.line) + ", column " + std::to_string(child.column);
}

std::string describe(qsizetype position, const ManifestDocument::Child& child) {
    std::string name = child.isElement ? '<' + utf8(child.localName) + '>' : utf8(child.localName);
    return "child " + std::to_string(position) + ' ' + name + " at " + where(child);
}

// The first attribute with this local name, in document order; nullptr when there is none.
const QString* findAttribute(const QList<ManifestAttribute>& attributes, QStringView name) {
    for (const auto& attribute : attributes) {
        if (attribute.name == name) {
            return &attribute.value;
        }
    }
    return nullptr;
}

const QString* findAttribute(const ManifestDocument::Child& child, QStringView name) {
    return findAttribute(child.attributes, name);
}

const QString& requireAttribute(qsizetype position, const ManifestDocument::Child& child, QStringView name) {
    const QString* value = findAttribute(child, name);
    if (value == nullptr) {
        throw ManifestError("manifest: " + describe(position, child) + " has no attribute \"" +
                            utf8(name.toString()) + '"');
    }
    return *value;
}

bool isHexDigit(QChar c) {
    const char16_t u = c.unicode();
    return (u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'f') || (u >= u'A' && u <= u'F');
}

bool isHexText(const QString& text, qsizetype length, bool upper) {
    return text.size() == length && std::all_of(text.begin(), text.end(), [upper](QChar c) {
               const char16_t u = c.unicode();
               return (u >= u'0' && u <= u'9') || (upper ? u >= u'A' && u <= u'F' : u >= u'a' && u <= u'f');
           });
}

// A patch element in full form, or nothing: a hash that could never match, or a name that would
// lead the address elsewhere, is no patch of this entry.
std::optional<EntryPatch> readPatch(const QList<ManifestAttribute>& attributes) {
    const QString* from = findAttribute(attributes, u"from");
    const QString* size = findAttribute(attributes, u"size");
    const QString* sha256 = findAttribute(attributes, u"sha256");
    if (from == nullptr || size == nullptr || sha256 == nullptr || !isHexText(*from, 32, true) ||
        !isHexText(*sha256, 64, false)) {
        return std::nullopt;
    }
    bool ok = false;
    const qint64 bytes = size->toLongLong(&ok, 10);
    if (!ok || bytes < 0) {
        return std::nullopt;
    }
    return EntryPatch{*from, bytes, *sha256};
}

// What lies inside a child is not read but must be well-formed; of it, only the attributes of
// the direct children named "patch" are kept.
void readInside(QXmlStreamReader& reader, ManifestDocument::Child& child) {
    int depth = 1;
    while (depth > 0 && !reader.atEnd()) {
        const QXmlStreamReader::TokenType token = reader.readNext();
        if (token == QXmlStreamReader::StartElement) {
            if (depth == 1 && reader.name() == u"patch") {
                QList<ManifestAttribute> kept;
                for (const QXmlStreamAttribute& attribute : reader.attributes()) {
                    kept.append({attribute.name().toString(), attribute.value().toString()});
                }
                child.patchElements.append(std::move(kept));
            }
            ++depth;
        } else if (token == QXmlStreamReader::EndElement) {
            --depth;
        }
    }
}

qint64 parseSize(qsizetype position, const ManifestDocument::Child& child) {
    const QString& text = requireAttribute(position, child, u"size");
    // QString::toLongLong's decimal form: an optional sign, ASCII digits, ASCII blanks around them.
    bool ok = false;
    const qint64 value = text.toLongLong(&ok, 10);
    if (!ok) {
        throw ManifestError("manifest: " + describe(position, child) + ": size " + quoted(text) +
                            " is not a decimal 64-bit integer");
    }
    return value;
}

File readFile(qsizetype position, const ManifestDocument::Child& child) {
    File file;
    file.path = requireAttribute(position, child, u"path");
    file.hash = requireAttribute(position, child, u"hash");
    file.size = parseSize(position, child);
    if (const QString* sha256 = findAttribute(child, u"sha256")) {
        file.sha256 = *sha256;
    }
    if (const QString* archiveSha256 = findAttribute(child, u"archive-sha256")) {
        file.archiveSha256 = *archiveSha256;
    }
    return file;
}

// A manifest repeats a handful of element and attribute names many thousand times; handing out one
// shared copy of each saves an allocation per name, which is most of the reading's cost beyond the
// tokenizer. Bounded, so that a document of ever new names costs no more than without it.
class NamePool {
public:
    QString get(QStringView name) {
        for (const QString& known : names_) {
            if (known == name) {
                return known;
            }
        }
        QString copy = name.toString();
        if (names_.size() < kLimit) {
            names_.append(copy);
        }
        return copy;
    }

private:
    static constexpr qsizetype kLimit = 32;
    QList<QString> names_;
};

}  // namespace

ManifestDocument ManifestDocument::parse(const QByteArray& bytes) {
    QXmlStreamReader reader(bytes);
    reader.setNamespaceProcessing(true);

    ManifestDocument document;
    NamePool names;
    bool insideRoot = false;
    // Character data under the root is collected until the next node, so that text split across
    // tokens counts once, as a DOM would keep it as one text node.
    bool textPending = false;
    bool textBlank = true;
    Child text;
    const auto flushText = [&] {
        if (textPending && !textBlank) {
            document.children_.append(text);
        }
        textPending = false;
    };
    const auto here = [&reader](Child& child) {
        child.line = reader.lineNumber();
        child.column = reader.columnNumber();
    };
    const auto appendOther = [&](const QString& name) {
        Child child;
        child.localName = name;
        here(child);
        document.children_.append(std::move(child));
    };

    while (!reader.atEnd()) {
        const QXmlStreamReader::TokenType token = reader.readNext();
        if (!insideRoot) {
            // Prolog and epilog: the declaration, a DTD, comments and instructions are no children.
            if (token == QXmlStreamReader::StartElement) {
                insideRoot = true;
            }
            continue;
        }
        const bool plainText = token == QXmlStreamReader::Characters && !reader.isCDATA();
        if (!plainText) {
            flushText();
        }
        switch (token) {
            case QXmlStreamReader::StartElement: {
                Child child;
                child.isElement = true;
                child.localName = names.get(reader.name());
                const QXmlStreamAttributes attributes = reader.attributes();
                child.attributes.reserve(attributes.size());
                for (const QXmlStreamAttribute& attribute : attributes) {
                    child.attributes.append({names.get(attribute.name()), attribute.value().toString()});
                }
                here(child);
                readInside(reader, child);
                document.children_.append(std::move(child));
                break;
            }
            case QXmlStreamReader::EndElement:
                insideRoot = false;  // the root's own end; nothing after it may be an element
                break;
            case QXmlStreamReader::Characters:
                if (!plainText) {
                    appendOther(kCData);
                } else {
                    if (!textPending) {
                        textPending = true;
                        textBlank = true;
                        text = Child{};
                        text.localName = kText;
                        here(text);
                    }
                    textBlank = textBlank && reader.isWhitespace();
                }
                break;
            case QXmlStreamReader::Comment:
                appendOther(kComment);
                break;
            case QXmlStreamReader::ProcessingInstruction:
                appendOther(kInstruction);
                break;
            case QXmlStreamReader::EntityReference:
                appendOther(kEntityReference);
                break;
            default:
                break;
        }
    }
    if (reader.hasError()) {
        throw ManifestError("manifest: not well-formed at line " + std::to_string(reader.lineNumber()) +
                            ", column " + std::to_string(reader.columnNumber()) + ": " +
                            utf8(reader.errorString()));
    }
    return document;
}

const ManifestDocument::Child& ManifestDocument::element(qsizetype position) const {
    if (position >= children_.size()) {
        throw ManifestError("manifest: the root has " + std::to_string(children_.size()) +
                            (children_.size() == 1 ? " child" : " children") + ", so there is no child " +
                            std::to_string(position));
    }
    const Child& child = children_[position];
    if (!child.isElement) {
        throw ManifestError("manifest: " + describe(position, child) + " is not an element");
    }
    return child;
}

quint64 ManifestDocument::timestamp() const {
    const Child& header = element(0);
    const QString& text = requireAttribute(0, header, u"timestamp");
    const bool wellFormed =
        !text.isEmpty() && text.size() <= 16 && std::all_of(text.begin(), text.end(), isHexDigit);
    if (!wellFormed) {
        throw ManifestError("manifest: " + describe(0, header) + ": timestamp " + quoted(text) +
                            " is not 1 to 16 hexadecimal digits");
    }
    bool ok = false;
    const quint64 value = (QStringLiteral("0x") + text).toULongLong(&ok, 16);
    if (!ok) {
        throw ManifestError("manifest: " + describe(0, header) + ": timestamp " + quoted(text) +
                            " does not read as a number");
    }
    // Timestamps are compared as doubles. One that reads as infinity, stored in data.dat, would
    // never be exceeded, and one that reads as NaN is never newer: either stops updates for good.
    if (!std::isfinite(std::bit_cast<double>(value))) {
        throw ManifestError("manifest: " + describe(0, header) + ": timestamp " + quoted(text) +
                            " reads as infinity or NaN");
    }
    return value;
}

std::optional<File> ManifestDocument::selfEntry() const {
    const Child& second = element(1);
    if (second.localName != u"self") {
        return std::nullopt;
    }
    return readFile(1, second);
}

File ManifestDocument::entryAt(qsizetype position) const {
    const Child& child = element(position);
    File file = readFile(position, child);
    file.once = findAttribute(child, u"once") != nullptr;
    file.critical = child.localName == u"critical";
    for (const QList<ManifestAttribute>& attributes : child.patchElements) {
        if (std::optional<EntryPatch> patch = readPatch(attributes)) {
            file.patches.append(std::move(*patch));
        }
    }
    return file;
}

WorkList ManifestDocument::entries(qsizetype first) const {
    WorkList list;
    if (first < children_.size()) {
        list.reserve(children_.size() - first);
    }
    for (qsizetype position = first; position < children_.size(); ++position) {
        list.append(entryAt(position));
    }
    return list;
}

bool timestampGreater(quint64 a, quint64 b) {
    // NaN compares false both ways, so a NaN is never greater, and never less either.
    return std::bit_cast<double>(a) > std::bit_cast<double>(b);
}

QByteArray escapeAddressPath(const QString& path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    const QByteArray bytes = path.toUtf8();
    QByteArray out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7F || c == '%' || c == '#' || c == '?') {
            out.append('%');
            out.append(kHex[u >> 4]);
            out.append(kHex[u & 0x0F]);
        } else {
            out.append(c);
        }
    }
    return out;
}

QByteArray manifestAddress(const QString& baseUrl) {
    return baseUrl.toUtf8() + "files.xml";
}

QByteArray signatureAddress(const QString& baseUrl) {
    return baseUrl.toUtf8() + "files.xml.sig";
}

QByteArray entryAddress(const QString& baseUrl, const QString& path) {
    QString slashed = path;
    slashed.replace(u'\\', u'/');
    return baseUrl.toUtf8() + escapeAddressPath(slashed) + ".bz2";
}

QByteArray selfAddress(const QString& baseUrl, const QString& path) {
    // The launcher's build is named on the server exactly as the manifest writes it, backslashes
    // included. libcurl 7.88 takes a raw "\" in a URL path and sends it unchanged in the request
    // line (measured: "GET /a\b.exe.bz2"), so the backslash is left as it is rather than sent as %5C.
    return baseUrl.toUtf8() + escapeAddressPath(path) + ".bz2";
}

QString patchName(const QString& path, const QString& from) {
    QString slashed = path;
    slashed.replace(u'\\', u'/');
    return slashed + u'.' + from + QStringLiteral(".zst");
}

QByteArray patchAddress(const QString& baseUrl, const QString& path, const QString& from) {
    return baseUrl.toUtf8() + escapeAddressPath(patchName(path, from));
}

QString withTrailingSlash(QString folder) {
    if (!folder.endsWith(u'/')) {
        folder += u'/';
    }
    return folder;
}

QString localPath(const QString& exeDir, const QString& path) {
    QString slashed = path;
    slashed.replace(u'\\', u'/');
    return exeDir + slashed;
}

QString archivePath(const QString& exeDir, const QString& path) {
    return localPath(exeDir, path) + QStringLiteral(".bz2");
}

QString backupPath(const QString& exeDir, const QString& path) {
    return localPath(exeDir + QStringLiteral("backup/"), path);
}

QString newBuildPath(const QString& exeDir, const QString& path) {
    return localPath(exeDir, path) + QStringLiteral(".new");
}

QString fileNamePart(const QString& path) {
    qsizetype cut = path.size();
    while (cut > 0) {
        const QChar c = path[cut - 1];
        if (c == u'\\' || c == u'/' || c == u':') {
            break;
        }
        --cut;
    }
    return path.mid(cut);
}

bool leavesFolder(const QString& path) {
    if (path.startsWith(u'\\') || path.startsWith(u'/')) {
        return true;
    }
    if (path.size() >= 2 && path[1] == u':' && path[0].unicode() < 0x80 && path[0].isLetter()) {
        return true;
    }
    qsizetype start = 0;
    while (start <= path.size()) {
        qsizetype end = start;
        while (end < path.size() && path[end] != u'\\' && path[end] != u'/') {
            ++end;
        }
        if (QStringView(path).sliced(start, end - start) == u"..") {
            return true;
        }
        start = end + 1;
    }
    return false;
}

}  // namespace korvalen
