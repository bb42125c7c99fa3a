// Fuzzes the calibrator's packet parser and acceptance rule with arbitrary device bytes.
//
// Input layout: byte 0 seeds the sizes of the blocks that a second acceptor is fed in; the rest are the device's
// bytes. Both acceptors must stop at the same byte, and a reading may only ever be the point of a good
// touch-move report that the bytes just before the stop spell out, after at least 30 such reports.
#include "require.h"
#include "touch_reader.h"

#include <cstdint>

namespace {

constexpr size_t kPacketSize = 10;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    unsigned block_seed = data[0];
    const uint8_t *bytes = data + 1;
    const size_t len = size - 1;

    // Byte by byte: whether and after how many bytes the reading is taken.
    zelvocal::TouchAcceptor single;
    bool taken = false;
    size_t taken_after = 0;
    while (taken_after < len && !taken)
        taken = single.feed(bytes[taken_after++]);

    // In blocks of varying size, as reads deliver them: the same byte completes the reading.
    zelvocal::TouchAcceptor blocks;
    size_t fed = 0;
    bool block_taken = false;
    while (fed < len && !block_taken) {
        size_t block = 1 + (block_seed % 23);
        block_seed = block_seed * 33 + 7;
        if (block > len - fed)
            block = len - fed;
        size_t took = blocks.feed(bytes + fed, block);
        REQUIRE(took >= 1 && took <= block);
        fed += took;
        // A block that ends with the completing byte looks like one that completed nothing: the byte-by-byte
        // acceptor tells them apart.
        block_taken = took < block || (taken && fed == taken_after);
    }
    REQUIRE(fed == taken_after);
    if (!taken)
        return 0;

    // 30 counted reports of 10 bytes each at the least, the last of them a good touch-move report at the reading.
    REQUIRE(taken_after >= 30 * kPacketSize);
    const uint8_t *p = bytes + taken_after - kPacketSize;
    REQUIRE(p[0] == 0x55 && p[1] == 0x54 && p[2] == zelvocal::PKT_TOUCH_MOVE);
    unsigned sum = p[2] + 0x53u;
    for (int i = 3; i <= 8; ++i)
        sum += p[i];
    REQUIRE((sum & 0xFF) == p[9]);
    REQUIRE(single.reading().x == p[3] + 256 * p[4] && single.reading().y == p[5] + 256 * p[6]);
    REQUIRE(blocks.reading().x == single.reading().x && blocks.reading().y == single.reading().y);
    return 0;
}
