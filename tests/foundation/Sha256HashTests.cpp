// SHA-256 through the crypto library: the standard test vectors, and the
// same digest whether the bytes arrive at once or in pieces of any size,
// here or on a thread of its own.

#include "foundation/Sha256Hash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

using namespace tw;

TEST(Sha256Hash, StandardVectorsAndPiecesGiveTheSameDigest)
{
    struct Case {
        QByteArray input;
        const char* hex;
    } cases[] = {
        {QByteArray(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {QByteArray("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {QByteArray("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {QByteArray(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hex);
        EXPECT_EQ(Sha256Hash::hash(c.input).toHex(), QByteArray(c.hex));
        for (qsizetype piece : {qsizetype(1), qsizetype(63), qsizetype(64), qsizetype(65537)}) {
            Sha256Hash hash;
            // On its own thread, with a queue smaller than some of the slices.
            Sha256Behind behind(4096);
            for (qsizetype at = 0; at < c.input.size(); at += piece) {
                const QByteArrayView bytes = QByteArrayView(c.input).sliced(at, std::min(piece, c.input.size() - at));
                hash.addData(bytes);
                behind.addData(bytes);
            }
            EXPECT_EQ(hash.result().toHex(), QByteArray(c.hex)) << "pieces of " << piece;
            EXPECT_EQ(behind.result().toHex(), QByteArray(c.hex)) << "on its own thread, slices of " << piece;
        }
    }
}

TEST(Sha256Hash, AHashBehindThatIsDroppedUnfinishedStops)
{
    auto behind = std::make_unique<Sha256Behind>(1024);
    for (int i = 0; i < 64; ++i)
        behind->addData(QByteArray(512, 'x'));
    behind.reset();
}
