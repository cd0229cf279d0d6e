// The forwarder's spool, at its own level: a temporary folder, no threads, no server.
#include "Spool.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace tessel;
using tessel::testing::TTempDir;
namespace fs = std::filesystem;

namespace {

TPeer V4(std::uint32_t Addr, std::uint16_t Port) {
    TPeer p;
    p.Addr = Addr;
    p.Port = Port;
    return p;
}

// Only the last of the sixteen address bytes is set, so the round-trip test compares every byte of
// Addr6.
TPeer V6(std::uint8_t Last, std::uint16_t Port) {
    TPeer p;
    p.Family = TAddressFamily::afIPv6;
    p.Addr6[15] = Last;
    p.Port = Port;
    return p;
}

// Message i: its length and bytes vary (NUL, line ends, high bytes, up to 3001 bytes).
std::string Message(std::uint64_t I) {
    // Message 7 is "<13>msg 7" followed by NUL, CR, LF and 0xFF, 13 bytes in all. A multiple of 97
    // is padded to exactly 3001 bytes; 679 is a multiple of both, so its four extra bytes sit
    // inside the padding.
    std::string m = "<13>msg " + std::to_string(I);
    if (I % 7 == 0) m += std::string("\0\r\n\xFF", 4);
    if (I % 97 == 0) m.append(3001 - m.size(), 'x');
    return m;
}

std::vector<TSpoolRecord> ReadAll(TSpool& Spool, std::size_t Batch = 300) {
    std::vector<TSpoolRecord> all;
    // Read appends to the vector and returns how many records it added. The loop stops at the
    // first call that adds none, so the vector ends up holding everything readable.
    while (Spool.Read(all, Batch, 1 << 20) > 0) {
    }
    return all;
}

std::vector<fs::path> Segments(const fs::path& Folder) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(Folder))
        if (e.path().extension() == ".spool") out.push_back(e.path());
    // Paths are sorted by name, and the torn-tail test takes the last one as the segment written
    // to last.
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace

TEST(SpoolTest, RecordsComeBackInOrderWithTheirSendersAndSeqGoesOnAfterReopening) {
    TTempDir dir("spool-order");
    {
        // The options are the folder, the total size limit (1 GiB), the segment size (64 KiB) and
        // the number of bytes gathered before a write (4096), as the later tests use them.
        TSpool spool({dir.Path(), 1 << 30, 64 << 10, 4096});
        for (std::uint64_t i = 1; i <= 1000; ++i)
            ASSERT_TRUE(spool.Append(Message(i), i % 2 ? V4(0x0100007F, 514) : V6(1, 40000),
                                     1'700'000'000'000'000 + static_cast<std::int64_t>(i)));
        // Without Flush, records still gathered in memory would not be readable yet (see the flush
        // test).
        spool.Flush();
        std::vector<TSpoolRecord> all = ReadAll(spool);
        ASSERT_EQ(all.size(), 1000u);
        for (std::uint64_t i = 1; i <= 1000; ++i) {
            const TSpoolRecord& r = all[i - 1];
            ASSERT_EQ(r.Seq, i);
            ASSERT_EQ(r.Message, Message(i));
            ASSERT_EQ(r.ReceivedUs, 1'700'000'000'000'000 + static_cast<std::int64_t>(i));
            if (i % 2) {
                ASSERT_EQ(r.From.Family, TAddressFamily::afIPv4);
                ASSERT_EQ(r.From.Addr, 0x0100007Fu);
                ASSERT_EQ(r.From.Port, 514);
            } else {
                ASSERT_EQ(r.From.Family, TAddressFamily::afIPv6);
                ASSERT_EQ(r.From.Addr6, V6(1, 0).Addr6);
                ASSERT_EQ(r.From.Port, 40000);
            }
        }
        EXPECT_GT(Segments(dir.Path()).size(), 1u) << "64 KiB segments should have rolled over";
        // Acknowledging 500 counts sequences 1 to 500 as taken; Spooled and LastSeq stay at 1000.
        spool.Acknowledge(500);
        const TSpoolCounts c = spool.Counts();
        EXPECT_EQ(c.Spooled, 1000u);
        EXPECT_EQ(c.LastSeq, 1000u);
        EXPECT_EQ(c.Acknowledged, 500u);
        EXPECT_EQ(c.NotSpooled, 0u);
    }
    // Reopened: the unacknowledged records again, then new ones numbered on.
    TSpool spool({dir.Path(), 1 << 30, 64 << 10, 4096});
    EXPECT_EQ(spool.Counts().Acknowledged, 500u);
    EXPECT_EQ(spool.Counts().LastSeq, 1000u);
    ASSERT_TRUE(spool.Append("after", V4(1, 1), 5));
    spool.Flush();
    std::vector<TSpoolRecord> rest = ReadAll(spool, 77);
    ASSERT_EQ(rest.size(), 501u);
    for (std::size_t k = 0; k < rest.size(); ++k)
        ASSERT_EQ(rest[k].Seq, 501 + k);
    EXPECT_EQ(rest.back().Message, "after");
    // Rewind reads from the acknowledged position again (a batch the server did not take).
    spool.Rewind();
    std::vector<TSpoolRecord> again;
    spool.Read(again, 10, 1 << 20);
    ASSERT_EQ(again.size(), 10u);
    EXPECT_EQ(again.front().Seq, 501u);
}

TEST(SpoolTest, AcknowledgedSegmentsAreDeletedAndAllAcknowledgedKeepsTheSeq) {
    TTempDir dir("spool-ack");
    {
        // With 8 KiB segments and a flush threshold of 1 byte, each append is written at once. The
        // 400 records of 100 bytes plus header spread over more than four segments.
        TSpool spool({dir.Path(), 1 << 30, 8192, 1});
        for (int i = 0; i < 400; ++i)
            spool.Append(std::string(100, 'a'), V4(1, 1), i);
        const std::size_t before = Segments(dir.Path()).size();
        ASSERT_GT(before, 4u);
        std::vector<TSpoolRecord> all = ReadAll(spool);
        // Index 200 is sequence 201. Only segments wholly at or below it go, so some remain
        // besides the current one.
        spool.Acknowledge(all[200].Seq);
        const std::size_t middle = Segments(dir.Path()).size();
        EXPECT_LT(middle, before);
        EXPECT_GT(middle, 1u);
        // With all 400 acknowledged, only the segment being written to stays. Bytes then matches
        // that single file's size.
        spool.Acknowledge(400);
        // The segment written to stays, the rest go; the bytes count follows the files.
        EXPECT_EQ(Segments(dir.Path()).size(), 1u);
        EXPECT_EQ(spool.Counts().Bytes, fs::file_size(Segments(dir.Path()).front()));
    }
    // Only the .spool files are removed. The reopened spool still numbers on from 401, so the
    // position is kept apart from them.
    for (const fs::path& p : Segments(dir.Path()))
        fs::remove(p);
    // Nothing left but the position: numbering goes on from it.
    TSpool spool({dir.Path(), 1 << 30, 8192, 1});
    spool.Append("next", V4(1, 1), 1);
    std::vector<TSpoolRecord> r = ReadAll(spool);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].Seq, 401u);
}

TEST(SpoolTest, ATornTailIsCutAtTheLastWholeRecordAndCounted) {
    // Each case damages the end of the last segment as a crash or a bad disk might.
    struct TCase {
        const char* Name;
        void (*Damage)(const fs::path& File, std::uint64_t LastRecordSize);
        std::uint64_t Kept; // records left of 10
    };
    const TCase cases[] = {
        {"cut inside the last record's header",
         [](const fs::path& F, std::uint64_t L) { fs::resize_file(F, fs::file_size(F) - L + 3); },
         9},
        {"cut inside the last record's message",
         [](const fs::path& F, std::uint64_t) { fs::resize_file(F, fs::file_size(F) - 2); }, 9},
        {"zeros after the last record (size grown, data never written)",
         [](const fs::path& F, std::uint64_t) { fs::resize_file(F, fs::file_size(F) + 4096); }, 10},
        {"a flipped byte in the last record",
         [](const fs::path& F, std::uint64_t) {
             // Five bytes from the end lies inside the last message, so that record no longer
             // checks and is dropped whole.
             std::fstream f(F, std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(-5, std::ios::end);
             f.put('#');
         },
         9},
        {"a length beyond the end",
         [](const fs::path& F, std::uint64_t) {
             // These 8 bytes stand after the tenth record and claim a length past the end. They
             // alone are cut, and all 10 records stay.
             std::ofstream(F, std::ios::app | std::ios::binary)
                 << std::string("\xFF\xFF\0\0abcd", 8);
         },
         10},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TTempDir dir("spool-torn");
        std::uint64_t lastSize = 0;
        {
            TSpool spool({dir.Path(), 1 << 30, 1 << 20, 1});
            for (int i = 1; i <= 10; ++i)
                spool.Append("message " + std::to_string(i), V4(1, 1), i);
            // The last message, "message 10", is 10 bytes, so the last record's size is the header
            // plus the fixed payload plus 10.
            lastSize = TSpool::kHeaderBytes + TSpool::kFixedPayloadBytes + 10;
        }
        const fs::path file = Segments(dir.Path()).back();
        const std::uint64_t whole = fs::file_size(file);
        c.Damage(file, lastSize);
        const std::uint64_t damaged = fs::file_size(file);

        TSpool spool({dir.Path(), 1 << 30, 1 << 20, 1});
        const TSpoolCounts counts = spool.Counts();
        // A case that keeps all 10 records keeps the undamaged length; otherwise the last record's
        // size is gone too. In the header case, the damaged size is whole − L + 3 and the kept
        // size is whole − L, so TornBytes is 3.
        const std::uint64_t kept = c.Kept == 10 ? whole : whole - lastSize;
        EXPECT_EQ(fs::file_size(file), kept);
        EXPECT_EQ(counts.TornBytes, damaged - kept);
        EXPECT_EQ(counts.TornSegments, 1u);
        EXPECT_EQ(counts.LastSeq, c.Kept);
        spool.Append("new", V4(1, 1), 11);
        const std::vector<TSpoolRecord> all = ReadAll(spool);
        ASSERT_EQ(all.size(), c.Kept + 1);
        EXPECT_EQ(all[c.Kept - 1].Message, "message " + std::to_string(c.Kept));
        EXPECT_EQ(all.back().Seq, c.Kept + 1) << "the seq goes on without a gap";
        EXPECT_EQ(all.back().Message, "new");
    }
}

TEST(SpoolTest, TheSizeLimitRefusesAndCountsAndSpaceComesBackWhenAcknowledged) {
    TTempDir dir("spool-limit");
    const std::uint64_t limit = 64 << 10;
    // The 1000 appends of 200 bytes far exceed the 64 KiB limit. Refused appends return false,
    // count as NotSpooled and take no sequence number, so LastSeq equals the accepted count.
    TSpool spool({dir.Path(), limit, 1 << 20, 1});
    const std::string m(200, 'm');
    std::uint64_t accepted = 0, refused = 0;
    for (int i = 0; i < 1000; ++i)
        (spool.Append(m, V4(1, 1), i) ? accepted : refused) += 1;
    EXPECT_GT(refused, 0u);
    EXPECT_EQ(spool.Counts().NotSpooled, refused);
    EXPECT_LE(spool.Counts().Bytes, limit);
    EXPECT_EQ(spool.Counts().LastSeq, accepted) << "refused messages take no seq";

    // Acknowledging everything frees whole segments, so most of the next 100 appends fit again,
    // numbered on from accepted + 1.
    spool.Acknowledge(accepted);
    std::uint64_t more = 0;
    for (int i = 0; i < 100; ++i)
        more += spool.Append(m, V4(1, 1), i) ? 1 : 0;
    EXPECT_GT(more, 50u) << "acknowledged segments give their space back";
    std::vector<TSpoolRecord> rest = ReadAll(spool);
    ASSERT_EQ(rest.size(), more);
    EXPECT_EQ(rest.front().Seq, accepted + 1);
}

TEST(SpoolTest, RecordsAreWrittenOutWhenEnoughGatheredOrOnFlush) {
    TTempDir dir("spool-flush");
    // The flush threshold is 1000 bytes. The short first record stays in memory: Read finds
    // nothing and Spooled is 0.
    TSpool spool({dir.Path(), 1 << 30, 1 << 20, 1000});
    spool.Append("a short one", V4(1, 1), 1);
    std::vector<TSpoolRecord> r;
    EXPECT_EQ(spool.Read(r, 10, 1 << 20), 0u) << "still in memory";
    EXPECT_EQ(spool.Counts().Spooled, 0u);
    // Adding 1000 bytes takes what has been gathered over the threshold, so both records are
    // written together.
    spool.Append(std::string(1000, 'b'), V4(1, 1), 2);
    EXPECT_EQ(spool.Counts().Spooled, 2u) << "over FlushBytes: written";
    spool.Append("c", V4(1, 1), 3);
    spool.Flush();
    EXPECT_EQ(spool.Read(r, 10, 1 << 20), 3u);
}

// The records' checksum: the processor's instruction and the portable code agree with the
// bit-by-bit definition at every length and alignment around the 8-byte steps.
TEST(SpoolTest, TheChecksumIsCrc32cOnEveryPath) {
    const auto reference = [](std::string_view Data) {
        // This is the bit-by-bit CRC-32C with the reflected polynomial: the register starts at all
        // ones and is inverted at the end. E3069283 is the well-known CRC-32C check value for
        // "123456789".
        std::uint32_t c = 0xFFFFFFFFu;
        for (const char ch : Data) {
            c ^= static_cast<unsigned char>(ch);
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0x82F63B78u ^ (c >> 1) : c >> 1;
        }
        return c ^ 0xFFFFFFFFu;
    };
    EXPECT_EQ(Crc32c("123456789"), 0xE3069283u);
    EXPECT_EQ(Crc32cPortable("123456789"), 0xE3069283u);
    EXPECT_EQ(Crc32c(""), 0u);
    std::string bytes;
    // Eighty varied bytes are used, and each start offset from 0 to 7 is taken with every length
    // that fits. This covers every alignment and every tail shorter than an 8-byte step.
    for (int i = 0; i < 80; ++i)
        bytes += static_cast<char>(i * 37 + 11);
    for (std::size_t offset = 0; offset < 8; ++offset)
        for (std::size_t length = 0; offset + length <= bytes.size(); ++length) {
            const std::string_view data = std::string_view(bytes).substr(offset, length);
            ASSERT_EQ(Crc32c(data), reference(data)) << offset << " " << length;
            ASSERT_EQ(Crc32cPortable(data), reference(data)) << offset << " " << length;
        }
}

// The reader takes a megabyte at a time: a record longer than that is read whole, and the
// records around it too.
TEST(SpoolTest, ARecordLongerThanOneReadComesBackWhole) {
    TTempDir dir("spool-long");
    // Only the folder is given here; the other options take their defaults.
    TSpool spool({dir.Path() / "spool"});
    // 3 << 19 is 1,572,864 'L' bytes, which with the 9-byte prefix is longer than the one megabyte
    // the reader takes at a time.
    const std::string longOne = "<13>long " + std::string(3 << 19, 'L');
    spool.Append("<13>before", V4(1, 1), 1);
    spool.Append(longOne, V4(2, 2), 2);
    spool.Append("<13>after", V4(3, 3), 3);
    spool.Flush();
    const std::vector<TSpoolRecord> all = ReadAll(spool, 10);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].Message, "<13>before");
    EXPECT_EQ(all[1].Message, longOne);
    EXPECT_EQ(all[1].Seq, 2u);
    EXPECT_EQ(all[2].Message, "<13>after");
}
