// A viewer core over a store folder of its own, with a fake window and service query, and
// the file helpers its tests write the store with.
#pragma once

#include "FakeUi.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace tessel::testing {

inline void WriteFile(const std::filesystem::path& Path, const std::string& Bytes) {
    std::ofstream out(Path, std::ios::binary | std::ios::trunc);
    out << Bytes;
}

inline void AppendFile(const std::filesystem::path& Path, const std::string& Bytes) {
    std::ofstream out(Path, std::ios::binary | std::ios::app);
    out << Bytes;
}

struct TCoreFixture {
    explicit TCoreFixture(const TClock* Clock = nullptr,
                          std::chrono::milliseconds SliceTime = TViewerCoreOptions{}.SliceTime,
                          std::size_t LoadPiece = TViewerCoreOptions{}.LoadPiece)
        : Store(Temp.Path() / "store"),
          Core(Ui, TViewerCoreOptions{Clock, (std::filesystem::create_directories(Store), Store),
                                      Service.Query(), SliceTime, LoadPiece}) {}

    // One tick, then the frame the window relies on: cursor and drawing restored.
    void Tick() {
        Core.Tick();
        EXPECT_EQ(Ui.Busy, 0);
        EXPECT_EQ(Ui.Updating, 0);
    }

    TTempDir Temp{"viewer-core"};
    std::filesystem::path Store;
    TFakeUi Ui;
    TFakeService Service;
    TViewerCore Core;
};

} // namespace tessel::testing
