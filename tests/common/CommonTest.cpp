/*
 * Tests the shared log-file helpers. It checks that the file names carry the ISO weekday (1 to 7),
 * that the store folder and file paths sit under the common application data folder, and that a
 * file's size and modification time come back unchanged through the local-time conversions. The
 * timestamp test writes into a TTempDir, so it needs no existing files.
 */
#include "Common.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace tessel {
namespace {

TEST(Common, LogFilesAreNamedByIsoWeekday) {
    EXPECT_EQ(LogFileName(1), "Tessel.1.log");
    EXPECT_EQ(LogFileName(7), "Tessel.7.log");
    // 14 December 2026 is day 1, and the last second of the 13th is day 7, so the weekday changes
    // at local midnight.
    EXPECT_EQ(DayOfWeek({2026, 12, 14, 0, 0, 0, 0}), 1); // Monday
    EXPECT_EQ(DayOfWeek({2026, 12, 13, 23, 59, 59, 0}), 7);
}

TEST(Common, StoreFolderIsUnderTheCommonApplicationDataFolder) {
    const std::filesystem::path base = GetSpecialFolderPath(CSIDL_COMMON_APPDATA_FOLDER);
    ASSERT_FALSE(base.empty());
    const auto sep = std::filesystem::path::preferred_separator;
    // The base ends in a separator, which lets the next checks treat it as a plain prefix of the
    // store folder.
    EXPECT_EQ(base.native().back(), sep);
    const auto folder = LogStoreFolder().native();
    EXPECT_EQ(folder.substr(0, base.native().size()), base.native());
    EXPECT_EQ(folder.back(), sep);
    EXPECT_EQ(LogFilePath(3).filename(), "Tessel.3.log");
    EXPECT_EQ(LogFilePath(3).parent_path().filename(), "Tessel");
    // An unknown folder id must give either an empty path or one that differs from the common
    // folder.
    EXPECT_TRUE(GetSpecialFolderPath(9999).empty() || GetSpecialFolderPath(9999) != base);
}

TEST(Common, FileStampsRoundTripThroughLocalTime) {
    const testing::TTempDir temp;
    const auto& dir = temp.Path();
    const auto file = dir / "f.log";
    std::ofstream(file, std::ios::binary) << "12345";

    TFileStamp stamp;
    ASSERT_TRUE(GetFileStamp(file, stamp));
    EXPECT_EQ(stamp.Size, 5);
    // Two seconds before midnight, so an hour shift in either conversion would show up as a wrong
    // date or hour.
    const TLocalDateTime when{2025, 6, 30, 23, 59, 58, 0};
    SetFileModTime(file, LocalToFileTime(when));
    ASSERT_TRUE(GetFileStamp(file, stamp));
    const TLocalDateTime back = FileTimeToLocal(stamp.ModTime);
    EXPECT_TRUE(SameDate(back, when));
    EXPECT_EQ(back.Hour, 23);
    EXPECT_EQ(back.Second, 58);

    // A missing file gives false instead of throwing.
    EXPECT_FALSE(GetFileStamp(dir / "missing.log", stamp));
}

} // namespace
} // namespace tessel
