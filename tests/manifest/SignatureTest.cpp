// Ed25519 checks against the test vectors of RFC 8032, and every way a signature, its message or
// its key can differ from what was signed.
#include <QString>

#include <gtest/gtest.h>

#include "platform/Signature.h"

namespace korvalen {
namespace {

// fromHex skips any character that is not a hex digit, so a mistyped digit gives shorter or
// shifted bytes instead of an error.
QByteArray hex(const char* digits) {
    return QByteArray::fromHex(digits);
}

// RFC 8032, section 7.1, tests 1 (the empty message) and 2 (one byte, 0x72).
const QByteArray kKey1 = hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
const QByteArray kSignature1 =
    hex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25b"
        "f5f059"
        "5bbe24655141438e7a100b");
const QByteArray kKey2 = hex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
const QByteArray kMessage2 = hex("72");
const QByteArray kSignature2 =
    hex("92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b"
        "2eaeb4"
        "302aeeb00d291612bb0c00");

// Takes its own copy of the bytes, so the shared constants stay intact, and changes only the
// lowest bit of one byte: 0x92 at index 0 of kSignature2 becomes 0x93. The index must lie inside
// the array.
QByteArray flipped(QByteArray bytes, qsizetype at) {
    bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
    return bytes;
}

struct Check {
    const char* name;
    QByteArray key;
    QByteArray message;
    QByteArray signature;
    bool holds;
};

TEST(Ed25519, HoldsOnlyForTheExactMessageSignatureAndKey) {
    // The false rows each depart from the second vector in one respect, so a failure points at
    // that difference. Sizes of 0, 31, 63 and 65 bytes must come back as false, not as a crash or
    // a read past the end. The added zero byte would go unseen if the message were handled as a C
    // string.
    const Check checks[] = {
        {"Vector1", kKey1, QByteArray(), kSignature1, true},
        {"Vector2", kKey2, kMessage2, kSignature2, true},
        {"OtherMessage", kKey2, hex("73"), kSignature2, false},
        {"MessageLonger", kKey2, kMessage2 + '\0', kSignature2, false},
        {"OtherKey", kKey1, kMessage2, kSignature2, false},
        {"SignatureOfOtherBytes", kKey2, kMessage2, kSignature1, false},
        {"SignatureFirstBitFlipped", kKey2, kMessage2, flipped(kSignature2, 0), false},
        {"SignatureLastBitFlipped", kKey2, kMessage2, flipped(kSignature2, 63), false},
        {"SignatureTruncated", kKey2, kMessage2, kSignature2.left(63), false},
        {"SignatureWithAByteMore", kKey2, kMessage2, kSignature2 + '\0', false},
        {"NoSignature", kKey2, kMessage2, QByteArray(), false},
        {"KeyTruncated", kKey2.left(31), kMessage2, kSignature2, false},
        {"NoKey", QByteArray(), kMessage2, kSignature2, false},
        {"KeyFlipped", flipped(kKey2, 5), kMessage2, kSignature2, false},
    };
    for (const Check& c : checks) {
        EXPECT_EQ(ed25519Verify(c.key, c.message, c.signature), c.holds) << c.name;
    }
}

TEST(Ed25519, KeyFromHex) {
    const QString lower = QString::fromLatin1(kKey1.toHex());
    EXPECT_EQ(ed25519KeyFromHex(lower), kKey1);
    EXPECT_EQ(ed25519KeyFromHex(lower.toUpper()), kKey1);
    // The last three have exactly 64 characters, so a check of the length alone would let them
    // through; each character has to be a hex digit too. The first three are wrong in length: 0,
    // 63 and 65.
    for (const QString& bad :
         {QString(), lower.left(63), lower + QLatin1Char('0'), QLatin1Char('g') + lower.mid(1),
          QLatin1Char(' ') + lower.left(63), QStringLiteral("0x") + lower.left(62)}) {
        EXPECT_FALSE(ed25519KeyFromHex(bad)) << bad.toStdString();
    }
}

}  // namespace
}  // namespace korvalen
