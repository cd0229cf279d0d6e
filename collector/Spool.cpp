/*
 * Implements the spool. Append builds records under the mutex in the FPending buffer.
 * WritePendingLocked writes that buffer to the last segment file. Read reads records back through
 * a separate input stream. Acknowledge stores the position first and then deletes segments whose
 * records are all acknowledged. The constructor rebuilds the segment list from the file names,
 * checks every record with CheckRecord, cuts off whatever follows the last sound record, and sets
 * the seq counters. Every payload carries a CRC-32C, computed with the SSE 4.2 instruction where
 * the processor has it.
 */
#include "Spool.h"

#include "SystemError.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace tessel {

namespace {

// Segment files are named by their first seq as 20 decimal digits followed by this suffix;
// SegmentPath and ParseSegmentName must agree on this form.
constexpr char kSegmentSuffix[] = ".spool";
constexpr char kAcknowledgedName[] = "acknowledged";

// Castagnoli's polynomial, reflected.
constexpr std::uint32_t kCrc32cPolynomial = 0x82F63B78u;

// Slicing-by-4 tables: T[0] is the usual one-byte table, and T[t][i] advances T[t-1][i] by one
// more zero byte, so Crc32cPortable can fold four bytes in one step.
struct TCrcTables {
    std::array<std::array<std::uint32_t, 256>, 4> T{};
    TCrcTables() {
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? kCrc32cPolynomial ^ (c >> 1) : c >> 1;
            T[0][i] = c;
        }
        for (std::uint32_t i = 0; i < 256; ++i)
            for (int t = 1; t < 4; ++t)
                T[t][i] = (T[t - 1][i] >> 8) ^ T[0][T[t - 1][i] & 0xFF];
    }
};

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TESSEL_CRC32C_SSE42 1
// The processor's own CRC-32C instruction, eight bytes at a time.
__attribute__((target("sse4.2"))) std::uint32_t Crc32cSse42(const unsigned char* P, std::size_t N,
                                                            std::uint32_t C) noexcept {
    // The 64-bit instruction keeps the CRC in the low 32 bits, so the cast below loses nothing.
    std::uint64_t c = C;
    for (; N >= 8; N -= 8, P += 8) {
        std::uint64_t v;
        // memcpy allows an unaligned load.
        std::memcpy(&v, P, 8);
        c = __builtin_ia32_crc32di(c, v);
    }
    auto c32 = static_cast<std::uint32_t>(c);
    for (; N > 0; --N, ++P)
        c32 = __builtin_ia32_crc32qi(c32, *P);
    return c32;
}

bool HasSse42() noexcept {
    // Makes the CPU data available even when this runs during static initialisation.
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse4.2");
}
#endif

// Reads a value from a possibly unaligned position through memcpy.
template <typename T> T Get(const char* P) {
    T value;
    std::memcpy(&value, P, sizeof(T));
    return value;
}

// The payload's seq, or 0 when Data holds no whole, sound record at its start; Size is then
// the record's length.
std::uint64_t CheckRecord(std::string_view Data, std::size_t& Size) {
    // 0 works as the failure value because seqs start at 1.
    if (Data.size() < TSpool::kHeaderBytes) return 0;
    const auto length = Get<std::uint32_t>(Data.data());
    // The length is checked against the bytes left after the header, so a length field read from a
    // torn tail cannot reach past Data. The smallest valid length is 35, a record with an empty
    // message.
    if (length < TSpool::kFixedPayloadBytes || length > Data.size() - TSpool::kHeaderBytes)
        return 0;
    const std::string_view payload = Data.substr(TSpool::kHeaderBytes, length);
    // The CRC sits at offset 4 and covers the payload only, not the length field.
    if (Crc32c(payload) != Get<std::uint32_t>(Data.data() + 4)) return 0;
    Size = TSpool::kHeaderBytes + length;
    return Get<std::uint64_t>(payload.data());
}

// Returns fewer bytes than Length near the end of the file. clear() drops the eof state left by
// earlier reads so that seekg works.
std::string ReadFileRange(std::ifstream& In, std::uint64_t Offset, std::uint64_t Length) {
    std::string data(Length, '\0');
    In.clear();
    In.seekg(static_cast<std::streamoff>(Offset));
    In.read(data.data(), static_cast<std::streamsize>(Length));
    data.resize(static_cast<std::size_t>(In.gcount()));
    return data;
}

// Length bytes from Offset into Buffer (grown as needed, never shrunk); the bytes read.
std::size_t ReadInto(std::ifstream& In, std::uint64_t Offset, std::uint64_t Length,
                     std::string& Buffer) {
    // Bytes beyond the returned count are stale data from earlier reads.
    if (Buffer.size() < Length) Buffer.resize(static_cast<std::size_t>(Length));
    In.clear();
    In.seekg(static_cast<std::streamoff>(Offset));
    In.read(Buffer.data(), static_cast<std::streamsize>(Length));
    return static_cast<std::size_t>(In.gcount());
}

bool ParseSegmentName(const std::filesystem::path& Path, std::uint64_t& FirstSeq) {
    const std::string name = Path.filename().string();
    // Exactly 26 characters, 20 digits plus ".spool"; any other file in the folder, including the
    // position file, is ignored.
    if (name.size() != 20 + std::strlen(kSegmentSuffix) || !name.ends_with(kSegmentSuffix))
        return false;
    FirstSeq = 0;
    for (int i = 0; i < 20; ++i) {
        if (name[i] < '0' || name[i] > '9') return false;
        FirstSeq = FirstSeq * 10 + static_cast<std::uint64_t>(name[i] - '0');
    }
    return true;
}

} // namespace

std::uint32_t Crc32cPortable(std::string_view Data) noexcept {
    static const TCrcTables tables;
    const auto& t = tables.T;
    // Standard CRC-32C inversion before and after the table steps.
    std::uint32_t c = 0xFFFFFFFFu;
    const auto* p = reinterpret_cast<const unsigned char*>(Data.data());
    std::size_t n = Data.size();
    for (; n >= 4; n -= 4, p += 4) {
        // The four bytes are put together in little-endian order whatever the host, to match the
        // reflected tables.
        c ^= static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
             static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
        c = t[3][c & 0xFF] ^ t[2][(c >> 8) & 0xFF] ^ t[1][(c >> 16) & 0xFF] ^ t[0][c >> 24];
    }
    for (; n > 0; --n, ++p)
        c = t[0][(c ^ *p) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

std::uint32_t Crc32c(std::string_view Data) noexcept {
#ifdef TESSEL_CRC32C_SSE42
    // Probed once; a function-local static is initialised only once, even across threads.
    static const bool hardware = HasSse42();
    if (hardware)
        return Crc32cSse42(reinterpret_cast<const unsigned char*>(Data.data()), Data.size(),
                           0xFFFFFFFFu) ^
               0xFFFFFFFFu;
#endif
    return Crc32cPortable(Data);
}

TSpool::TSpool(TOptions Options) : FOptions(std::move(Options)) {
    namespace fs = std::filesystem;
    // Example: a MaxBytes of 1 GiB gives a quarter of 256 MiB, so the default 64 MiB stays; a
    // MaxBytes of 8 KiB gives 2048, which is raised to 4096.
    FOptions.SegmentBytes =
        std::max<std::uint64_t>(4096, std::min(FOptions.SegmentBytes, FOptions.MaxBytes / 4));
    std::error_code ec;
    fs::create_directories(FOptions.Folder, ec);
    if (ec)
        RaiseFileError("Cannot create the spool folder", FOptions.Folder,
                       static_cast<unsigned long>(ec.value()));

    // A missing position file leaves 0, and then every record is unread.
    std::uint64_t acknowledged = 0;
    {
        std::ifstream in(FOptions.Folder / kAcknowledgedName);
        if (in) in >> acknowledged;
    }
    for (const fs::directory_entry& e : fs::directory_iterator(FOptions.Folder)) {
        TSegment s;
        if (e.is_regular_file() && ParseSegmentName(e.path(), s.FirstSeq)) {
            s.Path = e.path();
            FSegments.push_back(s);
        }
    }
    // Directory order is unspecified, and the list has to be in seq order.
    std::sort(FSegments.begin(), FSegments.end(),
              [](const TSegment& A, const TSegment& B) { return A.FirstSeq < B.FirstSeq; });

    // Every segment is cut at its last whole record: after a crash only the last can be
    // torn, but a damaged middle one must not stop the reading either.
    for (TSegment& s : FSegments) {
        std::ifstream in(s.Path, std::ios::binary);
        if (!in)
            RaiseFileError("Cannot read the spool file", s.Path, static_cast<unsigned long>(errno));
        const std::uint64_t fileSize = fs::file_size(s.Path);
        std::uint64_t offset = 0;
        std::string chunk;
        // Invariant: chunk[used] is the byte at file offset `offset`, and chunk.size() - used
        // bytes from there are already in memory.
        std::size_t used = 0;
        for (;;) {
            std::size_t size = 0;
            std::uint64_t seq = CheckRecord(std::string_view(chunk).substr(used), size);
            // When the bytes in memory hold no whole record but the file holds more, refill once
            // and check again. On the first pass chunk is empty, so this reads the first megabyte.
            if (seq == 0 && offset + (chunk.size() - used) < fileSize) {
                // Refill: the rest of this chunk plus the next megabyte.
                chunk =
                    chunk.substr(used) + ReadFileRange(in, offset + (chunk.size() - used), 1 << 20);
                used = 0;
                seq = CheckRecord(chunk, size);
            }
            // The end of the file or a record that does not check out; everything from offset on
            // is cut off, including any sound records after it.
            if (seq == 0) break;
            s.LastSeq = seq;
            offset += size;
            used += size;
        }
        s.Size = offset;
        if (offset < fileSize) {
            // The read stream is closed before the file is cut.
            in.close();
            fs::resize_file(s.Path, offset, ec);
            if (ec)
                RaiseFileError("Cannot cut the torn end of the spool file", s.Path,
                               static_cast<unsigned long>(ec.value()));
            FCounts.TornBytes += fileSize - offset;
            ++FCounts.TornSegments;
        }
        FCounts.Bytes += s.Size;
    }
    std::uint64_t last = 0;
    for (const TSegment& s : FSegments)
        last = std::max(last, s.LastSeq);
    // LastSeq is never below the acknowledged seq, so seqs are not reused after every segment has
    // been deleted. Example: acknowledged 500 and no segments give a next seq of 501.
    FCounts.LastSeq = std::max(last, acknowledged);
    FCounts.Acknowledged = acknowledged;
    FNextSeq = FCounts.LastSeq + 1;
    FReadSeq = acknowledged;
    // Segments left over from before, wholly acknowledged, go now.
    Acknowledge(acknowledged);
}

TSpool::~TSpool() {
    // A destructor must not throw; WritePendingLocked already catches std::exception, and this
    // catches anything else.
    try {
        Flush();
    } catch (...) {
        // Nothing to report to: the records stay unsent, and the daily store has them.
    }
}

std::filesystem::path TSpool::SegmentPath(std::uint64_t FirstSeq) const {
    // Room for 20 digits, the 6-character suffix and the terminator; zero padding keeps the names
    // in the form ParseSegmentName accepts.
    char name[40];
    std::snprintf(name, sizeof name, "%020llu%s", static_cast<unsigned long long>(FirstSeq),
                  kSegmentSuffix);
    return FOptions.Folder / name;
}

bool TSpool::Append(std::string_view Message, const TPeer& From, std::int64_t ReceivedUs) {
    // Example: a 100-byte message takes 8 + 35 + 100 = 143 bytes, with a payload length field of
    // 135.
    const std::size_t size = kHeaderBytes + kFixedPayloadBytes + Message.size();
    std::lock_guard lock(FMutex);
    // The limit covers the files plus what is still pending, so a refused message takes up no room
    // at all.
    if (FCounts.Bytes + size > FOptions.MaxBytes) {
        ++FCounts.NotSpooled;
        return false;
    }
    // The first record placed in an empty buffer fixes the name a new segment would get.
    if (FPendingCount == 0) FPendingFirstSeq = FNextSeq;
    const std::size_t start = FPending.size();
    FPending.resize(start + size);
    char* p = FPending.data() + start;
    const auto put = [&p](auto Value) {
        std::memcpy(p, &Value, sizeof Value);
        p += sizeof Value;
    };
    put(static_cast<std::uint32_t>(size - kHeaderBytes));
    // Placeholder; the CRC can be computed only after the whole payload is in place.
    put(std::uint32_t{0}); // the CRC, below
    put(FNextSeq);
    put(static_cast<std::int64_t>(ReceivedUs));
    put(static_cast<std::uint8_t>(From.Family));
    put(static_cast<std::uint16_t>(From.Port));
    // An IPv4 address fills the first 4 of the 16 address bytes and the rest are zero; Read takes
    // it back from those first 4.
    if (From.Family == TAddressFamily::afIPv6) {
        std::memcpy(p, From.Addr6.data(), 16);
    } else {
        std::memset(p, 0, 16);
        std::memcpy(p, &From.Addr, 4);
    }
    p += 16;
    if (!Message.empty()) std::memcpy(p, Message.data(), Message.size());
    const std::uint32_t crc =
        Crc32c(std::string_view(FPending).substr(start + kHeaderBytes, size - kHeaderBytes));
    std::memcpy(FPending.data() + start + 4, &crc, 4);
    ++FPendingCount;
    FCounts.LastSeq = FNextSeq++;
    FCounts.Bytes += size;
    FCounts.LastReceivedUs = ReceivedUs;
    // WritePendingLocked catches its own errors, so Append still raises nothing.
    if (FPending.size() >= FOptions.FlushBytes) WritePendingLocked();
    return true;
}

void TSpool::Flush() {
    std::lock_guard lock(FMutex);
    WritePendingLocked();
}

void TSpool::StartSegmentLocked(std::uint64_t FirstSeq) {
    FOut.close();
    TSegment s;
    s.FirstSeq = FirstSeq;
    s.Path = SegmentPath(FirstSeq);
    FOut.clear();
    // Append mode, so a file of that name that already exists is continued and not overwritten.
    FOut.open(s.Path, std::ios::binary | std::ios::app);
    if (!FOut)
        RaiseFileError("Cannot create the spool file", s.Path, static_cast<unsigned long>(errno));
    FSegments.push_back(s);
}

void TSpool::WritePendingLocked() {
    if (FPendingCount == 0) return;
    try {
        // The block is entered with no segment, a full segment or a closed stream. A segment that
        // is not full but closed (after Open or after a failed write) is reopened; otherwise a new
        // segment is named after the first pending seq. The check comes before the write, so a
        // segment can pass SegmentBytes by up to one batch.
        if (FSegments.empty() || FSegments.back().Size >= FOptions.SegmentBytes ||
            !FOut.is_open()) {
            if (!FSegments.empty() && FSegments.back().Size < FOptions.SegmentBytes &&
                !FOut.is_open()) {
                FOut.clear();
                FOut.open(FSegments.back().Path, std::ios::binary | std::ios::app);
                if (!FOut)
                    RaiseFileError("Cannot open the spool file", FSegments.back().Path,
                                   static_cast<unsigned long>(errno));
            } else {
                StartSegmentLocked(FPendingFirstSeq);
            }
        }
        TSegment& s = FSegments.back();
        // errno is reset so that no stale value is reported; EIO stands in when the stream failed
        // without setting errno.
        errno = 0;
        FOut.write(FPending.data(), static_cast<std::streamsize>(FPending.size()));
        FOut.flush();
        if (!FOut) {
            const int error = errno ? errno : EIO;
            // A part may have reached the file: cut it off, so the records stay whole.
            FOut.close();
            std::error_code ec;
            // Error ignored; the raise below skips the clearing, so the records stay pending, and
            // the closed stream makes the next try reopen this segment.
            std::filesystem::resize_file(s.Path, s.Size, ec);
            RaiseFileError("Cannot write the spool file", s.Path,
                           static_cast<unsigned long>(error));
        }
        s.Size += FPending.size();
        // The pending records have consecutive seqs from FPendingFirstSeq.
        s.LastSeq = FPendingFirstSeq + FPendingCount - 1;
        FCounts.Spooled += FPendingCount;
        FPending.clear();
        FPendingCount = 0;
        FLastWriteError.clear();
    } catch (const std::exception& e) {
        // Kept in memory (within the size limit) for the next try.
        FLastWriteError = e.what();
    }
}

std::size_t TSpool::Read(std::vector<TSpoolRecord>& Out, std::size_t MaxRecords,
                         std::size_t MaxBytes) {
    std::size_t count = 0, bytes = 0;
    while (count < MaxRecords && bytes < MaxBytes) {
        std::filesystem::path path;
        std::uint64_t size = 0;
        {
            std::lock_guard lock(FMutex);
            // The lock covers only the look-up. Size is a snapshot, so anything written later is
            // read on a later pass.
            const auto it = std::find_if(FSegments.begin(), FSegments.end(),
                                         [&](const TSegment& S) { return S.LastSeq > FReadSeq; });
            if (it == FSegments.end()) break;
            path = it->Path;
            size = it->Size;
        }
        // A new file restarts at offset 0; the seq check below skips records already read or
        // acknowledged.
        if (path != FInPath) {
            FIn.close();
            FIn.clear();
            FIn.open(path, std::ios::binary);
            if (!FIn)
                RaiseFileError("Cannot read the spool file", path,
                               static_cast<unsigned long>(errno));
            FInPath = path;
            FReadOffset = 0;
        }
        // A megabyte at a time, or one record when it is longer.
        std::uint64_t want = std::min<std::uint64_t>(size - FReadOffset, 1 << 20);
        std::size_t got = ReadInto(FIn, FReadOffset, want, FReadBuffer);
        // When a whole megabyte came in and its first record is longer, only that record is read
        // again. Example: a 3 MiB record gives 1 MiB first, and then exactly 3 MiB.
        if (got >= kHeaderBytes && got == want) {
            const std::uint64_t length = kHeaderBytes + Get<std::uint32_t>(FReadBuffer.data());
            if (length > got && FReadOffset + length <= size) {
                want = length;
                got = ReadInto(FIn, FReadOffset, want, FReadBuffer);
            }
        }
        std::string_view rest(FReadBuffer.data(), got);
        bool progress = false;
        while (count < MaxRecords && bytes < MaxBytes) {
            std::size_t recordSize = 0;
            const std::uint64_t seq = CheckRecord(rest, recordSize);
            // Usually the end of the buffer: a partial last record is read again from FReadOffset
            // on the next pass.
            if (seq == 0) break;
            const char* p = rest.data() + kHeaderBytes;
            rest.remove_prefix(recordSize);
            FReadOffset += recordSize;
            progress = true;
            // Such records still move FReadOffset forward, which is how reading after Open or
            // Rewind passes the acknowledged part.
            if (seq <= FReadSeq) continue; // before the acknowledged one
            TSpoolRecord& r = Out.emplace_back();
            r.Seq = seq;
            r.ReceivedUs = Get<std::int64_t>(p + 8);
            // Payload offsets: seq 0, time 8, family 16, port 17, address 19, message 35.
            r.From.Family = static_cast<TAddressFamily>(Get<std::uint8_t>(p + 16));
            r.From.Port = Get<std::uint16_t>(p + 17);
            if (r.From.Family == TAddressFamily::afIPv6)
                std::memcpy(r.From.Addr6.data(), p + 19, 16);
            else
                r.From.Addr = Get<std::uint32_t>(p + 19);
            const std::size_t messageSize = recordSize - kHeaderBytes - kFixedPayloadBytes;
            r.Message.assign(p + kFixedPayloadBytes, messageSize);
            FReadSeq = seq;
            ++count;
            // Only message bytes count, and the check comes before each record, so the total can
            // pass MaxBytes by one message.
            bytes += messageSize;
        }
        if (!progress) {
            // A record that does not check out in a written file: the file changed under us.
            throw EFileError("The spool file \"" + PathText(path) +
                             "\" holds a damaged record at " + std::to_string(FReadOffset));
        }
    }
    return count;
}

// Closing the file makes the next Read start at offset 0 of the first segment that still has
// unread records.
void TSpool::Rewind() {
    std::lock_guard lock(FMutex);
    FReadSeq = FCounts.Acknowledged;
    FIn.close();
    FInPath.clear();
    FReadOffset = 0;
}

void TSpool::WriteAcknowledged(std::uint64_t Seq) {
    namespace fs = std::filesystem;
    const fs::path path = FOptions.Folder / kAcknowledgedName;
    // The new value is written to a temporary file and renamed into place, so a reader finds
    // either the old position or the new one.
    const fs::path temp = FOptions.Folder / (std::string(kAcknowledgedName) + ".new");
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << Seq << '\n';
        out.flush();
        if (!out)
            RaiseFileError("Cannot write the spool position", temp,
                           static_cast<unsigned long>(errno ? errno : EIO));
    }
    std::error_code ec;
    fs::rename(temp, path, ec);
    if (ec) {
        // When renaming over the old file fails, the old file is removed and the rename tried once
        // more.
        fs::remove(path, ec);
        fs::rename(temp, path, ec);
        if (ec)
            RaiseFileError("Cannot write the spool position", path,
                           static_cast<unsigned long>(ec.value()));
    }
}

void TSpool::Acknowledge(std::uint64_t Seq) {
    // The position is stored before anything is deleted; after a crash in between, the next Open
    // deletes those segments through its own Acknowledge call.
    WriteAcknowledged(Seq);
    std::vector<std::filesystem::path> gone;
    {
        std::lock_guard lock(FMutex);
        FCounts.Acknowledged = Seq;
        if (FReadSeq < Seq) FReadSeq = Seq;
        // Every segment but the one written to, once all its records are acknowledged.
        while (FSegments.size() > 1 && FSegments.front().LastSeq <= Seq) {
            gone.push_back(FSegments.front().Path);
            FCounts.Bytes -= FSegments.front().Size;
            FSegments.erase(FSegments.begin());
        }
    }
    // Files are removed outside the lock; the reader's stream is closed first if it is on one of
    // them.
    for (const auto& path : gone) {
        if (path == FInPath) {
            FIn.close();
            FInPath.clear();
        }
        std::error_code ec;
        // A removal that fails is ignored; the file is no longer listed, but the next Open finds
        // it again and deletes it then.
        std::filesystem::remove(path, ec);
    }
}

TSpoolCounts TSpool::Counts() const {
    // Copied under the lock, so all the counts come from one moment.
    std::lock_guard lock(FMutex);
    return FCounts;
}

std::string TSpool::LastWriteError() const {
    std::lock_guard lock(FMutex);
    return FLastWriteError;
}

} // namespace tessel
