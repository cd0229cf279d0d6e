// The forwarder's spool: every message to be forwarded, in the order received, in append-only
// segment files under one folder, each record numbered (seq) from 1 without gaps across
// restarts. The forwarder reads records after its position and acknowledges them once the
// server has them; the acknowledged seq is kept in a file of its own, and a segment whose
// records are all acknowledged is deleted.
//
// The receiving side never waits for the forwarder: a message that would take the spool past
// its size limit is not spooled, only counted (NotSpooled). Appended records are gathered in
// memory and written out when FlushBytes have gathered or when Flush is called (the forwarder
// does so every few milliseconds); a record is "spooled" once written to the file.
//
// After a crash the last segment may end in a torn record: Open cuts every segment at its last
// whole record (length and CRC-32C checked) and counts what it cut.
//
// Record: u32 payload length, u32 CRC-32C of the payload, then the payload: u64 seq, i64 receive
// time (microseconds since 1970 UTC), u8 address family, u16 port, 16 address bytes, the
// message bytes. Little-endian.
//
// Threads: Append and Flush from one thread, Read and Acknowledge from another, the counts from
// any; a mutex inside keeps them apart.
//
// Text: messages are bytes.
#pragma once

#include "UdpSocket.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tessel {

struct TSpoolRecord {
    std::uint64_t Seq = 0;
    std::int64_t ReceivedUs = 0; // microseconds since 1970-01-01 UTC, the collector's clock
    TPeer From;
    std::string Message;
};

struct TSpoolCounts {
    std::uint64_t Spooled = 0;       // records written since Open
    std::uint64_t NotSpooled = 0;    // messages refused for the size limit since Open
    std::uint64_t Bytes = 0;         // segment files plus what is still in memory
    std::uint64_t LastSeq = 0;       // the newest record's seq, 0 when none ever
    std::uint64_t Acknowledged = 0;  // the acknowledged seq
    std::uint64_t TornBytes = 0;     // cut at Open
    std::uint64_t TornSegments = 0;  // segments that were cut at Open
    std::int64_t LastReceivedUs = 0; // receive time of the newest record
};

class TSpool {
public:
    struct TOptions {
        std::filesystem::path Folder;
        std::uint64_t MaxBytes = 1ULL << 30;
        // A new segment is begun once the current one holds this many bytes; at most a
        // quarter of MaxBytes, so acknowledged space is given back in time.
        std::uint64_t SegmentBytes = 64ULL << 20;
        // Appended records are written out once this many bytes have gathered.
        std::size_t FlushBytes = 16 << 10;
    };

    // Opens (and creates) the folder, cuts torn tails, finds the next seq and the acknowledged
    // position. Raises EFileError.
    explicit TSpool(TOptions Options);
    ~TSpool();
    TSpool(const TSpool&) = delete;
    TSpool& operator=(const TSpool&) = delete;

    // False when the size limit refused it (counted). Raises nothing; a write that fails is
    // kept in memory and tried again by the next Flush (LastWriteError says why).
    bool Append(std::string_view Message, const TPeer& From, std::int64_t ReceivedUs);
    void Flush();

    // Up to MaxRecords records after the last one read (or, after Open and Rewind, after the
    // acknowledged one), together at most about MaxBytes of messages. Only written records are
    // read: call Flush first for the newest.
    std::size_t Read(std::vector<TSpoolRecord>& Out, std::size_t MaxRecords, std::size_t MaxBytes);
    // Reading starts again after the acknowledged record.
    void Rewind();
    // Every record up to Seq has arrived: persisted, and fully acknowledged segments deleted.
    // Raises EFileError when the position cannot be written.
    void Acknowledge(std::uint64_t Seq);

    TSpoolCounts Counts() const;
    std::string LastWriteError() const;

    static constexpr std::size_t kHeaderBytes = 8;
    static constexpr std::size_t kFixedPayloadBytes = 8 + 8 + 1 + 2 + 16;

private:
    struct TSegment {
        std::filesystem::path Path;
        std::uint64_t FirstSeq = 0; // from the file name
        std::uint64_t LastSeq = 0;  // 0: empty
        std::uint64_t Size = 0;     // bytes written to the file
    };
    void WritePendingLocked();
    void StartSegmentLocked(std::uint64_t FirstSeq);
    void WriteAcknowledged(std::uint64_t Seq);
    std::filesystem::path SegmentPath(std::uint64_t FirstSeq) const;

    TOptions FOptions;
    mutable std::mutex FMutex;
    std::vector<TSegment> FSegments; // in seq order; the last is written to
    std::ofstream FOut;
    std::string FPending;
    std::uint64_t FPendingFirstSeq = 0;
    std::uint64_t FPendingCount = 0;
    std::uint64_t FNextSeq = 1;
    TSpoolCounts FCounts;
    std::string FLastWriteError;

    // The reader's place (forwarder thread only, apart from the segment list).
    std::ifstream FIn;
    std::filesystem::path FInPath;
    std::uint64_t FReadSeq = 0; // last seq read
    std::uint64_t FReadOffset = 0;
    std::string FReadBuffer;
};

// CRC-32C (Castagnoli, as iSCSI and ext4 use it) of Data: the processor's instruction where
// there is one (x86-64 with SSE 4.2), the portable table-driven code otherwise.
std::uint32_t Crc32c(std::string_view Data) noexcept;
std::uint32_t Crc32cPortable(std::string_view Data) noexcept;

} // namespace tessel
